// bench's floor: the bodies of palvin's one-argument functions (the property
// getters, __bool__, __repr__ and to_dict) as plain functions of the
// interpreter's own kinds, with nothing around them. bench/operations.py puts
// them in place of palvin's functions on copies of palvin's classes, so the
// floor does the same work through the same attribute or slot as palvin:
// whatever palvin costs per call above it is the cost of its frame.
//
// The getters are METH_O functions, as a property calls its getter with the
// instance. The methods are METH_NOARGS method descriptors, which bind to the
// instance as palvin's functions do; they are made for `object`, so they
// accept any instance.
//
// The bodies are palvin's own: the owning reference, the attribute read and
// the enumeration-value read come from the frame, which is linked in for
// them; nothing of its call path (binding, checks, traceback entries) is used.
#include "frame.hpp"

namespace {

using palvin::Ref;
using palvin::steal;

// Interned when the module loads and never released, like palvin's names.
struct Names {
    PyObject* value;
    PyObject* is_success_;
    PyObject* code_;
    PyObject* msg_;
    PyObject* data_;
    PyObject* exception_;
    PyObject* get_code_value;
    PyObject* is_success;
    PyObject* code;
    PyObject* msg;
    PyObject* data;
};
Names nm;

// Texts of the printed form, as palvin.result has them.
PyObject* repr_open;
PyObject* repr_code;
PyObject* repr_msg;
PyObject* repr_close;
PyObject* empty;
PyObject* true_text;
PyObject* false_text;

// The namespaces a body of palvin.result looks module-level names up in.
PyObject* result_globals;
PyObject* builtins;

using palvin::attribute;

// A module-level name of palvin.result, looked up at the moment of use.
Ref global(PyObject* name) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(result_globals, name, &value) != 0) return steal(value);
    if (PyDict_GetItemRef(builtins, name, &value) != 0) return steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

// ---- result checks, as palvin applies them to the same functions ----------------

PyObject* expect_str(Ref value) {
    PyObject* v = value.get();
    if (v == nullptr || v == Py_None || PyUnicode_CheckExact(v)) return value.release();
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "str", Py_TYPE(v)->tp_name);
    return nullptr;
}

PyObject* expect_int(Ref value) {
    PyObject* v = value.get();
    if (v == nullptr || v == Py_None || PyLong_CheckExact(v)) return value.release();
    if (PyNumber_Check(v)) return PyNumber_Long(v);
    PyErr_Format(PyExc_TypeError, "Expected %.5s, got %.200s", "int", Py_TYPE(v)->tp_name);
    return nullptr;
}

PyObject* expect_exception(Ref value) {
    PyObject* v = value.get();
    if (v == nullptr || v == Py_None || PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        return value.release();
    }
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "Exception", Py_TYPE(v)->tp_name);
    return nullptr;
}

// ---- property getters (METH_O) --------------------------------------------------

PyObject* member_code(PyObject*, PyObject* self) { return expect_int(palvin::enum_value::read(self)); }
PyObject* is_success(PyObject*, PyObject* self) { return attribute(self, nm.is_success_).release(); }
PyObject* code(PyObject*, PyObject* self) { return attribute(self, nm.code_).release(); }
PyObject* msg(PyObject*, PyObject* self) { return expect_str(attribute(self, nm.msg_)); }
PyObject* data(PyObject*, PyObject* self) { return attribute(self, nm.data_).release(); }
PyObject* exception(PyObject*, PyObject* self) { return expect_exception(attribute(self, nm.exception_)); }

// ---- methods (METH_NOARGS method descriptors) ------------------------------------

PyObject* truth(PyObject* self, PyObject*) { return attribute(self, nm.is_success_).release(); }

PyObject* to_dict(PyObject* self, PyObject*) {
    Ref dict = steal(PyDict_New());
    Ref flag = dict ? attribute(self, nm.is_success_) : Ref();
    if (!flag || PyDict_SetItem(dict.get(), nm.is_success, flag.get()) < 0) return nullptr;
    Ref code_value = global(nm.get_code_value);
    Ref code = code_value ? attribute(self, nm.code_) : Ref();
    Ref value = code ? steal(PyObject_CallOneArg(code_value.get(), code.get())) : Ref();
    if (!value || PyDict_SetItem(dict.get(), nm.code, value.get()) < 0) return nullptr;
    Ref message = attribute(self, nm.msg_);
    if (!message || PyDict_SetItem(dict.get(), nm.msg, message.get()) < 0) return nullptr;
    Ref payload = attribute(self, nm.data_);
    if (!payload || PyDict_SetItem(dict.get(), nm.data, payload.get()) < 0) return nullptr;
    return dict.release();
}

