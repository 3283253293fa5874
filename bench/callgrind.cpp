// Callgrind's client requests for bench/instructions.py: zero the counters
// just before a measured loop and dump them, under a label, just after it, so
// one process measures every operation and nothing of its start-up or setup
// is counted. Outside valgrind each request is a few instructions that do
// nothing. Beside them, the allocator ballast that keeps a measured loop's
// counts from depending on what ran before it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <valgrind/callgrind.h>

namespace {

PyObject* zero(PyObject*, PyObject*) {
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}

// The label becomes the dump's "desc: Trigger: Client Request:" line.
PyObject* dump(PyObject*, PyObject* label) {
    const char* text = PyUnicode_AsUTF8(label);
    if (text == nullptr) return nullptr;
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}

// Blocks of every size class of the interpreter's small-object allocator,
// held while a loop runs. An object that the loop makes and frees on every
// iteration then shares its pool with a held block, so freeing it never
// empties the pool and hands it back: whether that happened on every
// iteration depended on what earlier loops left behind. Two per class,
// because the first may fill the pool in use, and the second then starts the
// next.
constexpr int size_classes = 512 / 16;
void* held[size_classes][2];

PyObject* hold(PyObject*, PyObject*) {
    for (int c = 0; c < size_classes; ++c) {
        for (void*& block : held[c]) {
            if (block == nullptr) block = PyObject_Malloc(static_cast<size_t>(16 * (c + 1)));
            if (block == nullptr) return PyErr_NoMemory();
        }
    }
    Py_RETURN_NONE;
}

PyObject* release(PyObject*, PyObject*) {
    for (auto& blocks : held) {
        for (void*& block : blocks) {
            PyObject_Free(block);
            block = nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"zero", zero, METH_NOARGS, "Zero callgrind's counters."},
    {"dump", dump, METH_O, "Dump callgrind's counters under the given label."},
    {"hold", hold, METH_NOARGS, "Hold blocks of every small size class."},
    {"release", release, METH_NOARGS, "Release the held blocks."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {{0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_callgrind", nullptr, 0, functions, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__callgrind() { return PyModuleDef_Init(&module_def); }
