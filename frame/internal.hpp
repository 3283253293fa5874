// Pieces of the frame that its own sources share with each other and that
// the modules have no business calling.
#pragma once

#include "frame.hpp"

namespace palvin {

// A name looked up in one namespace dictionary, NameError when missing.
Ref lookup_in(PyObject* dict, PyObject* name);

namespace detail {

// After this, declaring a constant stops the process (see Name).
void seal_constants() noexcept;

// Finds the function type in the module table, or makes it and enters it
// there, so that all three modules make their functions from one type.
bool prepare_function_type();

// The dotted name of the loaded module, e.g. "palvin.codes".
PyObject* dotted_name() noexcept;
PyObject* source_path() noexcept;
// The module namespace (borrowed).
PyObject* globals() noexcept;

// The code objects made for a declared function in this load: the one it
// reports as __code__, and the one naming it by its full dotted name for
// traceback entries. SystemError for a function the module did not declare.
struct CodeObjects {
    PyObject* code;
    PyObject* trace;
};
bool code_objects(const FunctionDef& def, CodeObjects& out);
Ref make_code(const FunctionDef& def);
Ref make_trace_code(const char* qualname);

// Adds a traceback entry named by `code` (its name and file) to the
// exception being raised.
void add_traceback_entry(PyObject* code, PyObject* globals) noexcept;

bool refuse_result(PyObject* value, Returns check);

// The result check of `R` on a value that is not null.
template <Returns R>
inline Ref checked(Ref value) {
    PyObject* v = value.get();
    if constexpr (R == Returns::any) {
        return value;
    } else if constexpr (R == Returns::str) {
        if (PyUnicode_CheckExact(v) || v == Py_None) [[likely]] return value;
    } else if constexpr (R == Returns::int_) {
        if (PyLong_CheckExact(v) || v == Py_None) [[likely]] return value;
        if (PyNumber_Check(v)) return steal(PyNumber_Long(v));
    } else {
        if (v == Py_None || PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) [[likely]] {
            return value;
        }
    }
    refuse_result(v, R);
    return {};
}

}  // namespace detail
}  // namespace palvin
