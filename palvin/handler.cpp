// palvin.handler: the table from codes to exception classes, its extension at
// run time, and raising the exception for a code.
#include "builtin_codes.hpp"
#include "frame.hpp"

namespace palvin::handler {
namespace {

namespace nm {
// Bound at load from typing; the annotation strings on the parameters and returns below are
// written with these names.
Name Any{"Any"}, Dict{"Dict"}, Optional{"Optional"}, Type{"Type"}, Union{"Union"};
Name get_error_message{"get_error_message"}, ErrorCode{"ErrorCode"}, CustomErrorCode{"CustomErrorCode"};
// make_error_code_map finds each row's exception class by name among the module-level bindings, so
// every class a row names must be imported here before the table is built.
Name AuthenticationError{"AuthenticationError"}, ContentPolicyViolationError{"ContentPolicyViolationError"},
    PalvinError{"PalvinError"}, ImageBanError{"ImageBanError"}, ImageGenerateFailError{"ImageGenerateFailError"},
    InvalidImageError{"InvalidImageError"}, InvalidParamsError{"InvalidParamsError"},
    NoImageResultError{"NoImageResultError"}, PromptBanError{"PromptBanError"},
    QuotaExceededError{"QuotaExceededError"}, RateLimitError{"RateLimitError"}, ServiceBusyError{"ServiceBusyError"},
    ServiceError{"ServiceError"}, ServiceTimeoutError{"ServiceTimeoutError"};
// The table's module-level name is `_ERROR_CODE_MAP`. Both choose_class and register_error_code
// read it at every call, so rebinding it swaps the table for both of them.
Name ERROR_CODE_MAP{"_ERROR_CODE_MAP"}, raise_for_error{"raise_for_error"}, register_error_code{"register_error_code"};
Name get{"get"}, extra_data{"extra_data"};
Name typing{"typing"}, codes{"codes"}, palvin_codes{"palvin.codes"}, registry{"registry"},
    palvin_registry{"palvin.registry"}, exceptions{"exceptions"}, palvin_exceptions{"palvin.exceptions"};
}  // namespace nm

const Source from_typing{nm::typing, nm::typing, 0};
const Source from_codes{nm::codes, nm::palvin_codes, 1};
const Source from_registry{nm::registry, nm::palvin_registry, 1};
const Source from_exceptions{nm::exceptions, nm::palvin_exceptions, 1};

// The single keyword name for make_exception's direct call: the value after the message in its
// argument array is passed as extra_data.
const Keywords extra_data_only{nm::extra_data};

// The codes that have an exception class of their own, in table order, from
// the rows every built-in code is declared in (palvin/_rows.py).
struct Row {
    Name member;
    Name exception;
};
// Each row names an ErrorCode member and the exception class for it; make_error_code_map turns
// them into dict entries in this order.
auto& map_rows = builtin_codes::exception_map<Row>;

// ---- raising by code -------------------------------------------------------------

constexpr Param raise_params[] = {
    {"error_code", "Union[ErrorCode, CustomErrorCode]"},
    {"error_msg", "Optional[str]", none, Accept::str},
    {"extra_data", "Optional[Dict[str, Any]]", none, Accept::dict},
};
using RaiseArgs = Args<raise_params>;

// The class for a code: `_ERROR_CODE_MAP.get(code, PalvinError)`, both names
// read now, so registrations and rebinding take effect at the next call.
Ref choose_class(const RaiseArgs& a) {
    PyObject* code = a.get<"error_code">();
    // The table is read first, as Python evaluates `_ERROR_CODE_MAP.get` before the argument
    // PalvinError.
    Ref table = a.global(nm::ERROR_CODE_MAP);
    if (!table) return {};
    // An exact dict's `get` cannot be replaced and looks the key up as this
    // does; reading it has no effect, so the lookup is done directly.
    if (PyDict_CheckExact(table.get())) {
        // PalvinError is read before the lookup, as the argument to get would be evaluated before
        // the call. An unbound PalvinError therefore fails the call even when the code is in the
        // table.
        Ref fallback = a.global(nm::PalvinError);
        if (!fallback) return {};
        PyObject* found = nullptr;
        // Hashing the code may run its own __hash__. An unhashable code gives -1 with the error
        // set, which propagates; 1 means found, with a new reference, and 0 means absent.
        const int has = PyDict_GetItemRef(table.get(), code, &found);
        if (has < 0) return {};
        return has ? steal(found) : fallback;
    }
    // Any other mapping goes through its own get, fetched as an attribute and called with the code
    // and PalvinError, the same order as the Python expression.
    Ref get = attribute(table.get(), nm::get);
    if (!get) return {};
    Ref fallback = a.global(nm::PalvinError);
    if (!fallback) return {};
    PyObject* args[] = {code, fallback.get()};
    return steal(PyObject_Vectorcall(get.get(), args, 2, nullptr));
}

// `exc_class(message, extra_data=..., **kwargs)`, extra_data first.
Ref make_exception(PyObject* exc_class, PyObject* message, const RaiseArgs& a) {
    PyObject* extra_data = a.get<"extra_data">();
    PyObject* args[] = {nullptr, message, extra_data};  // args[0]: room for the callee's `self`
    if (a.kwargs() == nullptr) {
        // With no extra keywords, the message goes positionally and extra_data as the one keyword
        // named in extra_data_only. extra_data is passed even when it is None. The offset flag
        // lets the callee use args[0].
        return steal(PyObject_Vectorcall(exc_class, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, extra_data_only));
    }
    // With extra keywords, a dict is built so that extra_data comes first and the caller's
    // keywords follow in their order.
    Ref keywords = steal(PyDict_New());
    if (!keywords) return {};
    if (PyDict_SetItem(keywords.get(), nm::extra_data, extra_data) < 0) return {};
    if (PyDict_Update(keywords.get(), a.kwargs()) < 0) return {};
    return steal(PyObject_VectorcallDict(exc_class, args + 1, 1, keywords.get()));
}

// `raise obj`: an instance is raised as it is, a class is called first;
// the exception being handled, if any, becomes the context.
void raise_object(PyObject* obj) {
    Ref instance = borrow(obj);
    // A class coming back from the mapped callable, for example a factory function registered in
    // the table, is called with no arguments, as `raise` would call it.
    if (PyExceptionClass_Check(obj)) {
        instance = steal(PyObject_CallNoArgs(obj));
        if (!instance) return;
        // This is the same check and message the interpreter's raise gives when calling a class
        // returns something that is not an exception.
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", obj,
                         Py_TYPE(instance.get()));
            return;
        }
    } else if (!PyExceptionInstance_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
        return;
    }
    // The instance's exact type is used, so the instance itself is the raised value; the pending
    // error is the function's only outcome.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
}

