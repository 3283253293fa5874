// `member.value` without running the enumeration's Python-level property.
//
// For a member of an enumeration, `member.value` finds the property `value`
// that the enumeration machinery defines (an `enum.property`), whose __get__
// calls its getter, which returns `self._value_`. Reading `_value_` directly
// gives the same object while all of that is still as it was made, which is
// checked the way the interpreter checks its own specialisations:
// - the member's class, at the version validated, resolves `value` to the
//   recorded property through the generic attribute read, and the property
//   is a data descriptor (so the instance's own dictionary cannot shadow it);
// - the property's class, at the version validated, still has the recorded
//   __get__, whose code is still the recorded code;
// - the property's getter is still the recorded function, with its code.
// A class's version changes whenever an attribute of it or of a base is
// assigned or deleted; a function's code can be replaced without that, and
// an instance attribute (the getter) too, so those are compared on every read.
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
    PyObject* get = nullptr;
    PyObject* get_code = nullptr;
    PyObject* getter = nullptr;
    PyObject* getter_code = nullptr;
};
Recorded recorded;

// The last member class validated, and the versions it was validated at.
struct Validated {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    unsigned int property_version = 0;
};
Validated validated;

// Whether the property's getter is still the recorded one; never raises.
bool getter_unchanged() {
    PyObject* getter = PyObject_GenericGetAttr(recorded.property, n_fget);
    if (getter == nullptr) {
        PyErr_Clear();  // the ordinary read will meet whatever this was
        return false;
    }
    const bool same = getter == recorded.getter;
    Py_DECREF(getter);
    return same && PyFunction_GET_CODE(recorded.getter) == recorded.getter_code;
}

bool still_valid(PyTypeObject* type) {
    return type == validated.type && type->tp_version_tag == validated.version && validated.version != 0 &&
           Py_TYPE(recorded.property)->tp_version_tag == validated.property_version &&
           PyFunction_GET_CODE(recorded.get) == recorded.get_code && getter_unchanged();
}

// Validates `type` for the next reads; never raises.
void validate(PyTypeObject* type) {
    validated = {};
    if (recorded.property == nullptr || type->tp_getattro != PyObject_GenericGetAttr) return;
    PyTypeObject* property_type = Py_TYPE(recorded.property);
    if (property_type->tp_getattro != PyObject_GenericGetAttr || property_type->tp_descr_set == nullptr) return;
    if (_PyType_Lookup(type, n_value) != recorded.property) return;
    if (_PyType_Lookup(property_type, n_get) != recorded.get) return;
    if (!PyUnstable_Type_AssignVersionTag(type) || !PyUnstable_Type_AssignVersionTag(property_type)) return;
    validated = {type, type->tp_version_tag, property_type->tp_version_tag};
}

}  // namespace

bool watch(PyObject* enum_class) {
    // Found without running any code; whatever is not as expected leaves
    // the shortcut off, and every read takes the ordinary path.
    validated = {};
    if (!PyType_Check(enum_class)) return true;
    PyObject* property = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(enum_class), n_value);
    if (property == nullptr || Py_TYPE(property)->tp_getattro != PyObject_GenericGetAttr) return true;
    PyObject* get = _PyType_Lookup(Py_TYPE(property), n_get);
    if (get == nullptr || !PyFunction_Check(get)) return true;
    PyObject* getter = nullptr;
    if (PyObject_GetOptionalAttr(property, n_fget, &getter) < 0) return false;
    const Ref held = steal(getter);
    if (getter == nullptr || !PyFunction_Check(getter)) return true;
    Py_XSETREF(recorded.property, Py_NewRef(property));
    Py_XSETREF(recorded.get, Py_NewRef(get));
    Py_XSETREF(recorded.get_code, Py_NewRef(PyFunction_GET_CODE(get)));
    Py_XSETREF(recorded.getter, Py_NewRef(getter));
    Py_XSETREF(recorded.getter_code, Py_NewRef(PyFunction_GET_CODE(getter)));
    return true;
}

Ref read(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (still_valid(type)) return steal(PyObject_GetAttr(obj, n_value_));
    Ref value = steal(PyObject_GetAttr(obj, n_value));
    if (value && recorded.property != nullptr) validate(type);
    return value;
}

}  // namespace palvin::enum_value
