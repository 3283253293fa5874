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

// Whether `obj` is a function made by the frame (of the shared function type).
bool is_frame_function(PyObject* obj) noexcept;

// The dotted name of the loaded module, e.g. "palvin.codes".
PyObject* dotted_name() noexcept;
PyObject* source_path() noexcept;
// The module namespace (borrowed).
PyObject* globals() noexcept;

// Drops the class of direct construction (see construct_directly), as a
// failed load drops what it made: its calls take the ordinary road again.
void forget_constructor() noexcept;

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

// The frame of traceback entries named by `code` (its name and file).
Ref make_trace_frame(PyObject* code, PyObject* globals);
// Adds a traceback entry named by `code` to the exception being raised.
void add_traceback_entry(PyObject* code, PyObject* globals) noexcept;

bool refuse_result(PyObject* value, Returns check);

// Whether a value (not null) passes the result check of `R` as it is.
template <Returns R>
inline bool passes(PyObject* v) {
    if constexpr (R == Returns::any) {
        return true;
    } else if constexpr (R == Returns::str) {
        return PyUnicode_CheckExact(v) || v == Py_None;
    } else if constexpr (R == Returns::int_) {
        return PyLong_CheckExact(v) || v == Py_None;
    } else {
        return v == Py_None || PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
    }
}

// The result check of `R` on a value that is not null: the value, converted
// where the check converts, or null with the check's TypeError.
template <Returns R>
inline Ref checked(Ref value) {
    PyObject* v = value.get();
    if (passes<R>(v)) [[likely]] return value;
    if constexpr (R == Returns::int_) {
        if (PyNumber_Check(v)) return steal(PyNumber_Long(v));
    }
    refuse_result(v, R);
    return {};
}

}  // namespace detail
}  // namespace palvin
