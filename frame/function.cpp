// The function type shared by the three modules: attributes, method binding,
// argument binding with its messages, argument and result checks, and the
// traceback entry an exception gains when it leaves a function.
#include <algorithm>
#include <cstddef>

#include "internal.hpp"

namespace palvin {
namespace {

// The layout is shared by every module that uses the type, whichever of them
// made it: the type's slots, made by the first module to load, read the
// functions of the other two.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Run run;  // the body
    const FunctionDef* def;
    Py_ssize_t n_named;     // named parameters: all but **kwargs
    Py_ssize_t n_required;  // named parameters without a default
    PyObject* names;        // tuple of the named parameters' interned names
    PyObject* defaults;     // tuple, or None
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    PyObject* trace_code;   // names the function by its full dotted name
    PyObject* trace_frame;  // the frame its traceback entries name
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakrefs;
};

// The layout's version is a fingerprint of the layout itself, so it changes
// whenever a field is added, removed, moved or resized; the assertion below
// fails to compile when a field is missing from the list.
struct Field {
    std::size_t offset, size;
};
constexpr Field fields[] = {
    {offsetof(Function, vectorcall), sizeof(Function::vectorcall)},
    {offsetof(Function, run), sizeof(Function::run)},
    {offsetof(Function, def), sizeof(Function::def)},
    {offsetof(Function, n_named), sizeof(Function::n_named)},
    {offsetof(Function, n_required), sizeof(Function::n_required)},
    {offsetof(Function, names), sizeof(Function::names)},
    {offsetof(Function, defaults), sizeof(Function::defaults)},
    {offsetof(Function, name), sizeof(Function::name)},
    {offsetof(Function, qualname), sizeof(Function::qualname)},
    {offsetof(Function, module), sizeof(Function::module)},
    {offsetof(Function, doc), sizeof(Function::doc)},
    {offsetof(Function, globals), sizeof(Function::globals)},
    {offsetof(Function, code), sizeof(Function::code)},
    {offsetof(Function, trace_code), sizeof(Function::trace_code)},
    {offsetof(Function, trace_frame), sizeof(Function::trace_frame)},
    {offsetof(Function, annotations), sizeof(Function::annotations)},
    {offsetof(Function, dict), sizeof(Function::dict)},
    {offsetof(Function, weakrefs), sizeof(Function::weakrefs)},
};
constexpr std::size_t listed_size() {
    std::size_t total = sizeof(PyObject);
    for (const Field& f : fields) total += f.size;
    return total;
}
static_assert(listed_size() == sizeof(Function), "every field of Function must be listed in `fields`");
constexpr long fingerprint() {
    std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a over the sizes and offsets
    auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 0x100000001b3u; };
    mix(sizeof(Function));
    for (const Field& f : fields) {
        mix(f.offset);
        mix(f.size);
    }
    return static_cast<long>(h >> 2);
}
constexpr long layout_version = fingerprint();

Name n_frame_module{"palvin._frame"};
Name n_function{"function"};
Name n_layout{"layout"};
Name n_add_note{"add_note"};
Text subclass_note{
    "Subclasses of built-in types are refused here: only the built-in type itself is accepted."};

PyTypeObject* function_type = nullptr;

Function* as_function(PyObject* self) noexcept { return reinterpret_cast<Function*>(self); }

// ---- failures ---------------------------------------------------------------

// Every failure that leaves a function passes through here, except the
// argument type checks, which leave as raised.
PyObject* leave(Function* f) noexcept {
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(f->trace_frame));
    return nullptr;
}

void count_error(Function* f, const char* bound, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200U() takes %.8s %zd positional argument%.1s (%zd given)", f->name, bound,
                 expected, expected == 1 ? "" : "s", given);
}

void refuse_argument(const Param& p, const char* expected, PyObject* value, bool builtin_subclass) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
                 expected, Py_TYPE(value)->tp_name);
    if (!builtin_subclass) return;
    // The note is added with no exception set; if adding it fails, that
    // failure is what the caller sees.
    Ref error = steal(PyErr_GetRaisedException());
    PyObject* args[] = {error.get(), subclass_note};
    Ref added = steal(PyObject_VectorcallMethod(n_add_note, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!added) return;
    PyErr_SetRaisedException(error.release());
}

bool check_argument(const Param& p, PyObject* v) {
    if (v == Py_None && p.fallback.kind == Default::none) return true;
    switch (p.accept) {
        case Accept::any:
        case Accept::truth:
            return true;
        case Accept::str:
            if (PyUnicode_CheckExact(v)) return true;
            refuse_argument(p, "str", v, PyUnicode_Check(v));
            return false;
        case Accept::dict:
            if (PyDict_CheckExact(v)) return true;
            refuse_argument(p, "dict", v, PyDict_Check(v));
            return false;
        case Accept::exception:
            if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) return true;
            refuse_argument(p, "Exception", v, false);
            return false;
    }
    return true;
}

