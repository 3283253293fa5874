// Pieces of the frame that its own sources share with each other and that
// the modules have no business calling.
#pragma once

#include "frame.hpp"

namespace palvin::detail {

// Finds the function type in the module table, or makes it and enters it
// there, so that all three modules make their functions from one type.
bool prepare_function_type();

// The dotted name of the loaded module, e.g. "palvin.codes".
PyObject* dotted_name() noexcept;
PyObject* source_path() noexcept;

// Adds a traceback entry named by `code` (its name and file) to the
// exception being raised.
void add_traceback_entry(PyObject* code, PyObject* globals) noexcept;

}  // namespace palvin::detail
