// Loading a module (the create and exec slots), its namespace, module-level
// name lookup, imports and class creation.
#include "internal.hpp"

namespace palvin {
namespace {

Name n_name{"name"};
Name n_loader{"loader"};
Name n_origin{"origin"};
Name n_parent{"parent"};
Name n_search_locations{"submodule_search_locations"};
Name n_dunder_loader{"__loader__"};
Name n_dunder_file{"__file__"};
Name n_dunder_package{"__package__"};
Name n_dunder_path{"__path__"};
Name n_dunder_builtins{"__builtins__"};
Name n_dunder_name{"__name__"};
Name n_dunder_module{"__module__"};
Name n_dunder_qualname{"__qualname__"};
Name n_dunder_doc{"__doc__"};
Name n_orig_bases{"__orig_bases__"};
Name n_mro_entries{"__mro_entries__"};
Name n_prepare{"__prepare__"};
Name n_test{"__test__"};

// The code objects of one declared function, made anew by each load.
struct MadeCode {
    const FunctionDef* def;
    PyObject* code;
    PyObject* trace;
};

// Everything a module keeps for the life of the process. One shared library
// holds one module, so this is the module's state. Nothing here is released:
// function objects of a failed load may still use it.
struct State {
    const ModuleDef* def = nullptr;
    PyModuleDef module_def{};
    PyModuleDef_Slot slots[3]{};
    PyMethodDef no_functions[1]{};
    PyObject* initialised = nullptr;  // the module object being or having been initialised
    std::int64_t interpreter = -1;    // the interpreter that first created the module
    PyObject* globals = nullptr;      // the module namespace
    PyObject* builtins = nullptr;     // the namespace of the builtins module
    PyObject* dotted = nullptr;
    PyObject* source = nullptr;
    PyObject* init_code = nullptr;  // names the "init <module>" traceback entry
    MadeCode* codes = nullptr;      // one per declared function, in declaration order
    std::size_t n_codes = 0;
};
constinit State state;

// The attributes of the import system's module specification that a new
// module takes over, each only when the specification has it.
struct SpecAttribute {
    const Name& from;
    const Name& to;
};
const SpecAttribute spec_attributes[] = {
    {n_loader, n_dunder_loader},
    {n_origin, n_dunder_file},
    {n_parent, n_dunder_package},
    {n_search_locations, n_dunder_path},
};

PyObject* create(PyObject* spec, PyModuleDef*) {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) return nullptr;
    if (state.interpreter != -1 && state.interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    state.interpreter = interpreter;
    if (state.initialised != nullptr) return Py_NewRef(state.initialised);
    if (!Name::make_all()) return nullptr;

    Ref name = steal(PyObject_GetAttr(spec, n_name));
    if (!name) return nullptr;
    Ref module = steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    for (const SpecAttribute& a : spec_attributes) {
        PyObject* value = nullptr;
        const int found = PyObject_GetOptionalAttr(spec, a.from, &value);
        if (found < 0) return nullptr;
        Ref held = steal(value);
        if (found == 0 || (&a.from == &n_search_locations && value == Py_None)) continue;
        if (PyObject_SetAttr(module.get(), a.to, value) < 0) return nullptr;
    }
    return module.release();
}

bool warn_on_version_mismatch() {
    const int major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, state.def->dotted, "does not match", major,
                            minor) == 0;
}

// Load step 5: the module's constants. The process-wide ones (names,
// keyword tuples, the module's dotted name and source path, the code object
// of its "init" traceback entry) are made by the first load that gets this
// far and kept; a load that fails while making them releases what it made,
// as Name::make_all does.
bool make_constants() {
    if (!Keywords::make_all()) return false;
    if (state.init_code != nullptr) return true;
    Ref dotted = steal(PyUnicode_InternFromString(state.def->dotted));
    if (!dotted) return false;
    Ref source = steal(PyUnicode_InternFromString(state.def->source));
    if (!source) return false;
    Ref entry = steal(PyUnicode_FromFormat("init %U", dotted.get()));
    if (!entry) return false;
    const char* text = PyUnicode_AsUTF8(entry.get());
    if (text == nullptr) return false;
    Ref init_code = steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(state.def->source, text, 1)));
    if (!init_code) return false;
    state.dotted = dotted.release();
    state.source = source.release();
    state.init_code = init_code.release();
    return true;
}