// ---- calls ----------------------------------------------------------------

// Runs the body and checks its result as declared, leaving with a traceback
// entry on failure. The caller holds a reference to the function.
// A call cycle through the frame's functions (a module-level name rebound to
// a function that calls back, an exception class that raises again) can run
// in C alone, where no interpreter frame counts the depth; bodies count
// themselves against the recursion limit, as the interpreter's built-in
// functions do, so that such a cycle ends in RecursionError instead of a
// stack overflow. Asking the interpreter costs a call, so the frame first
// counts its own calls running on the thread (on all of its stacks, so never
// fewer than on the current one) and asks only for calls nested deeper than
// the first few: the usual nesting, a factory through the constructor to the
// message lookup, is shallower, and the stack the interpreter keeps in
// reserve beyond its limit holds those few unchecked levels (a few per
// module, each counting its own) many times over.
[[gnu::tls_model("initial-exec")]] thread_local unsigned int running = 0;
constexpr unsigned int unchecked_depth = 4;

[[gnu::noinline]] PyObject* run_checked(Function* f, PyObject* const* values, PyObject* kwargs) {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    ++running;
    PyObject* result = f->run(values, kwargs, f->globals);
    --running;
    Py_LeaveRecursiveCall();
    return result;
}

inline PyObject* run_counted(Function* f, PyObject* const* values, PyObject* kwargs) {
    if (running >= unchecked_depth) [[unlikely]] return run_checked(f, values, kwargs);
    ++running;
    PyObject* result = f->run(values, kwargs, f->globals);
    --running;
    return result;
}

template <Returns R>
PyObject* run_body(Function* f, PyObject* const* values, PyObject* kwargs) {
    PyObject* result = run_counted(f, values, kwargs);
    if (result == nullptr) [[unlikely]] return leave(f);
    if constexpr (R != Returns::any) {
        result = detail::checked<R>(steal(result)).release();
        if (result == nullptr) [[unlikely]] return leave(f);
    }
    return result;
}

// Index of the parameter a keyword names, -1 for none, -2 on error. Interned
// names usually match on identity; equal strings made elsewhere match too.
Py_ssize_t find_param(Function* f, PyObject* key) {
    const Py_ssize_t n = f->n_named;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(f->names, i) == key) return i;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int eq = PyUnicode_Compare(PyTuple_GET_ITEM(f->names, i), key);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// Binds keywords into `bound`, and those that name no parameter into `kwargs`
// when the function collects them.
bool bind_keywords(Function* f, PyObject* kwnames, PyObject* const* values, PyObject** bound, Ref& kwargs) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200U() keywords must be strings", f->name);
            return false;
        }
        const Py_ssize_t i = find_param(f, key);
        if (i == -2) return false;
        if (i >= 0) {
            if (bound[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'", f->name, key);
                return false;
            }
            bound[i] = values[k];
            continue;
        }
        if (f->def->varkw == nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->name, key);
            return false;
        }
        if (!kwargs) {
            kwargs = steal(PyDict_New());
            if (!kwargs) return false;
        }
        if (PyDict_SetItem(kwargs.get(), key, values[k]) < 0) return false;
    }
    return true;
}

// Every call of a function that has defaults, keywords to bind, checks to
// make or a **kwargs parameter.
template <Returns R>
PyObject* call_general(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    // Callers such as property hold their function only by a borrowed
    // reference, and the body may drop the last real one (a property
    // re-initialised while its getter runs); the call keeps its own.
    const Ref keep = borrow(self);
    Function* f = as_function(self);
    const Py_ssize_t n_named = f->n_named;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const bool has_defaults = f->defaults != Py_None;

    if (nargs > n_named) {
        count_error(f, has_defaults ? "at most" : "exactly", n_named, nargs);
        return leave(f);
    }
    // Calls bind into this array of borrowed references and allocate nothing
    // unless they collect further keywords.
    PyObject* bound[max_params] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    Ref kwargs;
    if (kwnames != nullptr && !bind_keywords(f, kwnames, args + nargs, bound, kwargs)) return leave(f);

    for (Py_ssize_t i = f->n_required; i < n_named; ++i) {
        if (bound[i] == nullptr) bound[i] = PyTuple_GET_ITEM(f->defaults, i - f->n_required);
    }
    for (Py_ssize_t i = 0; i < f->n_required; ++i) {
        if (bound[i] == nullptr) {
            count_error(f, has_defaults ? "at least" : "exactly", f->n_required, i);
            return leave(f);
        }
    }
    const std::span<const Param> params = f->def->body.params;
    for (Py_ssize_t i = 0; i < n_named; ++i) {
        const Param& p = params[static_cast<std::size_t>(i)];
        if (p.accept == Accept::any) continue;
        if (p.accept == Accept::truth) {
            // A conversion, not a check: its failure leaves like any other.
            const int truth = PyObject_IsTrue(bound[i]);
            if (truth < 0) return leave(f);
            bound[i] = truth ? Py_True : Py_False;
        } else if (!check_argument(p, bound[i])) {
            return nullptr;
        }
    }
    return run_body<R>(f, bound, kwargs.get());
}

