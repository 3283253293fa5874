// Load-time constants, docstrings and the result checks.
#include <algorithm>

#include "internal.hpp"

namespace palvin {

namespace {
// Constants register themselves while the shared library is loaded, before
// any interpreter code runs, so a plain pointer (constant-initialised) heads
// each list.
Constant* all_constants = nullptr;
Keywords* all_keywords = nullptr;
bool sealed = false;

// A constant registered after the lists were sealed is not in static storage
// at namespace scope (a local, a function's static, a heap object), so its
// entry would dangle or be made too late: stop loudly, at once.
void check_not_sealed() noexcept {
    if (sealed) Py_FatalError("palvin: a constant (Name, Text, Keywords) was declared outside namespace scope");
}
}  // namespace

namespace detail {
void seal_constants() noexcept { sealed = true; }
}  // namespace detail

Constant::Constant(const char* text, bool intern) noexcept : text_(text), intern_(intern), next_(all_constants) {
    check_not_sealed();
    all_constants = this;
}

// Constants are made in list order and a failure stops at once, so those a
// call makes follow those made before it. A call that fails releases what
// it made: nothing of its load has used them yet, and a retried load then
// makes the same objects again instead of leaving more behind each time.
bool Constant::make_all() {
    // Constants made by an earlier load are kept: they are the same texts,
    // and a function object left over from that load may still use them.
    Constant* first_new = nullptr;
    for (Constant* n = all_constants; n != nullptr; n = n->next_) {
        if (n->obj_ != nullptr) continue;
        if (first_new == nullptr) first_new = n;
        n->obj_ = n->intern_ ? PyUnicode_InternFromString(n->text_) : PyUnicode_FromString(n->text_);
        if (n->obj_ != nullptr) continue;
        for (Constant* made = first_new; made != n; made = made->next_) Py_CLEAR(made->obj_);
        return false;
    }
    return true;
}

void Keywords::enlist() noexcept {
    check_not_sealed();
    next_ = all_keywords;
    all_keywords = this;
}

bool Keywords::make_all() {
    if (!Constant::make_all()) return false;
    Keywords* first_new = nullptr;  // as for names
    for (Keywords* k = all_keywords; k != nullptr; k = k->next_) {
        if (k->obj_ != nullptr) continue;
        if (first_new == nullptr) first_new = k;
        k->obj_ = PyTuple_New(static_cast<Py_ssize_t>(k->size_));
        if (k->obj_ == nullptr) {
            for (Keywords* made = first_new; made != k; made = made->next_) Py_CLEAR(made->obj_);
            return false;
        }
        for (std::size_t i = 0; i < k->size_; ++i) {
            PyTuple_SET_ITEM(k->obj_, static_cast<Py_ssize_t>(i), Py_NewRef(k->names_[i]->get()));
        }
    }
    return true;
}

bool Builtin::fetch(PyObject* builtins) {
    Ref value = lookup_in(builtins, name_);
    if (!value) return false;
    Py_XSETREF(value_, value.release());
    return true;
}

// Written through the interpreter's own string builder: the modules use
// nothing of the C++ run-time library, so that loading them maps no more
// shared libraries than loading a C extension does.
namespace {
bool write_line(PyUnicodeWriter* writer, const DocLine& line) {
    static constexpr char spaces[] = "                ";
    for (int left = line.indent; left > 0; left -= static_cast<int>(sizeof spaces - 1)) {
        const auto n = std::min<Py_ssize_t>(left, static_cast<Py_ssize_t>(sizeof spaces - 1));
        if (PyUnicodeWriter_WriteASCII(writer, spaces, n) < 0) return false;
    }
    return PyUnicodeWriter_WriteUTF8(writer, line.text, -1) == 0;
}
}  // namespace

Ref docstring(Doc lines) {
    if (lines.empty()) return borrow(Py_None);
    PyUnicodeWriter* writer = PyUnicodeWriter_Create(0);
    if (writer == nullptr) return {};
    for (const DocLine& line : lines) {
        if ((&line != &lines.front() && PyUnicodeWriter_WriteChar(writer, '\n') < 0) || !write_line(writer, line)) {
            PyUnicodeWriter_Discard(writer);
            return {};
        }
    }
    return steal(PyUnicodeWriter_Finish(writer));
}

Ref check_result(Ref value, Returns check) {
    if (!value) return value;
    switch (check) {
        case Returns::any:
            return value;
        case Returns::str:
            return detail::checked<Returns::str>(std::move(value));
        case Returns::int_:
            return detail::checked<Returns::int_>(std::move(value));
        case Returns::exception:
            return detail::checked<Returns::exception>(std::move(value));
    }
    return value;
}

namespace detail {

bool refuse_result(PyObject* v, Returns check) {
    switch (check) {
        case Returns::str:
            PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "str", Py_TYPE(v)->tp_name);
            break;
        case Returns::int_:
            PyErr_Format(PyExc_TypeError, "Expected %.5s, got %.200s", "int", Py_TYPE(v)->tp_name);
            break;
        case Returns::exception:
            PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "Exception", Py_TYPE(v)->tp_name);
            break;
        case Returns::any:
            break;
    }
    return false;
}

}  // namespace detail
}  // namespace palvin