// Load step 6, after the frame's own preparation: the module-table entry,
// the built-ins the statements use, and the code objects of the functions.
bool prepare() {
    if (!detail::prepare_function_type()) return false;
    PyObject* entered = nullptr;
    if (PyDict_SetDefaultRef(PyImport_GetModuleDict(), state.dotted, state.initialised, &entered) < 0) return false;
    Py_DECREF(entered);
    for (Builtin* b : state.def->builtins) {
        if (!b->fetch(state.builtins)) return false;
    }
    if (state.codes == nullptr) {
        std::size_t n = 0;
        for (const auto& group : state.def->functions) n += group.size();
        state.codes = static_cast<MadeCode*>(PyMem_Calloc(n + 1, sizeof(MadeCode)));
        if (state.codes == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        state.n_codes = 0;
        for (const auto& group : state.def->functions) {
            for (const FunctionDef& def : group) state.codes[state.n_codes++].def = &def;
        }
    }
    for (MadeCode& made : std::span(state.codes, state.n_codes)) {
        Ref code = detail::make_code(*made.def);
        if (!code) return false;
        Ref trace = detail::make_trace_code(made.def->qualname);
        if (!trace) return false;
        Py_XSETREF(made.code, code.release());
        Py_XSETREF(made.trace, trace.release());
    }
    return true;
}

// Steps 6 to 8; a failure here is reported with an "init <module>" traceback entry.
bool run_statements() {
    if (!prepare()) return false;
    if (!state.def->statements()) return false;
    Ref test = steal(PyDict_New());
    return test && bind(n_test, test);
}

bool load(PyObject* module) {
    Ref builtins_module = steal(PyImport_ImportModule("builtins"));
    if (!builtins_module) return false;
    if (state.builtins == nullptr) state.builtins = Py_NewRef(PyModule_GetDict(builtins_module.get()));
    Py_XSETREF(state.globals, Py_NewRef(PyModule_GetDict(module)));
    if (PyObject_SetAttr(module, n_dunder_builtins, builtins_module.get()) < 0) return false;
    if (!warn_on_version_mismatch()) return false;
    if (!make_constants()) return false;
    if (run_statements()) return true;
    detail::add_traceback_entry(state.init_code, state.globals);
    return false;
}

int exec(PyObject* module) {
    if (state.initialised != nullptr) {
        if (state.initialised == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", state.def->name);
        return -1;
    }
    state.initialised = Py_NewRef(module);
    if (load(module)) return 0;
    // A later import starts over with a new module object, and nothing of
    // this one is kept: its namespace, the code objects and built-ins this
    // load made or fetched, the class it made for direct construction. (Its
    // functions hold their own references to what they use.)
    Py_CLEAR(state.initialised);
    Py_CLEAR(state.globals);
    for (MadeCode& made : std::span(state.codes, state.n_codes)) {
        Py_CLEAR(made.code);
        Py_CLEAR(made.trace);
    }
    for (Builtin* b : state.def->builtins) b->forget();
    detail::forget_constructor();
    return -1;
}

// The resolved bases of a class statement: each base that is no class and
// has __mro_entries__ is replaced by what that returns.
Ref resolve_bases(PyObject* declared) {
    const Py_ssize_t n = PyTuple_GET_SIZE(declared);
    Ref resolved;  // stays empty while nothing was rewritten
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(declared, i);
        PyObject* method = nullptr;
        if (!PyType_Check(base) && PyObject_GetOptionalAttr(base, n_mro_entries, &method) < 0) return {};
        Ref meth = steal(method);
        if (!meth) {
            if (resolved && PyList_Append(resolved.get(), base) < 0) return {};
            continue;
        }
        Ref entries = steal(PyObject_CallOneArg(meth.get(), declared));
        if (!entries) return {};
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return {};
        }
        if (!resolved) {
            resolved = steal(PyList_New(0));
            if (!resolved) return {};
            for (Py_ssize_t j = 0; j < i; ++j) {
                if (PyList_Append(resolved.get(), PyTuple_GET_ITEM(declared, j)) < 0) return {};
            }
        }
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(entries.get()); ++j) {
            if (PyList_Append(resolved.get(), PyTuple_GET_ITEM(entries.get(), j)) < 0) return {};
        }
    }
    if (!resolved) return borrow(declared);
    return steal(PyList_AsTuple(resolved.get()));
}

}  // namespace