PyObject* repr(PyObject* self, PyObject*) {
    Ref code_value = global(nm.get_code_value);
    Ref code = code_value ? attribute(self, nm.code_) : Ref();
    Ref value = code ? steal(PyObject_CallOneArg(code_value.get(), code.get())) : Ref();
    Ref flag = value ? attribute(self, nm.is_success_) : Ref();
    Ref flag_text = !flag                      ? Ref()
                    : flag.get() == Py_True  ? palvin::borrow(true_text)
                    : flag.get() == Py_False ? palvin::borrow(false_text)
                                             : steal(PyObject_Format(flag.get(), nullptr));
    Ref value_text = flag_text ? steal(PyObject_Repr(value.get())) : Ref();
    Ref message = value_text ? attribute(self, nm.msg_) : Ref();
    Ref message_text = message ? steal(PyObject_Repr(message.get())) : Ref();
    if (!message_text) return nullptr;
    Ref pieces = steal(PyTuple_Pack(7, repr_open, flag_text.get(), repr_code, value_text.get(), repr_msg,
                                    message_text.get(), repr_close));
    if (!pieces) return nullptr;
    return expect_str(steal(PyUnicode_Join(empty, pieces.get())));
}

// ---- the module -------------------------------------------------------------------

PyMethodDef getters[] = {
    {"member_code", member_code, METH_O, "ErrorCode.code's body."},
    {"is_success", is_success, METH_O, "ServiceResult.is_success's body."},
    {"code", code, METH_O, "ServiceResult.code's body."},
    {"msg", msg, METH_O, "ServiceResult.msg's body."},
    {"data", data, METH_O, "ServiceResult.data's body."},
    {"exception", exception, METH_O, "ServiceResult.exception's body."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef methods[] = {
    {"truth", truth, METH_NOARGS, "ServiceResult.__bool__'s body."},
    {"to_dict", to_dict, METH_NOARGS, "ServiceResult.to_dict's body."},
    {"repr", repr, METH_NOARGS, "ServiceResult.__repr__'s body."},
};

bool intern(PyObject*& slot, const char* text) {
    if (slot == nullptr) slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

bool make_text(PyObject*& slot, const char* text) {
    if (slot == nullptr) slot = PyUnicode_FromString(text);
    return slot != nullptr;
}

int exec(PyObject* module) {
    if (!intern(nm.value, "value") || !intern(nm.is_success_, "_is_success") || !intern(nm.code_, "_code") ||
        !intern(nm.msg_, "_msg") || !intern(nm.data_, "_data") || !intern(nm.exception_, "_exception") ||
        !intern(nm.get_code_value, "_get_code_value") || !intern(nm.is_success, "is_success") ||
        !intern(nm.code, "code") || !intern(nm.msg, "msg") || !intern(nm.data, "data") ||
        !make_text(repr_open, "ServiceResult(is_success=") || !make_text(repr_code, ", code=") ||
        !make_text(repr_msg, ", msg=") || !make_text(repr_close, ")") || !make_text(empty, "") ||
        !make_text(true_text, "True") || !make_text(false_text, "False")) {
        return -1;
    }
    // The frame's own constants, which its enumeration-value read uses, and
    // the enumeration it reads for.
    Ref codes = steal(PyImport_ImportModule("palvin.codes"));
    if (!codes || !palvin::Constant::make_all()) return -1;
    Ref error_code = steal(PyObject_GetAttrString(codes.get(), "ErrorCode"));
    if (!error_code || !palvin::enum_value::watch(error_code.get())) return -1;
    Ref result = steal(PyImport_ImportModule("palvin.result"));
    Ref builtins_module = steal(PyImport_ImportModule("builtins"));
    if (!result || !builtins_module) return -1;
    if (result_globals == nullptr) result_globals = Py_NewRef(PyModule_GetDict(result.get()));
    if (builtins == nullptr) builtins = Py_NewRef(PyModule_GetDict(builtins_module.get()));
    for (PyMethodDef& def : methods) {
        Ref descriptor = steal(PyDescr_NewMethod(&PyBaseObject_Type, &def));
        if (!descriptor || PyModule_AddObjectRef(module, def.ml_name, descriptor.get()) < 0) return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_floor", nullptr, 0, getters, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__floor() { return PyModuleDef_Init(&module_def); }