// The rest of call_exact for a result that is missing or does not pass at
// first sight, kept out of line so the usual path stays short.
template <Returns R>
[[gnu::noinline, gnu::cold]] PyObject* finish_exact(Function* f, PyObject* result) {
    if (result != nullptr) result = detail::checked<R>(steal(result)).release();
    if (result == nullptr) return leave(f);
    return result;
}

// A function whose parameters all are required and unchecked: a call that
// passes exactly them by position goes straight to the body.
template <Returns R>
PyObject* call_exact(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    Function* f = as_function(self);
    if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != f->n_named) [[unlikely]] {
        return call_general<R>(self, args, nargsf, kwnames);
    }
    const Ref keep = borrow(self);  // as in call_general
    PyObject* result = run_counted(f, args, nullptr);
    if (result == nullptr || !detail::passes<R>(result)) [[unlikely]] return finish_exact<R>(f, result);
    return result;
}

template <Returns R>
vectorcallfunc entry(bool exact) {
    return exact ? call_exact<R> : call_general<R>;
}

vectorcallfunc choose_entry(const FunctionDef& def, Py_ssize_t n_required) {
    const auto& params = def.body.params;
    const bool exact = def.varkw == nullptr && n_required == static_cast<Py_ssize_t>(params.size()) &&
                       std::all_of(params.begin(), params.end(), [](const Param& p) { return p.accept == Accept::any; });
    switch (def.check) {
        case Returns::str:
            return entry<Returns::str>(exact);
        case Returns::int_:
            return entry<Returns::int_>(exact);
        case Returns::exception:
            return entry<Returns::exception>(exact);
        case Returns::any:
            break;
    }
    return entry<Returns::any>(exact);
}

// ---- the type -----------------------------------------------------------------

int traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->names);
    Py_VISIT(f->defaults);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->trace_code);
    Py_VISIT(f->trace_frame);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

// Breaks cycles through what callers can fill: the attribute dictionary and
// the annotations. Everything a call reads stays until deallocation, so a
// function reached from a finaliser during a collection still works.
int clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void release(Function* f) {
    Py_CLEAR(f->names);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->trace_code);
    Py_CLEAR(f->trace_frame);
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    clear(self);
    release(as_function(self));
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* repr(PyObject* self) { return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self); }

// Read through an instance, a function binds as a method, like the
// interpreter's own functions.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int set_text(PyObject*& slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) { return set_text(as_function(self)->name, value, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(as_function(self)->qualname, value, "__qualname__");
}
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    if (f->annotations == nullptr) f->annotations = PyDict_New();  // emptied by a collection
    return Py_XNewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_SETREF(as_function(self)->annotations, Py_NewRef(value));
    return 0;
}

// __annotate__(format) answers every format with the stored dictionary: the
// annotations are already the strings they were written as.
PyObject* annotate(PyObject* self, PyObject*) { return get_annotations(self, nullptr); }
PyMethodDef annotate_def = {"__annotate__", annotate, METH_O, nullptr};
PyObject* get_annotate(PyObject* self, void*) { return PyCFunction_NewEx(&annotate_def, self, nullptr); }

// Pickled by reference, as the interpreter pickles its own functions.
PyObject* reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__annotate__", get_annotate, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(Function, doc), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(Function, code), Py_READONLY, nullptr},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(Function, defaults), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "palvin._frame.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// Whether a type found in the module table can be the function type: its
// instances must have this layout, which a class made by a class statement
// (no vectorcall slot) cannot have.
bool is_function_type(PyObject* candidate) {
    if (!PyType_Check(candidate)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(candidate);
    return type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(Function)) &&
           type->tp_vectorcall_offset == static_cast<Py_ssize_t>(offsetof(Function, vectorcall)) &&
           PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE);
}

bool refuse_foreign_type() {
    PyErr_SetString(PyExc_ImportError, "palvin._frame holds a function type of another layout");
    return false;
}

// Enters the function type found in (or made for) the module table.
bool adopt(Ref type) {
    Py_XSETREF(function_type, reinterpret_cast<PyTypeObject*>(type.release()));
    return true;
}

}  // namespace