// ---- the module's services ------------------------------------------------------

namespace detail {
PyObject* dotted_name() noexcept { return state.dotted; }
PyObject* source_path() noexcept { return state.source; }
PyObject* globals() noexcept { return state.globals; }

bool code_objects(const FunctionDef& def, CodeObjects& out) {
    for (const MadeCode& made : std::span(state.codes, state.n_codes)) {
        if (made.def == &def) {
            out = {made.code, made.trace};
            return true;
        }
    }
    PyErr_Format(PyExc_SystemError, "%s.%s is made but not declared among the module's functions", state.def->dotted,
                 def.qualname);
    return false;
}
}  // namespace detail

Ref lookup_in(PyObject* dict, PyObject* name) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict, name, &value) != 0) return steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

Ref lookup(PyObject* globals, PyObject* name) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(globals, name, &value) != 0) return steal(value);
    return lookup_in(state.builtins, name);
}

Ref lookup(PyObject* name) { return lookup(state.globals, name); }

bool bind(PyObject* name, const Ref& value) { return value && PyDict_SetItem(state.globals, name, value.get()) == 0; }

namespace {

// Reads one imported name from a module; a submodule that is not an attribute
// yet is found in the module table, as the interpreter's import does. Errors
// other than a missing attribute propagate, as they do there.
Ref read_imported(PyObject* module, PyObject* name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(module, name, &value) != 0) return steal(value);
    PyObject* package = nullptr;
    if (PyObject_GetOptionalAttr(module, n_dunder_name, &package) < 0) return {};
    if (const Ref held = steal(package); held && PyUnicode_Check(package)) {
        Ref full = steal(PyUnicode_FromFormat("%U.%U", package, name));
        if (!full) return {};
        const int found = PyDict_GetItemRef(PyImport_GetModuleDict(), full.get(), &value);
        if (found != 0) return steal(value);
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

// The module-table fast path: the source module is loaded and has every name.
// What it must agree with is the import function followed by attribute reads:
// - the import function returns the very module of the table entry when one
//   is there;
// - the names imported here are no attributes of the module type itself, so
//   a plain module's namespace answers for them as its attribute read would;
//   anything else (a module subclass, a module __getattr__) is asked by an
//   attribute read;
// - a name missing here may still be made by the import function (a
//   submodule), so a miss takes the full import.
// Returns -1 on error, 0 when the slow path must run, 1 when `out` is filled.
int import_from_table(const Source& source, std::span<const Name* const> names, std::span<Ref> out) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(PyImport_GetModuleDict(), source.dotted, &found) < 0) return -1;
    const Ref module = steal(found);
    if (!module) return 0;
    PyObject* ns = PyModule_CheckExact(module.get()) ? PyModule_GetDict(module.get()) : nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* value = nullptr;
        int has = ns != nullptr ? PyDict_GetItemRef(ns, *names[i], &value) : 0;
        if (has == 0) has = PyObject_GetOptionalAttr(module.get(), *names[i], &value);
        if (has <= 0) return has;
        out[i] = steal(value);
    }
    return 1;
}

