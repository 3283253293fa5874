// The code objects a function reports and names its traceback entries by,
// and the traceback entries themselves.
#include "internal.hpp"

#include <frameobject.h>  // PyFrame_New, for traceback entries

namespace palvin {
namespace {

Name n_replace{"replace"};
Name n_co_argcount{"co_argcount"};
Name n_co_nlocals{"co_nlocals"};
Name n_co_varnames{"co_varnames"};
Name n_co_flags{"co_flags"};

}  // namespace

namespace detail {

// The code object a function reports as __code__: its name, file and
// parameters, so that introspection (inspect.signature) sees the signature.
Ref make_code(const FunctionDef& def) {
    const char* filename = PyUnicode_AsUTF8(source_path());
    if (filename == nullptr) return {};
    Ref empty = steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, def.name, 1)));
    if (!empty) return {};
    // The parameters, the **kwargs parameter, then the body's own locals.
    Ref varnames = steal(PyList_New(0));
    if (!varnames) return {};
    auto append = [&](const char* local) {
        Ref name = steal(PyUnicode_InternFromString(local));
        return name && PyList_Append(varnames.get(), name.get()) == 0;
    };
    for (const Param& p : def.body.params) {
        if (!append(p.name)) return {};
    }
    if (def.varkw != nullptr && !append(def.varkw)) return {};
    for (const char* local : def.locals) {
        if (!append(local)) return {};
    }
    Ref names = steal(PyList_AsTuple(varnames.get()));
    if (!names) return {};
    const int flags = CO_OPTIMIZED | CO_NEWLOCALS | (def.varkw != nullptr ? CO_VARKEYWORDS : 0);
    Ref argcount = steal(PyLong_FromSize_t(def.body.params.size()));
    if (!argcount) return {};
    Ref nlocals = steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(names.get())));
    if (!nlocals) return {};
    Ref flag_value = steal(PyLong_FromLong(flags));
    if (!flag_value) return {};
    Ref kwnames = steal(PyTuple_Pack(4, n_co_argcount.get(), n_co_nlocals.get(), n_co_varnames.get(), n_co_flags.get()));
    if (!kwnames) return {};
    PyObject* args[] = {empty.get(), argcount.get(), nlocals.get(), names.get(), flag_value.get()};
    return steal(PyObject_VectorcallMethod(n_replace, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

// The code object of the traceback entries of a function: named by the
// function's full dotted name, with the source path as its file.
Ref make_trace_code(const char* qualname) {
    Ref full = steal(PyUnicode_FromFormat("%U.%s", dotted_name(), qualname));
    if (!full) return {};
    const char* text = PyUnicode_AsUTF8(full.get());
    if (text == nullptr) return {};
    const char* filename = PyUnicode_AsUTF8(source_path());
    if (filename == nullptr) return {};
    return steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, text, 1)));
}

// An entry is a traceback object naming a frame. The frame of a function's
// entries names the code, the file and the globals and nothing else (it never
// runs), so one frame serves every entry and is made with the function.
Ref make_trace_frame(PyObject* code, PyObject* globals) {
    return steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
}

void add_traceback_entry(PyObject* code, PyObject* globals) noexcept {
    // The frame is made with no exception set, as making objects expects. If
    // it cannot be made, its MemoryError leaves instead, with the exception
    // as its context, as when the interpreter cannot add an entry of its own.
    Ref error = steal(PyErr_GetRaisedException());
    Ref frame = make_trace_frame(code, globals);
    if (!frame) {
        Ref memory_error = steal(PyErr_GetRaisedException());
        PyException_SetContext(memory_error.get(), error.release());
        PyErr_SetRaisedException(memory_error.release());
        return;
    }
    PyErr_SetRaisedException(error.release());
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace detail
}  // namespace palvin