namespace detail {

bool is_frame_function(PyObject* obj) noexcept { return Py_TYPE(obj) == function_type; }

bool prepare_function_type() {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(modules, n_frame_module, &found) < 0) return false;
    if (Ref holder = steal(found)) {
        Ref type = steal(PyObject_GetAttr(holder.get(), n_function));
        if (!type) return false;
        Ref layout = steal(PyObject_GetAttr(holder.get(), n_layout));
        if (!layout) return false;
        if (!is_function_type(type.get()) || !PyLong_CheckExact(layout.get())) return refuse_foreign_type();
        const long version = PyLong_AsLong(layout.get());
        if (version == -1 && PyErr_Occurred()) return false;
        if (version != layout_version) return refuse_foreign_type();
        return adopt(std::move(type));
    }
    Ref type = steal(PyType_FromSpec(&spec));
    if (!type) return false;
    Ref module = steal(PyModule_NewObject(n_frame_module));
    if (!module) return false;
    Ref layout = steal(PyLong_FromLong(layout_version));
    if (!layout) return false;
    if (PyObject_SetAttr(module.get(), n_function, type.get()) < 0) return false;
    if (PyObject_SetAttr(module.get(), n_layout, layout.get()) < 0) return false;
    if (PyDict_SetItem(modules, n_frame_module, module.get()) < 0) return false;
    return adopt(std::move(type));
}

}  // namespace detail

Ref make_function(const FunctionDef& def) {
    detail::CodeObjects made{};
    if (!detail::code_objects(def, made)) return {};
    const std::span<const Param> params = def.body.params;
    const auto n = static_cast<Py_ssize_t>(params.size());
    Ref names = steal(PyTuple_New(n));
    if (!names) return {};
    Ref annotations = steal(PyDict_New());
    if (!annotations) return {};
    Py_ssize_t n_required = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param& p = params[static_cast<std::size_t>(i)];
        PyObject* name = PyUnicode_InternFromString(p.name);
        if (name == nullptr) return {};
        PyTuple_SET_ITEM(names.get(), i, name);
        if (p.annotation != nullptr) {
            Ref text = steal(PyUnicode_FromString(p.annotation));
            if (!text || PyDict_SetItem(annotations.get(), name, text.get()) < 0) return {};
        }
        if (p.fallback.kind == Default::required) n_required = i + 1;
    }
    Ref defaults = borrow(Py_None);
    if (n_required < n) {
        defaults = steal(PyTuple_New(n - n_required));
        if (!defaults) return {};
        for (Py_ssize_t i = n_required; i < n; ++i) {
            const Default& d = params[static_cast<std::size_t>(i)].fallback;
            PyObject* v = d.kind == Default::text ? PyUnicode_FromString(d.value) : Py_NewRef(Py_None);
            if (v == nullptr) return {};
            PyTuple_SET_ITEM(defaults.get(), i - n_required, v);
        }
    }
    auto annotate_as = [&](const char* key, const char* value) {
        if (value == nullptr) return true;
        Ref k = steal(PyUnicode_InternFromString(key));
        if (!k) return false;
        Ref v = steal(PyUnicode_FromString(value));
        return v && PyDict_SetItem(annotations.get(), k.get(), v.get()) == 0;
    };
    if (!annotate_as(def.varkw, def.varkw_annotation)) return {};
    if (!annotate_as("return", def.return_annotation)) return {};
    Ref name = steal(PyUnicode_InternFromString(def.name));
    if (!name) return {};
    Ref qualname = steal(PyUnicode_FromString(def.qualname));
    if (!qualname) return {};
    Ref doc = docstring(def.doc);
    if (!doc) return {};
    Ref trace_frame = detail::make_trace_frame(made.trace, detail::globals());
    if (!trace_frame) return {};

    Function* f = PyObject_GC_New(Function, function_type);
    if (f == nullptr) return {};
    f->vectorcall = choose_entry(def, n_required);
    f->run = def.body.run;
    f->def = &def;
    f->n_named = n;
    f->n_required = n_required;
    f->names = names.release();
    f->defaults = defaults.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_NewRef(detail::dotted_name());
    f->doc = doc.release();
    f->globals = Py_NewRef(detail::globals());
    f->code = Py_NewRef(made.code);
    f->trace_code = Py_NewRef(made.trace);
    f->trace_frame = trace_frame.release();
    f->annotations = annotations.release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return steal(reinterpret_cast<PyObject*>(f));
}

Ref wrap(PyObject* wrapper, const FunctionDef& def) {
    Ref function = make_function(def);
    if (!function) return {};
    return steal(PyObject_CallOneArg(wrapper, function.get()));
}

}  // namespace palvin