bool import_from(PyObject* globals, const Source& source, std::span<const Name* const> names, std::span<Ref> out) {
    const int fast = import_from_table(source, names, out);
    if (fast != 0) return fast > 0;

    Ref fromlist = steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyList_SET_ITEM(fromlist.get(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i]->get()));
    }
    Ref locals = steal(PyDict_New());
    if (!locals) return false;
    Ref module = steal(
        PyImport_ImportModuleLevelObject(source.written, globals, locals.get(), fromlist.get(), source.level));
    if (!module) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        out[i] = read_imported(module.get(), *names[i]);
        if (!out[i]) return false;
    }
    return true;
}

}  // namespace

Ref import_name(PyObject* globals, const Source& source, const Name& name) {
    const Name* wanted[] = {&name};
    Ref value[1];
    if (!import_from(globals, source, wanted, value)) return {};
    return std::move(value[0]);
}

bool import_names(const Source& source, std::span<const Name* const> names, std::span<Ref> values) {
    if (!import_from(state.globals, source, names, values)) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!bind(*names[i], values[i])) return false;
    }
    return true;
}

// ---- class creation ---------------------------------------------------------------

bool ClassBuilder::begin(const Name& name, PyObject* declared_bases, Doc doc) {
    name_ = name;
    bases_ = resolve_bases(declared_bases);
    if (!bases_) return false;

    // The most derived metaclass of the bases.
    PyTypeObject* winner = PyTuple_GET_SIZE(bases_.get()) == 0 ? &PyType_Type
                                                                : Py_TYPE(PyTuple_GET_ITEM(bases_.get(), 0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases_.get()); ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases_.get(), i));
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of "
                        "the metaclasses of all its bases");
        return false;
    }
    meta_ = borrow(reinterpret_cast<PyObject*>(winner));

    PyObject* prepare = nullptr;
    if (PyObject_GetOptionalAttr(meta_.get(), n_prepare, &prepare) < 0) return false;
    if (Ref held = steal(prepare)) {
        PyObject* args[] = {name_, bases_.get()};
        ns_ = steal(PyObject_Vectorcall(held.get(), args, 2, nullptr));
        if (!ns_) return false;
        if (!PyMapping_Check(ns_.get())) {
            PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s", winner->tp_name,
                         Py_TYPE(ns_.get())->tp_name);
            return false;
        }
    } else {
        ns_ = steal(PyDict_New());
        if (!ns_) return false;
    }
    if (!store(n_dunder_module, state.dotted)) return false;
    if (!store(n_dunder_qualname, name_)) return false;
    if (!store(n_dunder_doc, docstring(doc))) return false;
    return bases_.get() == declared_bases || store(n_orig_bases, declared_bases);
}

// Through the namespace's own item assignment, so that a namespace such as
// the enumeration's registers each member at the moment of the store.
bool ClassBuilder::store(PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(ns_.get())) return PyDict_SetItem(ns_.get(), key, value) == 0;
    return PyObject_SetItem(ns_.get(), key, value) == 0;
}

Ref ClassBuilder::finish() {
    PyObject* args[] = {name_, bases_.get(), ns_.get()};
    return steal(PyObject_Vectorcall(meta_.get(), args, 3, nullptr));
}

// ---- the import machinery's entry point -----------------------------------------

PyObject* init_module(const ModuleDef& def) {
    // Every constant of the shared library is registered by now.
    detail::seal_constants();
    // The import system may call the initialisation function again after the
    // module was removed from the module table; the definition stays the one
    // prepared the first time.
    if (state.def == nullptr) {
        state.def = &def;
        state.slots[0] = {Py_mod_create, reinterpret_cast<void*>(create)};
        state.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
        state.slots[2] = {0, nullptr};
        state.module_def = {
            PyModuleDef_HEAD_INIT, def.name, nullptr, 0, state.no_functions, state.slots, nullptr, nullptr, nullptr,
        };
    }
    return PyModuleDef_Init(&state.module_def);
}

}  // namespace palvin
