// palvin.result: ServiceResult, the one record in which a service hands back
// the outcome of a call, its factories and its dictionary form.
#include "frame.hpp"

namespace palvin::result {
namespace {

namespace nm {
Name Any{"Any"}, Dict{"Dict"}, Generic{"Generic"}, Optional{"Optional"}, TypeVar{"TypeVar"}, Union{"Union"};
Name ErrorCode{"ErrorCode"}, get_error_message{"get_error_message"}, CustomErrorCode{"CustomErrorCode"};
Name T{"T"}, get_code_value{"_get_code_value"}, get_code_message{"_get_code_message"};
Name ServiceResult{"ServiceResult"}, PalvinError{"PalvinError"};
Name init{"__init__"};
Name is_success{"is_success"}, code{"code"}, msg{"msg"}, data{"data"}, exception{"exception"};
Name is_success_{"_is_success"}, code_{"_code"}, msg_{"_msg"}, data_{"_data"}, exception_{"_exception"};
Name value{"value"}, error_code{"error_code"}, error_msg{"error_msg"}, SUCCESS{"SUCCESS"}, UNKNOWN_ERROR{"UNKNOWN_ERROR"};
Name property{"property"}, classmethod{"classmethod"};
Name typing{"typing"}, codes{"codes"}, palvin_codes{"palvin.codes"}, registry{"registry"},
    palvin_registry{"palvin.registry"}, exceptions{"exceptions"}, palvin_exceptions{"palvin.exceptions"};
}  // namespace nm

const Source from_typing{nm::typing, nm::typing, 0};
const Source from_codes{nm::codes, nm::palvin_codes, 1};
const Source from_registry{nm::registry, nm::palvin_registry, 1};
const Source from_exceptions{nm::exceptions, nm::palvin_exceptions, 1};

// What a factory passes to the class, by keyword; a null field is not passed.
struct Fields {
    PyObject* is_success;
    PyObject* code;
    PyObject* msg;
    PyObject* data = nullptr;
    PyObject* exception = nullptr;
};

const Keywords with_data{&nm::is_success, &nm::code, &nm::msg, &nm::data};
const Keywords with_data_and_exception{&nm::is_success, &nm::code, &nm::msg, &nm::data, &nm::exception};
const Keywords with_exception{&nm::is_success, &nm::code, &nm::msg, &nm::exception};

// The class as made at load and its constructor, for the direct construction
// below; never released.
PyObject* made_class = nullptr;
PyObject* made_init = nullptr;

// Whether calling `cls` is sure to run type.__call__, object.__new__ and the
// constructor made at load: ServiceResult itself, with its metaclass,
// __new__ and __init__ as they were made. Anything rebound or subclassed
// takes the ordinary call.
bool constructs_directly(PyObject* cls) {
    if (cls != made_class || Py_TYPE(cls) != &PyType_Type) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_new != PyBaseObject_Type.tp_new) return false;
    Ref dict = steal(PyType_GetDict(type));
    PyObject* init = nullptr;
    if (!dict || PyDict_GetItemRef(dict.get(), nm::init, &init) < 0) {
        PyErr_Clear();
        return false;
    }
    Ref held = steal(init);
    return init == made_init;
}

// `cls(**fields)`, the factories' one way of making a result. For
// ServiceResult itself the constructor is called with the fields in
// parameter order, which binds exactly as the keywords would, without
// packing them into a dictionary and out again.
Ref construct(PyObject* cls, const Fields& f) {
    if (constructs_directly(cls)) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        Ref self = steal(type->tp_alloc(type, 0));
        if (!self) return {};
        PyObject* args[] = {self.get(), f.is_success, f.code, f.msg, f.data ? f.data : Py_None,
                            f.exception ? f.exception : Py_None};
        Ref none = steal(PyObject_Vectorcall(made_init, args, std::size(args), nullptr));
        if (!none) return {};
        return self;
    }
    const Keywords& keywords = f.data == nullptr ? with_exception
                               : f.exception == nullptr ? with_data
                                                        : with_data_and_exception;
    // The values in keyword order, fields not passed left out; args[0] is
    // room for the callee to prepend `self`.
    PyObject* args[] = {nullptr, f.is_success, f.code, f.msg, f.data ? f.data : f.exception, f.exception};
    return steal(PyObject_Vectorcall(cls, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

Ref attribute(PyObject* obj, PyObject* name) { return steal(PyObject_GetAttr(obj, name)); }

// ---- module-level helpers ------------------------------------------------------

// The identifying value of a code: a custom code's string, else `value`.
Ref get_code_value(Args a) {
    Ref custom = a.global(nm::CustomErrorCode);
    if (!custom) return {};
    const int is_custom = PyObject_IsInstance(a[0], custom.get());
    if (is_custom < 0) return {};
    return attribute(a[0], is_custom ? nm::code : nm::value);
}

Ref get_code_message(Args a) {
    Ref lookup_message = a.global(nm::get_error_message);
    if (!lookup_message) return {};
    return steal(PyObject_CallOneArg(lookup_message.get(), a[0]));
}

// ---- the record ------------------------------------------------------------------

Ref init(Args a) {
    PyObject* self = a[0];
    // Through normal attribute assignment, in this order, so that a subclass
    // customising assignment sees each of the five.
    if (PyObject_SetAttr(self, nm::is_success_, a[1]) < 0) return {};
    if (PyObject_SetAttr(self, nm::code_, a[2]) < 0) return {};
    Ref msg = borrow(a[3]);
    if (a[3] == Py_None || PyUnicode_GET_LENGTH(a[3]) == 0) {
        Ref code_message = a.global(nm::get_code_message);
        if (!code_message) return {};
        msg = steal(PyObject_CallOneArg(code_message.get(), a[2]));
        if (!msg) return {};
    }
    if (PyObject_SetAttr(self, nm::msg_, msg.get()) < 0) return {};
    if (PyObject_SetAttr(self, nm::data_, a[4]) < 0) return {};
    if (PyObject_SetAttr(self, nm::exception_, a[5]) < 0) return {};
    return borrow(Py_None);
}

Ref is_success(Args a) { return attribute(a[0], nm::is_success_); }
Ref code(Args a) { return attribute(a[0], nm::code_); }
Ref msg(Args a) { return attribute(a[0], nm::msg_); }
Ref data(Args a) { return attribute(a[0], nm::data_); }
Ref exception(Args a) { return attribute(a[0], nm::exception_); }

Ref success(Args a) {
    Ref error_code = a.global(nm::ErrorCode);
    if (!error_code) return {};
    Ref member = attribute(error_code.get(), nm::SUCCESS);
    if (!member) return {};
    return construct(a[0], {.is_success = Py_True, .code = member.get(), .msg = a[2], .data = a[1]});
}

Ref fail(Args a) {
    return construct(a[0], {.is_success = Py_False, .code = a[1], .msg = a[2], .data = Py_None, .exception = a[3]});
}

Ref from_exception(Args a) {
    PyObject* exc = a[1];
    // Imported on every call: the module loads without palvin.exceptions.
    Ref palvin_error;
    const Name* wanted[] = {&nm::PalvinError};
    if (!import_from(a.globals, from_exceptions, wanted, &palvin_error)) return {};
    const int is_palvin = PyObject_IsInstance(exc, palvin_error.get());
    if (is_palvin < 0) return {};
    if (is_palvin) {
        Ref code = attribute(exc, nm::error_code);
        Ref message = code ? attribute(exc, nm::error_msg) : Ref();
        if (!message) return {};
        return construct(a[0], {.is_success = Py_False, .code = code.get(), .msg = message.get(), .exception = exc});
    }
    Ref error_code = a.global(nm::ErrorCode);
    Ref unknown = error_code ? attribute(error_code.get(), nm::UNKNOWN_ERROR) : Ref();
    Ref text = unknown ? steal(PyObject_Str(exc)) : Ref();
    if (!text) return {};
    return construct(a[0], {.is_success = Py_False, .code = unknown.get(), .msg = text.get(), .exception = exc});
}

Ref to_dict(Args a) {
    PyObject* self = a[0];
    Ref dict = steal(PyDict_New());
    Ref flag = dict ? attribute(self, nm::is_success_) : Ref();
    if (!flag || PyDict_SetItem(dict.get(), nm::is_success, flag.get()) < 0) return {};
    Ref code_value = a.global(nm::get_code_value);
    Ref code = code_value ? attribute(self, nm::code_) : Ref();
    Ref value = code ? steal(PyObject_CallOneArg(code_value.get(), code.get())) : Ref();
    if (!value || PyDict_SetItem(dict.get(), nm::code, value.get()) < 0) return {};
    Ref message = attribute(self, nm::msg_);
    if (!message || PyDict_SetItem(dict.get(), nm::msg, message.get()) < 0) return {};
    Ref payload = attribute(self, nm::data_);
    if (!payload || PyDict_SetItem(dict.get(), nm::data, payload.get()) < 0) return {};
    return dict;
}

// The truth value of a result is its success flag, as stored.
Ref truth(Args a) { return attribute(a[0], nm::is_success_); }

Text repr_open{"ServiceResult(is_success="}, repr_code{", code="}, repr_msg{", msg="}, repr_close{")"};
Text empty{""};

Ref repr(Args a) {
    PyObject* self = a[0];
    Ref code_value = a.global(nm::get_code_value);
    Ref code = code_value ? attribute(self, nm::code_) : Ref();
    Ref value = code ? steal(PyObject_CallOneArg(code_value.get(), code.get())) : Ref();
    Ref flag = value ? attribute(self, nm::is_success_) : Ref();
    Ref flag_text = flag ? steal(PyObject_Format(flag.get(), nullptr)) : Ref();
    Ref value_text = flag_text ? steal(PyObject_Repr(value.get())) : Ref();
    Ref message = value_text ? attribute(self, nm::msg_) : Ref();
    Ref message_text = message ? steal(PyObject_Repr(message.get())) : Ref();
    if (!message_text) return {};
    // One join sizes the text once, as the interpreter's own f-strings do.
    Ref pieces = steal(PyTuple_Pack(7, repr_open.get(), flag_text.get(), repr_code.get(), value_text.get(),
                                    repr_msg.get(), message_text.get(), repr_close.get()));
    if (!pieces) return {};
    return steal(PyUnicode_Join(empty, pieces.get()));
}

// ---- declarations -----------------------------------------------------------------

constexpr const char* code_annotation = "Union[ErrorCode, CustomErrorCode]";

const Param code_param[] = {{"code", code_annotation}};
const Param self_param[] = {{"self"}};
const Param init_params[] = {
    {"self"},
    {"is_success", "bool", required, Accept::truth},
    {"code", code_annotation},
    {"msg", "Optional[str]", none, Accept::str_or_none},
    {"data", "Optional[T]", none},
    {"exception", "Optional[Exception]", none, Accept::exception_or_none},
};
const Param success_params[] = {
    {"cls"},
    {"data", "Optional[T]", none},
    {"msg", "str", text("成功"), Accept::str},
};
const Param fail_params[] = {
    {"cls"},
    {"code", code_annotation},
    {"msg", "Optional[str]", none, Accept::str_or_none},
    {"exception", "Optional[Exception]", none, Accept::exception_or_none},
};
const Param from_exception_params[] = {
    {"cls"},
    {"exc", "Exception", required, Accept::exception},
};

const DocLine get_code_value_doc[] = {{0, "提取错误码的值（int 或 str）。"}};
const DocLine get_code_message_doc[] = {{0, "提取错误码的描述。"}};
const DocLine is_success_doc[] = {{0, "是否成功。"}};
const DocLine code_doc[] = {{0, "错误码（成功时为 ErrorCode.SUCCESS）。"}};
const DocLine msg_doc[] = {{0, "错误描述。"}};
const DocLine data_doc[] = {{0, "返回数据，失败时为 None。"}};
const DocLine exception_doc[] = {{0, "原始异常（如果有）。"}};

const DocLine service_result_doc[] = {
    {0, ""},
    {4, "服务调用结果封装。"},
    {0, ""},
    {4, "统一表示成功或失败，携带错误码、消息、数据和原始异常。"},
    {4, "支持 ErrorCode(内置枚举)和 CustomErrorCode(自定义字符串错误码)。"},
    {0, ""},
    {4, "用法："},
    {8, "# 成功"},
    {8, "result = ServiceResult.success(data={\"id\": 1})"},
    {0, ""},
    {8, "# 失败 - 使用内置错误码"},
    {8, "result = ServiceResult.fail(ErrorCode.AUTHENTICATION_ERROR)"},
    {0, ""},
    {8, "# 失败 - 使用自定义错误码"},
    {8, "my_error = CustomErrorCode(\"MY_ERROR\", \"自定义错误\")"},
    {8, "result = ServiceResult.fail(my_error)"},
    {0, ""},
    {8, "# 判断结果"},
    {8, "if result.is_success:"},
    {12, "print(result.data)"},
    {8, "else:"},
    {12, "print(result.code, result.msg)"},
    {0, ""},
    {8, "# 布尔判断"},
    {8, "if result:"},
    {12, "print(\"成功\")"},
    {0, ""},
    {8, "# 转字典"},
    {8, "d = result.to_dict()"},
    {4, ""},
};

const DocLine success_doc[] = {
    {0, ""},
    {8, "创建成功结果。"},
    {0, ""},
    {8, "Args:"},
    {12, "data: 返回数据"},
    {12, "msg: 成功描述，默认 \"成功\""},
    {8, ""},
};

const DocLine fail_doc[] = {
    {0, ""},
    {8, "创建失败结果。"},
    {0, ""},
    {8, "Args:"},
    {12, "code: 错误码，支持 ErrorCode 和 CustomErrorCode"},
    {12, "msg: 错误描述，为 None 时使用错误码默认描述"},
    {12, "exception: 原始异常"},
    {8, ""},
};

const DocLine from_exception_doc[] = {
    {0, ""},
    {8, "从异常创建失败结果。"},
    {0, ""},
    {8, "如果异常是 PalvinError，自动提取 error_code 和 error_msg；"},
    {8, "否则使用 UNKNOWN_ERROR。"},
    {0, ""},
    {8, "Args:"},
    {12, "exc: 异常实例"},
    {8, ""},
};

const DocLine to_dict_doc[] = {
    {0, ""},
    {8, "转为字典。"},
    {0, ""},
    {8, "成功时：{\"is_success\": True, \"code\": 0, \"msg\": \"成功\", \"data\": ...}"},
    {8, "失败时：{\"is_success\": False, \"code\": ..., \"msg\": \"...\", \"data\": None}"},
    {8, ""},
};

const FunctionDef get_code_value_def{
    .name = "_get_code_value",
    .qualname = "_get_code_value",
    .doc = get_code_value_doc,
    .params = code_param,
    .returns = "Union[str, int]",
    .body = get_code_value,
};
const FunctionDef get_code_message_def{
    .name = "_get_code_message",
    .qualname = "_get_code_message",
    .doc = get_code_message_doc,
    .params = code_param,
    .returns = "str",
    .check = Returns::str,
    .body = get_code_message,
};
const FunctionDef init_def{
    .name = "__init__",
    .qualname = "ServiceResult.__init__",
    .doc = {},
    .params = init_params,
    .body = init,
};
const FunctionDef properties[] = {
    {.name = "is_success", .qualname = "ServiceResult.is_success", .doc = is_success_doc, .params = self_param,
     .returns = "bool", .body = is_success},
    {.name = "code", .qualname = "ServiceResult.code", .doc = code_doc, .params = self_param,
     .returns = code_annotation, .body = code},
    {.name = "msg", .qualname = "ServiceResult.msg", .doc = msg_doc, .params = self_param, .returns = "str",
     .check = Returns::str, .body = msg},
    {.name = "data", .qualname = "ServiceResult.data", .doc = data_doc, .params = self_param,
     .returns = "Optional[T]", .body = data},
    {.name = "exception", .qualname = "ServiceResult.exception", .doc = exception_doc, .params = self_param,
     .returns = "Optional[Exception]", .check = Returns::exception, .body = exception},
};
const char* const from_exception_locals[] = {"PalvinError"};
const FunctionDef factories[] = {
    {.name = "success", .qualname = "ServiceResult.success", .doc = success_doc, .params = success_params,
     .returns = "'ServiceResult[T]'", .body = success},
    {.name = "fail", .qualname = "ServiceResult.fail", .doc = fail_doc, .params = fail_params,
     .returns = "'ServiceResult'", .body = fail},
    {.name = "from_exception", .qualname = "ServiceResult.from_exception", .doc = from_exception_doc,
     .params = from_exception_params, .returns = "'ServiceResult'", .body = from_exception,
     .locals = from_exception_locals},
};
const FunctionDef methods[] = {
    {.name = "to_dict", .qualname = "ServiceResult.to_dict", .doc = to_dict_doc, .params = self_param,
     .returns = "Dict[str, Any]", .body = to_dict},
    {.name = "__bool__", .qualname = "ServiceResult.__bool__", .doc = {}, .params = self_param, .returns = "bool",
     .body = truth},
    {.name = "__repr__", .qualname = "ServiceResult.__repr__", .doc = {}, .params = self_param, .returns = "str",
     .check = Returns::str, .body = repr},
};

// ---- load-time statements ---------------------------------------------------------

Ref make_type_var() {
    Ref type_var = lookup(nm::TypeVar);
    if (!type_var) return {};
    return steal(PyObject_CallOneArg(type_var.get(), nm::T));
}

// class ServiceResult(Generic[T]): the members in class-body order.
Ref make_service_result() {
    Ref property = builtin(nm::property);
    Ref classmethod = builtin(nm::classmethod);
    Ref generic = lookup(nm::Generic);
    Ref type_var = generic ? lookup(nm::T) : Ref();
    Ref generic_t = type_var ? steal(PyObject_GetItem(generic.get(), type_var.get())) : Ref();
    if (!property || !classmethod || !generic_t) return {};
    ClassBuilder cls;
    if (!cls.begin(nm::ServiceResult, steal(PyTuple_Pack(1, generic_t.get())), docstring(service_result_doc))) {
        return {};
    }
    if (!cls.store(nm::init, make_function(init_def))) return {};
    for (const FunctionDef& def : properties) {
        if (!cls.store(def.name, wrap(property, def))) return {};
    }
    for (const FunctionDef& def : factories) {
        if (!cls.store(def.name, wrap(classmethod, def))) return {};
    }
    for (const FunctionDef& def : methods) {
        if (!cls.store(def.name, make_function(def))) return {};
    }
    Ref made = cls.finish();
    if (!made) return {};
    Ref init = steal(PyObject_GetAttr(made.get(), nm::init));
    if (!init) return {};
    Py_XSETREF(made_init, init.release());
    Py_XSETREF(made_class, Py_NewRef(made.get()));
    return made;
}

bool statements() {
    return import_bind(from_typing, {&nm::Any, &nm::Dict, &nm::Generic, &nm::Optional, &nm::TypeVar, &nm::Union})  //
           && import_bind(from_codes, {&nm::ErrorCode, &nm::get_error_message})                                    //
           && import_bind(from_registry, {&nm::CustomErrorCode})                                                   //
           && bind(nm::T, make_type_var())                                                                         //
           && bind(nm::get_code_value, make_function(get_code_value_def))                                          //
           && bind(nm::get_code_message, make_function(get_code_message_def))                                      //
           && bind(nm::ServiceResult, make_service_result());
}

const ModuleDef module{"result", "palvin.result", "palvin/result", statements};

}  // namespace
}  // namespace palvin::result

PyMODINIT_FUNC PyInit_result() { return palvin::init_module(palvin::result::module); }
