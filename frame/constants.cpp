// Load-time constants, docstrings and the result checks.
#include <algorithm>
#include <string>

#include "frame.hpp"

namespace palvin {

namespace {
// Constants register themselves while the shared library is loaded, before
// any interpreter code runs, so a plain pointer (constant-initialised) heads
// the list.
Name* all_names = nullptr;
Keywords* all_keywords = nullptr;
}  // namespace

Name::Name(const char* text, bool intern) noexcept : text_(text), intern_(intern), next_(all_names) {
    all_names = this;
}

bool Name::make_all() {
    // Constants made by an earlier, failed load are kept: they are the same
    // texts, and a function object left over from that load may still use them.
    for (Name* n = all_names; n != nullptr; n = n->next_) {
        if (n->obj_ != nullptr) continue;
        n->obj_ = n->intern_ ? PyUnicode_InternFromString(n->text_) : PyUnicode_FromString(n->text_);
        if (n->obj_ == nullptr) return false;
    }
    return true;
}

Keywords::Keywords(std::initializer_list<const Name*> names) noexcept
    : size_(names.size() < capacity ? names.size() : capacity), next_(all_keywords) {
    std::copy_n(names.begin(), size_, names_);
    all_keywords = this;
}

bool Keywords::make_all() {
    if (!Name::make_all()) return false;
    for (Keywords* k = all_keywords; k != nullptr; k = k->next_) {
        if (k->obj_ != nullptr) continue;
        Ref tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(k->size_)));
        if (!tuple) return false;
        for (std::size_t i = 0; i < k->size_; ++i) {
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(k->names_[i]->get()));
        }
        k->obj_ = tuple.release();
    }
    return true;
}

Ref docstring(Doc lines) {
    if (lines.empty()) return borrow(Py_None);
    std::string doc;
    for (const DocLine& line : lines) {
        if (&line != &lines.front()) doc += '\n';
        doc.append(static_cast<std::size_t>(line.indent), ' ');
        doc += line.text;
    }
    return steal(PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size())));
}

Ref check_result(Ref value, Returns check) {
    if (!value || check == Returns::any || value.get() == Py_None) return value;
    PyObject* v = value.get();
    switch (check) {
        case Returns::str:
            if (PyUnicode_CheckExact(v)) return value;
            PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "str", Py_TYPE(v)->tp_name);
            return {};
        case Returns::int_:
            if (PyLong_CheckExact(v)) return value;
            if (PyNumber_Check(v)) return steal(PyNumber_Long(v));
            PyErr_Format(PyExc_TypeError, "Expected %.5s, got %.200s", "int", Py_TYPE(v)->tp_name);
            return {};
        case Returns::exception:
            if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) return value;
            PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "Exception", Py_TYPE(v)->tp_name);
            return {};
        case Returns::any:
            break;
    }
    return value;
}

}  // namespace palvin
