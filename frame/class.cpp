// Class creation as a class statement does it, and direct construction: the
// calls of a class made at load that go straight to its constructor.
#include <algorithm>

#include "internal.hpp"

namespace palvin {
namespace {

Name n_dunder_module{"__module__"};
Name n_dunder_qualname{"__qualname__"};
Name n_dunder_doc{"__doc__"};
Name n_orig_bases{"__orig_bases__"};
Name n_mro_entries{"__mro_entries__"};
Name n_prepare{"__prepare__"};
Name n_init{"__init__"};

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
    if (!store(n_dunder_module, detail::dotted_name())) return false;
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

// ---- direct construction --------------------------------------------------------

namespace {

// Calling a class runs its metaclass's __call__, for `type` the class's
// __new__ (object's here), then its __init__. For the class made at load this
// goes straight to the constructor while nothing such a call consults has
// changed:
// - the metaclass is exactly `type` (a class's metaclass cannot be replaced,
//   so this holds for the class the constructor was installed on);
// - __new__ is object's and the class is not abstract (object.__new__ refuses
//   a class with abstract methods);
// - __init__, looked up through the MRO, is the constructor made at load.
// A guard validates the last two once per version of the class: assigning
// __new__, __init__, __abstractmethods__ or __bases__ gives the class a new
// version. The class's own vectorcall slot is never inherited, so subclasses
// take the ordinary call. What the direct call must still do as
// type.__call__ does: allocate through the class's allocator, count the call
// against the recursion limit, and refuse an __init__ that returns anything
// but None.
struct Constructor {
    PyTypeObject* type = nullptr;
    PyObject* init = nullptr;
};
Constructor constructor;

bool constructs_directly(PyTypeObject* type) {
    return type == constructor.type && type->tp_new == PyBaseObject_Type.tp_new &&
           !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) && _PyType_Lookup(type, n_init) == constructor.init;
}
Guard direct{constructs_directly};

// The arguments a direct call passes on, the new instance first, fit a buffer
// on the stack this large; a call with more takes the ordinary road.
constexpr std::size_t direct_arguments = 1 + max_params + Keywords::capacity;

// `type.__call__(cls, *args, **kwargs)` from a vectorcall: the ordinary class call.
PyObject* call_class(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref positional = steal(PyTuple_New(nargs));
    if (!positional) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    Ref keywords;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        keywords = steal(PyDict_New());
        if (!keywords) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
        }
    }
    ternaryfunc call = Py_TYPE(cls)->tp_call;
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* made = call(cls, positional.get(), keywords.get());
    Py_LeaveRecursiveCall();
    return made;
}

// The vectorcall of the class made at load (and of a class of an earlier,
// failed load, which the guard turns to the ordinary call).
PyObject* call_directly(PyObject* cls, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!direct.holds(type)) return call_class(cls, args, nargs, kwnames);
    const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    if (static_cast<std::size_t>(total) >= direct_arguments) return call_class(cls, args, nargs, kwnames);
    PyObject* stack[direct_arguments];
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    Ref self = steal(type->tp_alloc(type, 0));
    Ref none;
    if (self) {
        stack[0] = self.get();
        std::copy(args, args + total, stack + 1);
        none = steal(PyObject_Vectorcall(constructor.init, stack, static_cast<std::size_t>(nargs + 1), kwnames));
    }
    Py_LeaveRecursiveCall();
    if (!none) return nullptr;
    if (none.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(none.get())->tp_name);
        return nullptr;
    }
    return self.release();
}

}  // namespace

namespace detail {
void forget_constructor() noexcept {
    Py_CLEAR(constructor.type);
    Py_CLEAR(constructor.init);
    direct.forget();
}
}  // namespace detail

bool construct_directly(PyObject* cls) {
    // What the class statement made may be no plain class with the frame's
    // constructor: a metaclass reached through a replaced base may make a
    // class of its own kind, from a copy of the namespace or from none of it.
    // Such a class keeps the ordinary call, which consults all of that.
    if (!PyType_CheckExact(cls)) return true;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* init = _PyType_Lookup(type, n_init);
    if (init == nullptr || !detail::is_frame_function(init)) return true;
    Py_XSETREF(constructor.type, reinterpret_cast<PyTypeObject*>(Py_NewRef(cls)));
    Py_XSETREF(constructor.init, Py_NewRef(init));
    direct.forget();
    type->tp_vectorcall = call_directly;
    return true;
}

}  // namespace palvin
