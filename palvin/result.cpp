// palvin.result: ServiceResult, the one record in which a service hands back
// the outcome of a call, its factories and its dictionary form.
#include "frame.hpp"

namespace palvin::result {
namespace {

namespace nm {
// Bound at load from typing. T is made from TypeVar, and Generic[T] becomes ServiceResult's base.
Name Any{"Any"}, Dict{"Dict"}, Generic{"Generic"}, Optional{"Optional"}, TypeVar{"TypeVar"}, Union{"Union"};
Name ErrorCode{"ErrorCode"}, get_error_message{"get_error_message"}, CustomErrorCode{"CustomErrorCode"};
Name T{"T"}, get_code_value{"_get_code_value"}, get_code_message{"_get_code_message"};
Name ServiceResult{"ServiceResult"}, PalvinError{"PalvinError"};
Name init{"__init__"};
Name is_success{"is_success"}, code{"code"}, msg{"msg"}, data{"data"}, exception{"exception"};
// The instance attributes the constructor writes and every reader here uses. The properties with
// the same names minus the underscore read them back.
Name is_success_{"_is_success"}, code_{"_code"}, msg_{"_msg"}, data_{"_data"}, exception_{"_exception"};
// error_code and error_msg are read off a PalvinError in from_exception. SUCCESS and UNKNOWN_ERROR
// are the ErrorCode members that success and from_exception pass.
Name error_code{"error_code"}, error_msg{"error_msg"}, SUCCESS{"SUCCESS"}, UNKNOWN_ERROR{"UNKNOWN_ERROR"};
Name typing{"typing"}, codes{"codes"}, palvin_codes{"palvin.codes"}, registry{"registry"},
    palvin_registry{"palvin.registry"}, exceptions{"exceptions"}, palvin_exceptions{"palvin.exceptions"};
}  // namespace nm

const Source from_typing{nm::typing, nm::typing, 0};
const Source from_codes{nm::codes, nm::palvin_codes, 1};
const Source from_registry{nm::registry, nm::palvin_registry, 1};
const Source from_exceptions{nm::exceptions, nm::palvin_exceptions, 1};

// What a factory passes to the class, by keyword; a null field is not passed.
struct Fields {
    // The three fields every factory sets.
    PyObject* is_success;
    PyObject* code;
    PyObject* msg;
    // Null only from from_exception, so the constructor's own default for data applies.
    PyObject* data = nullptr;
    // Null only from success, so the constructor's own default for exception applies.
    PyObject* exception = nullptr;
};

// The three keyword shapes make_result can send, one per combination the factories produce, in the
// constructor's parameter order.
const Keywords with_data{nm::is_success, nm::code, nm::msg, nm::data};
const Keywords with_data_and_exception{nm::is_success, nm::code, nm::msg, nm::data, nm::exception};
const Keywords with_exception{nm::is_success, nm::code, nm::msg, nm::exception};

// `cls(**fields)`, the factories' one way of making a result. Calling
// ServiceResult itself goes straight to its constructor (made so at load).
Ref make_result(PyObject* cls, const Fields& f) {
    // A null data means from_exception, with exception set; a null exception means success; both
    // set means fail, which passes data as None.
    const Keywords& keywords = f.data == nullptr ? with_exception
                               : f.exception == nullptr ? with_data
                                                        : with_data_and_exception;
    // The values in keyword order, fields not passed left out; args[0] is
    // room for the callee to prepend `self`.
    PyObject* args[] = {nullptr, f.is_success, f.code, f.msg, f.data ? f.data : f.exception, f.exception};
    // A positional count of zero, with only the offset flag, sends every value by keyword; how
    // many are read comes from the keyword tuple's length.
    return steal(PyObject_Vectorcall(cls, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

// `function(arg)` for a module-level function looked up now.
template <class A>
Ref call_global(const A& a, PyObject* name, PyObject* arg) {
    // Looked up at each call, so rebinding the name in palvin.result takes effect on the next
    // call; an unbound name fails the call.
    Ref function = a.global(name);
    if (!function) return {};
    return steal(PyObject_CallOneArg(function.get(), arg));
}

// ---- module-level helpers ------------------------------------------------------

constexpr const char* code_annotation = "Union[ErrorCode, CustomErrorCode]";
constexpr Param code_param[] = {{"code", code_annotation}};

// The identifying value of a code: a custom code's string, else `value`.
Ref get_code_value(Args<code_param> a) {
    PyObject* code = a.get<"code">();
    // Taken from this module's globals, bound at load from palvin.registry, whereas
    // get_error_message in palvin.codes imports the class on each call.
    Ref custom = a.global(nm::CustomErrorCode);
    if (!custom) return {};
    // isinstance may run a custom __instancecheck__, and its error propagates.
    const int is_custom = PyObject_IsInstance(code, custom.get());
    if (is_custom < 0) return {};
    // A custom code's `code` attribute is returned as it is; anything else is read as an
    // enumeration member's value.
    if (is_custom) return attribute(code, nm::code);
    return enum_value::read(code);
}

// Calls get_error_message through palvin.result's own binding of that name, so rebinding it here,
// not in palvin.codes, is what changes this helper.
Ref get_code_message(Args<code_param> a) { return call_global(a, nm::get_error_message, a.get<"code">()); }

// ---- the record ------------------------------------------------------------------

constexpr Param init_params[] = {
    {"self"},
    {"is_success", "bool", required, Accept::truth},
    {"code", code_annotation},
    {"msg", "Optional[str]", none, Accept::str},
    {"data", "Optional[T]", none},
    {"exception", "Optional[Exception]", none, Accept::exception},
};

Ref init(Args<init_params> a) {
    PyObject* self = a.get<"self">();
    PyObject* code = a.get<"code">();
    // Through normal attribute assignment, in this order, so that a subclass
    // customising assignment sees each of the five.
    if (PyObject_SetAttr(self, nm::is_success_, a.get<"is_success">()) < 0) return {};
    // is_success and code are stored before the message lookup, so a failing default-message
    // lookup leaves the object with just these two attributes set.
    if (PyObject_SetAttr(self, nm::code_, code) < 0) return {};
    Ref msg = borrow(a.get<"msg">());
    // None and the empty string both count as no message. For example, fail(code, msg='') gets the
    // code's default text from _get_code_message, which itself calls get_error_message.
    if (msg.get() == Py_None || PyUnicode_GET_LENGTH(msg.get()) == 0) {
        // Goes through the module-level _get_code_message, looked up now, so rebinding it changes
        // every constructor's default text.
        msg = call_global(a, nm::get_code_message, code);
        if (!msg) return {};
    }
    if (PyObject_SetAttr(self, nm::msg_, msg.get()) < 0) return {};
    // data and exception are stored as given, None included.
    if (PyObject_SetAttr(self, nm::data_, a.get<"data">()) < 0) return {};
    if (PyObject_SetAttr(self, nm::exception_, a.get<"exception">()) < 0) return {};
    return borrow(Py_None);
}

constexpr Param self_param[] = {{"self"}};

// Each accessor does an ordinary attribute read of the stored field, so it returns whatever was
// last assigned there, not only what the constructor stored.
Ref is_success(Args<self_param> a) { return attribute(a.get<"self">(), nm::is_success_); }
Ref code(Args<self_param> a) { return attribute(a.get<"self">(), nm::code_); }
Ref msg(Args<self_param> a) { return attribute(a.get<"self">(), nm::msg_); }
Ref data(Args<self_param> a) { return attribute(a.get<"self">(), nm::data_); }
Ref exception(Args<self_param> a) { return attribute(a.get<"self">(), nm::exception_); }

constexpr Param success_params[] = {
    {"cls"},
    {"data", "Optional[T]", none},
    {"msg", "str", text("成功"), Accept::str},
};

Ref success(Args<success_params> a) {
    // ErrorCode.SUCCESS is read at each call from this module's ErrorCode binding.
    Ref error_code = a.global(nm::ErrorCode);
    if (!error_code) return {};
    Ref member = attribute(error_code.get(), nm::SUCCESS);
    if (!member) return {};
    // No exception is passed, so with_data is used and the constructor's default fills exception.
    // The default msg is the fixed text in success_params.
    return make_result(a.get<"cls">(),
                     {.is_success = Py_True, .code = member.get(), .msg = a.get<"msg">(), .data = a.get<"data">()});
}

constexpr Param fail_params[] = {
    {"cls"},
    {"code", code_annotation},
    {"msg", "Optional[str]", none, Accept::str},
    {"exception", "Optional[Exception]", none, Accept::exception},
};

Ref fail(Args<fail_params> a) {
    // data is passed as None explicitly, so the call uses with_data_and_exception. msg may be
    // None, which the constructor replaces with the code's default message.
    return make_result(a.get<"cls">(), {.is_success = Py_False,
                                      .code = a.get<"code">(),
                                      .msg = a.get<"msg">(),
                                      .data = Py_None,
                                      .exception = a.get<"exception">()});
}

constexpr Param from_exception_params[] = {
    {"cls"},
    {"exc", "Exception", required, Accept::exception},
};

Ref from_exception(Args<from_exception_params> a) {
    PyObject* cls = a.get<"cls">();
    PyObject* exc = a.get<"exc">();
    // Imported on every call: the module loads without palvin.exceptions.
    Ref palvin_error = import_name(a.globals(), from_exceptions, nm::PalvinError);
    if (!palvin_error) return {};
    // Any instance of PalvinError, subclasses included, takes the first branch.
    const int is_palvin = PyObject_IsInstance(exc, palvin_error.get());
    if (is_palvin < 0) return {};
    if (is_palvin) {
        // The exception's error_code and error_msg are used as they are. An empty error_msg is
        // still replaced by the constructor with the code's default text.
        Ref code = attribute(exc, nm::error_code);
        if (!code) return {};
        Ref message = attribute(exc, nm::error_msg);
        if (!message) return {};
        return make_result(cls, {.is_success = Py_False, .code = code.get(), .msg = message.get(), .exception = exc});
    }
    // For any other exception, the code is ErrorCode.UNKNOWN_ERROR and the message is str(exc).
    // ValueError('bad') gives msg 'bad', while ValueError() gives '' and so gets UNKNOWN_ERROR's
    // default message.
    Ref error_code = a.global(nm::ErrorCode);
    if (!error_code) return {};
    Ref unknown = attribute(error_code.get(), nm::UNKNOWN_ERROR);
    if (!unknown) return {};
    Ref text = steal(PyObject_Str(exc));
    if (!text) return {};
    // data is not passed, so the constructor's default applies.
    return make_result(cls, {.is_success = Py_False, .code = unknown.get(), .msg = text.get(), .exception = exc});
}

// The code's value as the dictionary form and the printed form show it.
Ref shown_code(const Args<self_param>& a) {
    // Reads the stored `_code` directly rather than the `code` property, then converts it through
    // the module-level _get_code_value: a custom code gives its `code` attribute, a built-in one
    // its member value.
    Ref code = attribute(a.get<"self">(), nm::code_);
    if (!code) return {};
    return call_global(a, nm::get_code_value, code.get());
}

Ref to_dict(Args<self_param> a) {
    PyObject* self = a.get<"self">();
    // Four entries in fixed order: is_success, code, msg, data. The stored exception is left out.
    Ref dict = steal(_PyDict_NewPresized(4));
    if (!dict) return {};
    // The stored attribute is read directly, not through the property, like every entry below.
    Ref flag = attribute(self, nm::is_success_);
    if (!flag || PyDict_SetItem(dict.get(), nm::is_success, flag.get()) < 0) return {};
    // The code as a plain value, so the dictionary holds no enumeration member or CustomErrorCode
    // object.
    Ref value = shown_code(a);
    if (!value || PyDict_SetItem(dict.get(), nm::code, value.get()) < 0) return {};
    Ref message = attribute(self, nm::msg_);
    if (!message || PyDict_SetItem(dict.get(), nm::msg, message.get()) < 0) return {};
    Ref payload = attribute(self, nm::data_);
    if (!payload || PyDict_SetItem(dict.get(), nm::data, payload.get()) < 0) return {};
    return dict;
}

// The truth value of a result is its success flag, as stored.
Ref truth(Args<self_param> a) { return attribute(a.get<"self">(), nm::is_success_); }

// Fixed pieces of the printed form; `empty` is the separator passed to the join.
Text repr_open{"ServiceResult(is_success="}, repr_code{", code="}, repr_msg{", msg="}, repr_close{")"};
Text empty{""}, true_text{"True"}, false_text{"False"};

Ref repr(Args<self_param> a) {
    PyObject* self = a.get<"self">();
    // The code value is computed before the flag is read, so a failure in _get_code_value is the
    // one reported when both would fail.
    Ref value = shown_code(a);
    if (!value) return {};
    Ref flag = attribute(self, nm::is_success_);
    if (!flag) return {};
    // format(flag, "") is str(flag); for the bool the constructor stores that
    // is one of two fixed texts (bool and int cannot be changed).
    Ref flag_text = flag.get() == Py_True    ? borrow(true_text)
                    : flag.get() == Py_False ? borrow(false_text)
                                             : steal(PyObject_Format(flag.get(), nullptr));
    // A stored flag other than the two bools, such as 1 assigned to `_is_success` after
    // construction, went through format() above; a failure there stops here.
    if (!flag_text) return {};
    // The code value and the message are both shown by repr, so a custom code whose `code` is
    // 'E1', with msg 'bad', prints ServiceResult(is_success=False, code='E1', msg='bad').
    Ref value_text = steal(PyObject_Repr(value.get()));
    if (!value_text) return {};
    Ref message = attribute(self, nm::msg_);
    if (!message) return {};
    Ref message_text = steal(PyObject_Repr(message.get()));
    if (!message_text) return {};
    // One join sizes the text once, as the interpreter's own f-strings do.
    Ref pieces = steal(PyTuple_Pack(7, repr_open.get(), flag_text.get(), repr_code.get(), value_text.get(),
                                    repr_msg.get(), message_text.get(), repr_close.get()));
    if (!pieces) return {};
    return steal(PyUnicode_Join(empty, pieces.get()));
}

// ---- declarations -----------------------------------------------------------------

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


// No return check is set, so whatever a custom code's `code` attribute holds is passed through
// unchanged.
const FunctionDef get_code_value_def{
    .name = "_get_code_value",
    .qualname = "_get_code_value",
    .doc = get_code_value_doc,
    .body = body<get_code_value>,
    .return_annotation = "Union[str, int]",
};
// Checked as str, like get_error_message's own result in palvin.codes.
const FunctionDef get_code_message_def{
    .name = "_get_code_message",
    .qualname = "_get_code_message",
    .doc = get_code_message_doc,
    .body = body<get_code_message>,
    .return_annotation = "str",
    .check = Returns::str,
};

// The class body, in order: the constructor, the properties, the class
// methods, the methods.
const FunctionDef init_def{
    .name = "__init__",
    .qualname = "ServiceResult.__init__",
    .doc = {},
    .body = body<init>,
};
// Each entry is wrapped with the builtin property in make_service_result; only msg and exception
// carry a return check.
const FunctionDef properties[] = {
    {.name = "is_success", .qualname = "ServiceResult.is_success", .doc = is_success_doc, .body = body<is_success>,
     .return_annotation = "bool"},
    {.name = "code", .qualname = "ServiceResult.code", .doc = code_doc, .body = body<code>,
     .return_annotation = code_annotation},
    {.name = "msg", .qualname = "ServiceResult.msg", .doc = msg_doc, .body = body<msg>, .return_annotation = "str",
     .check = Returns::str},
    {.name = "data", .qualname = "ServiceResult.data", .doc = data_doc, .body = body<data>,
     .return_annotation = "Optional[T]"},
    {.name = "exception", .qualname = "ServiceResult.exception", .doc = exception_doc, .body = body<exception>,
     .return_annotation = "Optional[Exception]", .check = Returns::exception},
};
// Names PalvinError, which from_exception imports on each call.
const char* const from_exception_locals[] = {"PalvinError"};
// Wrapped with classmethod, so `cls` is the class the factory was called on. A call on a subclass
// makes a subclass instance through make_result.
const FunctionDef factories[] = {
    {.name = "success", .qualname = "ServiceResult.success", .doc = success_doc, .body = body<success>,
     .return_annotation = "'ServiceResult[T]'"},
    {.name = "fail", .qualname = "ServiceResult.fail", .doc = fail_doc, .body = body<fail>,
     .return_annotation = "'ServiceResult'"},
    {.name = "from_exception", .qualname = "ServiceResult.from_exception", .doc = from_exception_doc,
     .body = body<from_exception>, .return_annotation = "'ServiceResult'", .locals = from_exception_locals},
};
// Stored as plain functions; __bool__ and __repr__ carry no docstring.
const FunctionDef methods[] = {
    {.name = "to_dict", .qualname = "ServiceResult.to_dict", .doc = to_dict_doc, .body = body<to_dict>,
     .return_annotation = "Dict[str, Any]"},
    {.name = "__bool__", .qualname = "ServiceResult.__bool__", .doc = {}, .body = body<truth>, .return_annotation = "bool"},
    {.name = "__repr__", .qualname = "ServiceResult.__repr__", .doc = {}, .body = body<repr>, .return_annotation = "str",
     .check = Returns::str},
};

// ---- load-time statements ---------------------------------------------------------

Builtin property{"property"};
Builtin classmethod{"classmethod"};

// Calls TypeVar('T') once at load; the result is bound as T before ServiceResult needs it.
Ref make_type_var() {
    Ref type_var = lookup(nm::TypeVar);
    if (!type_var) return {};
    return steal(PyObject_CallOneArg(type_var.get(), nm::T));
}

// class ServiceResult(Generic[T]): the members in class-body order.
Ref make_service_result() {
    Ref generic = lookup(nm::Generic);
    if (!generic) return {};
    Ref type_var = lookup(nm::T);
    if (!type_var) return {};
    // Generic[T], built from the T binding just made, is the single base.
    Ref generic_t = steal(PyObject_GetItem(generic.get(), type_var.get()));
    if (!generic_t) return {};
    Ref bases = steal(PyTuple_Pack(1, generic_t.get()));
    if (!bases) return {};
    ClassBuilder cls;
    if (!cls.begin(nm::ServiceResult, bases.get(), service_result_doc)) return {};
    // Stored in class-body order: __init__, the properties, the factories, then the methods.
    if (!cls.store(nm::init, make_function(init_def))) return {};
    for (const FunctionDef& def : properties) {
        if (!cls.store(def.name, wrap(property.get(), def))) return {};
    }
    for (const FunctionDef& def : factories) {
        if (!cls.store(def.name, wrap(classmethod.get(), def))) return {};
    }
    for (const FunctionDef& def : methods) {
        if (!cls.store(def.name, make_function(def))) return {};
    }
    Ref made = cls.finish();
    // A failure in construct_directly fails the whole load, like any other step here.
    if (!made || !construct_directly(made.get())) return {};
    return made;
}

// Reads of a member's value take the enumeration's shortcut (see the frame).
bool watch_error_code() {
    // Runs in the same step that binds ErrorCode, right after the import and before anything reads
    // a member's value.
    Ref error_code = lookup(nm::ErrorCode);
    return error_code && enum_value::watch(error_code.get());
}

// Order matters where a step reads an earlier binding: ErrorCode for watch_error_code, TypeVar for
// T, and Generic and T for ServiceResult. The && chain stops at the first failure.
bool statements() {
    return import_bind(from_typing, nm::Any, nm::Dict, nm::Generic, nm::Optional, nm::TypeVar, nm::Union)  //
           && import_bind(from_codes, nm::ErrorCode, nm::get_error_message) && watch_error_code()          //
           && import_bind(from_registry, nm::CustomErrorCode)                                              //
           && bind(nm::T, make_type_var())                                                                 //
           && bind(nm::get_code_value, make_function(get_code_value_def))                                  //
           && bind(nm::get_code_message, make_function(get_code_message_def))                              //
           && bind(nm::ServiceResult, make_service_result());
}

// The builtins make_service_result wraps with: property for the five accessors and classmethod for
// the three factories.
Builtin* const builtins[] = {&property, &classmethod};
// Every FunctionDef the module uses, including __init__ and each class-body group.
const std::span<const FunctionDef> functions[] = {
    one(get_code_value_def), one(get_code_message_def), one(init_def), properties, factories, methods,
};
const ModuleDef module{
    .name = "result",
    .dotted = "palvin.result",
    .source = "palvin/result",
    .builtins = builtins,
    .functions = functions,
    .statements = statements,
};

}  // namespace
}  // namespace palvin::result

// The entry point the interpreter calls when importing palvin.result.
PyMODINIT_FUNC PyInit_result() { return palvin::init_module(palvin::result::module); }
