// palvin.codes: the catalogue of built-in error codes, their default
// messages, and the message of any code, built-in or custom.
#include "builtin_codes.hpp"
#include "frame.hpp"

namespace palvin::codes {
namespace {

namespace nm {
Name IntEnum{"IntEnum"}, Dict{"Dict"}, Union{"Union"};
Name ErrorCode{"ErrorCode"}, ERROR_CODE_MESSAGES{"ERROR_CODE_MESSAGES"}, get_error_message{"get_error_message"};
Name CustomErrorCode{"CustomErrorCode"};
Name code{"code"}, msg{"msg"}, get{"get"};
Name format{"__format__"}, str{"__str__"}, repr{"__repr__"};
Name enum_{"enum"}, typing{"typing"}, registry{"registry"}, palvin_registry{"palvin.registry"};
}  // namespace nm

const Source from_enum{nm::enum_, nm::enum_, 0};
const Source from_typing{nm::typing, nm::typing, 0};
const Source from_registry{nm::registry, nm::palvin_registry, 1};

// ---- the catalogue ------------------------------------------------------------

// The members and their default messages come from the rows every built-in
// code is declared in (palvin/_rows.py), through the header the build
// generates from them.
struct Member {
    Name name;
    long value;
    Text message;
};
auto& members = builtin_codes::members<Member>;

const DocLine error_code_doc[] = {
    {0, ""},
    {4, "palvin 错误码枚举。"},
    {0, ""},
    {4, "错误码规则："},
    {8, "- 1xxx: 通用/服务相关错误"},
    {8, "- 2xxx: 参数相关错误"},
    {8, "- 3xxx: 内容安全相关错误"},
    {8, "- 4xxx: 图片相关错误"},
    {4, ""},
};

// ---- messages -----------------------------------------------------------------

Text unknown_prefix{"未知错误码: "};

// "未知错误码: " followed by the code as format(code, "") renders it. An exact
// str, int or float renders as itself or its repr, so no call is needed.
Ref fallback_message(PyObject* code) {
    Ref text;
    if (PyUnicode_CheckExact(code)) {
        text = borrow(code);
    } else if (PyLong_CheckExact(code) || PyFloat_CheckExact(code)) {
        text = steal(PyObject_Repr(code));
    } else {
        text = steal(PyObject_Format(code, nullptr));
    }
    if (!text) return {};
    return steal(PyUnicode_Concat(unknown_prefix, text.get()));
}

// The fallback message of a code that renders without effects (see below),
// rendered as it was when that was checked: the table lookup in between may
// run code (the code's __hash__, a key's __eq__) that changes how the code's
// class renders, and the text must be the one a rendering before the lookup
// would have made. An int's own repr is what format() and str() resolved to.
Ref pure_fallback_message(PyObject* code) {
    Ref text = PyUnicode_CheckExact(code) ? borrow(code)
               : PyFloat_CheckExact(code) ? steal(PyFloat_Type.tp_repr(code))
                                          : steal(PyLong_Type.tp_repr(code));
    if (!text) return {};
    return steal(PyUnicode_Concat(unknown_prefix, text.get()));
}

// Whether making the fallback message for `code` can have no effect but its
// text, so that it may be made only when the table lacks the code. That
// holds when rendering runs no code of the caller's and cannot fail but for
// memory:
// - an exact str (used as it is) or float (its repr);
// - an int, exact or a member of an int enumeration, that fits in one
//   machine digit: a longer one may exceed the interpreter's limit on
//   digits for integer-to-text conversion, and then rendering raises;
// - for an int subclass, only while format() and str() of it resolve to
//   int.__format__ (which, with an empty format, is str()) and int.__repr__.
//   A guard checks that once per version of the class (see the frame), so
//   replacing __format__ or __str__ is seen.
bool resolves_to_int(PyTypeObject* type, PyObject* name, PyObject* int_name) {
    PyObject* found = _PyType_Lookup(type, name);
    return found != nullptr && found == _PyType_Lookup(&PyLong_Type, int_name);
}

bool renders_as_int(PyTypeObject* type) {
    return resolves_to_int(type, nm::format, nm::format) && resolves_to_int(type, nm::str, nm::repr);
}
Guard int_rendering{renders_as_int};

bool renders_without_effects(PyObject* code) {
    if (PyUnicode_CheckExact(code) || PyFloat_CheckExact(code)) return true;
    if (!PyLong_Check(code) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(code))) return false;
    return PyLong_CheckExact(code) || int_rendering.holds(Py_TYPE(code));
}

// The default-message table's entry for `code`, else the fallback message:
// `ERROR_CODE_MESSAGES.get(code, fallback)`, the table read through its
// module-level name on every call, so changes to it (or a new table bound to
// the name) take effect at once.
template <class A>
Ref table_message(const A& a, PyObject* code) {
    Ref table = a.global(nm::ERROR_CODE_MESSAGES);
    if (!table) return {};
    // An exact dict's `get` cannot be replaced and looks the key up as this
    // does, so the lookup is done directly; a fallback that is nothing but
    // text is made only when it is needed.
    if (PyDict_CheckExact(table.get())) {
        const bool pure = renders_without_effects(code);
        Ref fallback;
        if (!pure) {
            fallback = fallback_message(code);
            if (!fallback) return {};
        }
        PyObject* found = nullptr;
        const int has = PyDict_GetItemRef(table.get(), code, &found);
        if (has != 0) return steal(found);
        return pure ? pure_fallback_message(code) : fallback;
    }
    Ref get = attribute(table.get(), nm::get);
    if (!get) return {};
    Ref fallback = fallback_message(code);
    if (!fallback) return {};
    PyObject* args[] = {code, fallback.get()};
    return steal(PyObject_Vectorcall(get.get(), args, 2, nullptr));
}

// ---- functions ------------------------------------------------------------------

constexpr Param self_param[] = {{"self"}};
constexpr Param code_param[] = {{"code", "'Union[ErrorCode, CustomErrorCode]'"}};

Ref member_value(Args<self_param> a) { return enum_value::read(a.get<"self">()); }

Ref code_message(Args<self_param> a) { return table_message(a, a.get<"self">()); }

Ref get_error_message(Args<code_param> a) {
    PyObject* code = a.get<"code">();
    // Imported on every call, so that the catalogue loads without the
    // companion module and always sees the class the registry has now.
    Ref custom = import_name(a.globals(), from_registry, nm::CustomErrorCode);
    if (!custom) return {};
    const int is_custom = PyObject_IsInstance(code, custom.get());
    if (is_custom < 0) return {};
    if (is_custom) return attribute(code, nm::msg);
    return table_message(a, code);
}

const DocLine code_doc[] = {{0, "错误码数值。"}};
const DocLine msg_doc[] = {{0, "错误码描述。"}};
const DocLine get_error_message_doc[] = {{0, "根据错误码获取对应的错误描述"}};

const FunctionDef code_def{
    .name = "code",
    .qualname = "ErrorCode.code",
    .doc = code_doc,
    .body = body<member_value>,
    .return_annotation = "int",
    .check = Returns::int_,
};
const FunctionDef msg_def{
    .name = "msg",
    .qualname = "ErrorCode.msg",
    .doc = msg_doc,
    .body = body<code_message>,
    .return_annotation = "str",
    .check = Returns::str,
};
const char* const get_error_message_locals[] = {"CustomErrorCode"};
const FunctionDef get_error_message_def{
    .name = "get_error_message",
    .qualname = "get_error_message",
    .doc = get_error_message_doc,
    .body = body<get_error_message>,
    .return_annotation = "str",
    .check = Returns::str,
    .locals = get_error_message_locals,
};

// ---- load-time statements ---------------------------------------------------------

Builtin property{"property"};

// class ErrorCode(IntEnum): the members, then the properties `code` and `msg`.
Ref make_error_code() {
    Ref int_enum = lookup(nm::IntEnum);
    if (!int_enum) return {};
    Ref bases = steal(PyTuple_Pack(1, int_enum.get()));
    if (!bases) return {};
    ClassBuilder cls;
    if (!cls.begin(nm::ErrorCode, bases.get(), error_code_doc)) return {};
    for (const Member& m : members) {
        if (!cls.store(m.name, steal(PyLong_FromLong(m.value)))) return {};
    }
    if (!cls.store(nm::code, wrap(property.get(), code_def))) return {};
    if (!cls.store(nm::msg, wrap(property.get(), msg_def))) return {};
    Ref error_code = cls.finish();
    if (!error_code || !enum_value::watch(error_code.get())) return {};
    return error_code;
}

// The default messages, keyed by the members themselves, in member order.
Ref make_messages() {
    Ref table = steal(_PyDict_NewPresized(std::size(members)));
    if (!table) return {};
    for (const Member& m : members) {
        Ref error_code = lookup(nm::ErrorCode);
        if (!error_code) return {};
        Ref member = steal(PyObject_GetAttr(error_code.get(), m.name));
        if (!member || PyDict_SetItem(table.get(), member.get(), m.message) < 0) return {};
    }
    return table;
}

bool statements() {
    return import_bind(from_enum, nm::IntEnum)               //
           && import_bind(from_typing, nm::Dict, nm::Union)  //
           && bind(nm::ErrorCode, make_error_code())         //
           && bind(nm::ERROR_CODE_MESSAGES, make_messages())  //
           && bind(nm::get_error_message, make_function(get_error_message_def));
}

Builtin* const builtins[] = {&property};
const std::span<const FunctionDef> functions[] = {one(code_def), one(msg_def), one(get_error_message_def)};
const ModuleDef module{
    .name = "codes",
    .dotted = "palvin.codes",
    .source = "palvin/codes",
    .builtins = builtins,
    .functions = functions,
    .statements = statements,
};

}  // namespace
}  // namespace palvin::codes

PyMODINIT_FUNC PyInit_codes() { return palvin::init_module(palvin::codes::module); }
