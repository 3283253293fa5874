// An extension module with nothing in it, built under each of the names of
// palvin's three modules with palvin's compiler and flags (make bench-ext):
// what importing three extension modules costs before any of them does
// anything, the floor of palvin's import figure. Its definition is of the
// same multi-phase kind as palvin's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef MODULE_NAME
#error "build with -DMODULE_NAME=<name>"
#endif
#define PALVIN_TEXT_(x) #x
#define PALVIN_TEXT(x) PALVIN_TEXT_(x)
#define PALVIN_JOIN_(a, b) a##b
#define PALVIN_JOIN(a, b) PALVIN_JOIN_(a, b)

namespace {
PyModuleDef_Slot slots[] = {{0, nullptr}};
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, PALVIN_TEXT(MODULE_NAME), nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};
}  // namespace

PyMODINIT_FUNC PALVIN_JOIN(PyInit_, MODULE_NAME)() { return PyModuleDef_Init(&definition); }
