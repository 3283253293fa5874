// `member.value` without running the enumeration's Python-level property.
//
// For a member of an enumeration, `member.value` finds the property `value`
// that the enumeration machinery defines (an `enum.property`), whose __get__
// calls its getter, which returns `self._value_`. Reading `_value_` directly
// gives the same object while all of that is still as it was made, which is
// checked the way the interpreter checks its own specialisations (the two
// classes by guards, once per version; see frame.hpp):
// - the member's class, at the version validated, resolves `value` to the
//   recorded property through the generic attribute read, and the property
//   is a data descriptor (so the instance's own dictionary cannot shadow it);
// - the property's class, at the version validated, still has the recorded
//   __get__ and nothing of its own named `fget`, and __get__'s code is still
//   the recorded code;
// - the property's getter (`fget`, an attribute of the property object) is
//   still the recorded function, with its code.
// A class's version changes whenever an attribute of it or of a base is
// assigned or deleted. A function's code can be replaced without that, so
// codes are compared on every read. The property's attributes live in its
// attribute dictionary, which a dictionary watcher reports any change of (as
// the interpreter watches module namespaces); that it still is the
// property's dictionary is compared on every read. Without a free watcher
// the getter is read and compared on every read instead.
#include "internal.hpp"

namespace palvin::enum_value {
namespace {

Name n_value{"value"};
Name n_value_{"_value_"};
Name n_fget{"fget"};
Name n_get{"__get__"};

// Recorded from the enumeration's class when the module loads. Never
// released: a function of a failed load may still read through it.
struct Recorded {
    PyObject* property = nullptr;
    PyObject* attributes = nullptr;  // the property's attribute dictionary
    PyObject* get = nullptr;
    PyObject* get_code = nullptr;
    PyObject* getter = nullptr;
    PyObject* getter_code = nullptr;
};
Recorded recorded;

int watcher = -1;
bool attributes_unchanged = false;  // since the getter was last seen to be the recorded one

int on_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
    if (dict == recorded.attributes) attributes_unchanged = false;
    return 0;
}

// Whether the property's getter is still the recorded one; never raises.
bool getter_unchanged() {
    if (PyFunction_GET_CODE(recorded.getter) != recorded.getter_code) return false;
    PyObject** attributes = _PyObject_GetDictPtr(recorded.property);
    if (attributes == nullptr) {
        PyErr_Clear();  // the ordinary read will meet whatever this was
        return false;
    }
    if (*attributes == recorded.attributes && attributes_unchanged) return true;
    PyObject* getter = PyObject_GenericGetAttr(recorded.property, n_fget);
    if (getter == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool same = getter == recorded.getter;
    Py_DECREF(getter);
    // Watched again from here, if it is the dictionary that is watched.
    attributes_unchanged = same && *attributes == recorded.attributes && watcher >= 0;
    return same;
}

// The member's class resolves `value` to the recorded property through the
// generic attribute read.
bool member_class_fits(PyTypeObject* type) {
    return recorded.property != nullptr && type->tp_getattro == PyObject_GenericGetAttr &&
           _PyType_Lookup(type, n_value) == recorded.property;
}
Guard member_class{member_class_fits};

// The property's class makes it a data descriptor (so the instance's own
// dictionary cannot shadow it) with the recorded __get__, and has nothing of
// its own named `fget`.
bool property_class_fits(PyTypeObject* type) {
    return type->tp_getattro == PyObject_GenericGetAttr && type->tp_descr_set != nullptr &&
           _PyType_Lookup(type, n_get) == recorded.get && _PyType_Lookup(type, n_fget) == nullptr;
}
Guard property_class{property_class_fits};

bool still_valid(PyTypeObject* type) {
    return member_class.holds(type) && property_class.holds(Py_TYPE(recorded.property)) &&
           PyFunction_GET_CODE(recorded.get) == recorded.get_code && getter_unchanged();
}

// Watches the property's attribute dictionary (made now if the property
// keeps its attributes without one). Without a free watcher, or without a
// dictionary, every read compares the getter itself.
bool watch_attributes(PyObject* property) {
    Ref attributes = steal(PyObject_GenericGetDict(property, nullptr));
    if (!attributes) return false;
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(on_change);
        if (watcher < 0) {
            PyErr_Clear();
            return true;
        }
    }
    if (PyDict_Watch(watcher, attributes.get()) < 0) return false;
    Py_XSETREF(recorded.attributes, attributes.release());
    return true;
}

}  // namespace

bool watch(PyObject* enum_class) {
    // Found without running any code; whatever is not as expected leaves
    // the shortcut off, and every read takes the ordinary path.
    member_class.forget();
    property_class.forget();
    attributes_unchanged = false;
    if (!PyType_Check(enum_class)) return true;
    PyObject* property = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(enum_class), n_value);
    if (property == nullptr || Py_TYPE(property)->tp_getattro != PyObject_GenericGetAttr) return true;
    PyObject* get = _PyType_Lookup(Py_TYPE(property), n_get);
    if (get == nullptr || !PyFunction_Check(get)) return true;
    PyObject* getter = nullptr;
    if (PyObject_GetOptionalAttr(property, n_fget, &getter) < 0) return false;
    const Ref held = steal(getter);
    if (getter == nullptr || !PyFunction_Check(getter)) return true;
    if (!watch_attributes(property)) return false;
    Py_XSETREF(recorded.property, Py_NewRef(property));
    Py_XSETREF(recorded.get, Py_NewRef(get));
    Py_XSETREF(recorded.get_code, Py_NewRef(PyFunction_GET_CODE(get)));
    Py_XSETREF(recorded.getter, Py_NewRef(getter));
    Py_XSETREF(recorded.getter_code, Py_NewRef(PyFunction_GET_CODE(getter)));
    return true;
}

Ref read(PyObject* obj) {
    if (still_valid(Py_TYPE(obj))) return attribute(obj, n_value_);
    return attribute(obj, n_value);
}

}  // namespace palvin::enum_value