Ref raise_for_error(RaiseArgs a) {
    // Only None selects the default text. An empty string is kept as the message, unlike
    // ServiceResult's constructor, which replaces it.
    Ref message = borrow(a.get<"error_msg">());
    if (message.get() == Py_None) {
        // get_error_message is read from this module's globals at call time, so rebinding
        // palvin.handler.get_error_message changes the default text; its result must pass the str
        // check before use.
        Ref lookup_message = a.global(nm::get_error_message);
        if (!lookup_message) return {};
        message = check_result(steal(PyObject_CallOneArg(lookup_message.get(), a.get<"error_code">())), Returns::str);
        if (!message) return {};
    }
    // The message comes first, then the class, so a failure getting the default message stops
    // before the table is read.
    Ref exc_class = choose_class(a);
    if (!exc_class) return {};
    Ref raised = make_exception(exc_class.get(), message.get(), a);
    if (!raised) return {};
    // Every path ends with an error set and an empty result: either a failure from a step above or
    // the raised exception. The function never returns normally.
    raise_object(raised.get());
    return {};
}

// ---- registration ------------------------------------------------------------------

constexpr Param register_params[] = {
    {"error_code", "ErrorCode"},
    {"exc_class", "Type[PalvinError]"},
};

Ref register_error_code(Args<register_params> a) {
    // The current binding of `_ERROR_CODE_MAP` is written by item assignment, so any mapping bound
    // there works, not only a dict.
    Ref table = a.global(nm::ERROR_CODE_MAP);
    if (!table) return {};
    // An existing key is replaced, so registering a built-in member again overrides the class its
    // row gave it. choose_class reads the table on each call, so the next raise_for_error sees the
    // change.
    if (PyObject_SetItem(table.get(), a.get<"error_code">(), a.get<"exc_class">()) < 0) return {};
    return borrow(Py_None);
}

// ---- declarations -----------------------------------------------------------------

const DocLine raise_doc[] = {
    {0, ""},
    {4, "根据错误码抛出对应的异常。"},
    {0, ""},
    {4, "Args:"},
    {8, "error_code: 错误码，支持 ErrorCode 和 CustomErrorCode"},
    {8, "error_msg: 错误描述，为 None 时使用默认描述"},
    {8, "extra_data: 额外上下文数据"},
    {8, "**kwargs: 其他关键字参数"},
    {0, ""},
    {4, "Raises:"},
    {8, "PalvinError: 对应错误码的异常"},
    {4, ""},
};
const DocLine register_doc[] = {
    {0, ""},
    {4, "注册自定义的错误码到异常类的映射。"},
    {0, ""},
    {4, "Args:"},
    {8, "error_code: 错误码"},
    {8, "exc_class: 对应的异常类"},
    {4, ""},
};

// `kwargs` collects extra keywords, which make_exception forwards to the exception class. No
// return check is set, as the body never returns normally.
const FunctionDef raise_def{
    .name = "raise_for_error",
    .qualname = "raise_for_error",
    .doc = raise_doc,
    .body = body<raise_for_error>,
    .varkw = "kwargs",
    .varkw_annotation = "Any",
    .return_annotation = "None",
};
// No return check is set: the body returns None once the assignment succeeds.
const FunctionDef register_def{
    .name = "register_error_code",
    .qualname = "register_error_code",
    .doc = register_doc,
    .body = body<register_error_code>,
    .return_annotation = "None",
};

// ---- load-time statements ---------------------------------------------------------

Ref make_error_code_map() {
    // Presized to the row count. A member named in two rows keeps the later row's class.
    Ref table = steal(_PyDict_NewPresized(std::size(map_rows)));
    if (!table) return {};
    for (const Row& row : map_rows) {
        // ErrorCode is looked up for every row through the binding import_bind made. A failed
        // lookup, or a member it lacks, stops the load.
        Ref error_code = lookup(nm::ErrorCode);
        if (!error_code) return {};
        // Keys are the ErrorCode members. Because they are IntEnum members, they hash and compare
        // like their ints, so choose_class finds the same entry for a plain int of that value.
        Ref member = steal(PyObject_GetAttr(error_code.get(), row.member));
        if (!member) return {};
        Ref exception = lookup(row.exception);
        if (!exception || PyDict_SetItem(table.get(), member.get(), exception.get()) < 0) return {};
    }
    return table;
}

// Order matters: ErrorCode and every exception class must be bound before make_error_code_map
// reads them. The && chain stops at the first failing step.
bool statements() {
    return import_bind(from_typing, nm::Any, nm::Dict, nm::Optional, nm::Type, nm::Union)  //
           && import_bind(from_codes, nm::get_error_message)                               //
           && import_bind(from_codes, nm::ErrorCode)                                       //
           && import_bind(from_registry, nm::CustomErrorCode)                              //
           && import_bind(from_exceptions, nm::AuthenticationError, nm::ContentPolicyViolationError,
                          nm::PalvinError, nm::ImageBanError, nm::ImageGenerateFailError, nm::InvalidImageError,
                          nm::InvalidParamsError, nm::NoImageResultError, nm::PromptBanError,
                          nm::QuotaExceededError, nm::RateLimitError, nm::ServiceBusyError, nm::ServiceError,
                          nm::ServiceTimeoutError)                        //
           && bind(nm::ERROR_CODE_MAP, make_error_code_map())             //
           && bind(nm::raise_for_error, make_function(raise_def))         //
           && bind(nm::register_error_code, make_function(register_def));
}

// Every FunctionDef this module makes. builtins is left empty, as nothing here wraps with a
// builtin.
const std::span<const FunctionDef> functions[] = {one(raise_def), one(register_def)};
const ModuleDef module{
    .name = "handler",
    .dotted = "palvin.handler",
    .source = "palvin/handler",
    .builtins = {},
    .functions = functions,
    .statements = statements,
};

}  // namespace
}  // namespace palvin::handler

// The entry point the interpreter calls when importing palvin.handler.
PyMODINIT_FUNC PyInit_handler() { return palvin::init_module(palvin::handler::module); }
