"""The catalogue: ErrorCode, ERROR_CODE_MESSAGES and the message of any code."""

import abc
import enum
import sys
import typing

import pytest

import palvin.codes as codes
import palvin.registry as registry
from palvin.codes import ERROR_CODE_MESSAGES, ErrorCode, get_error_message
from palvin.registry import CustomErrorCode

from testsupport import palvin_entries

CATALOGUE = [
    ("SUCCESS", 0, "成功"),
    ("UNKNOWN_ERROR", 1000, "未知错误"),
    ("SERVICE_ERROR", 1001, "服务错误"),
    ("AUTHENTICATION_ERROR", 1002, "认证失败,API Key 无效或过期"),
    ("RATE_LIMIT", 1003, "请求频率超限，请稍后重试"),
    ("QUOTA_EXCEEDED", 1004, "配额/余额不足"),
    ("SERVICE_TIMEOUT", 1005, "服务超时，请稍后重试"),
    ("SERVICE_BUSY", 1006, "服务繁忙，请稍后再试！"),
    ("INVALID_PARAMS", 2001, "请求参数无效"),
    ("PROMPT_BANNED", 3001, "提示词包含违禁内容"),
    ("IMAGE_BANNED", 3002, "图片包含违禁内容"),
    ("CONTENT_POLICY_VIOLATION", 3003, "您的请求包含违反平台政策的内容,请调整图像或提示词后重试"),
    ("INVALID_IMAGE", 4001, "图片无效或损坏"),
    ("IMAGE_GENERATE_FAIL", 4002, "图片生成失败，请稍后重试"),
    ("NO_IMAGE_RESULT", 4003, "模型未返回图片结果,请调整图像或提示词后重试"),
]


def test_members_values_and_messages_in_order():
    assert [(m.name, m.value, ERROR_CODE_MESSAGES[m]) for m in ErrorCode] == CATALOGUE
    assert len(ErrorCode) == 15


@pytest.mark.parametrize("name, value, message", CATALOGUE)
def test_member_properties(name, value, message):
    member = ErrorCode[name]
    assert member == value and hash(member) == hash(value) and isinstance(member, int)
    assert ErrorCode(value) is member
    assert type(member.code) is int and member.code == value
    assert member.msg == message
    assert str(member) == format(member, "") == str(value)


def test_enumeration_class():
    assert type(ErrorCode) is type(enum.IntEnum)
    assert ErrorCode.__bases__ == (enum.IntEnum,)
    assert (ErrorCode.__module__, ErrorCode.__name__, ErrorCode.__qualname__) == (
        "palvin.codes", "ErrorCode", "ErrorCode")
    assert ErrorCode.__doc__ == (
        "\n    palvin 错误码枚举。\n\n    错误码规则：\n"
        "        - 1xxx: 通用/服务相关错误\n        - 2xxx: 参数相关错误\n"
        "        - 3xxx: 内容安全相关错误\n        - 4xxx: 图片相关错误\n    "
    )
    assert [k for k in vars(ErrorCode) if k in ("code", "msg")] == ["code", "msg"]
    for prop, doc in ((ErrorCode.code, "错误码数值。"), (ErrorCode.msg, "错误码描述。")):
        assert type(prop) is property and prop.fset is None and prop.fdel is None
        assert prop.__doc__ == doc
    assert ErrorCode.code.fget.__annotations__ == {"return": "int"}
    assert ErrorCode.msg.fget.__annotations__ == {"return": "str"}
    with pytest.raises(ValueError):
        ErrorCode(2002)
    with pytest.raises(AttributeError):
        ErrorCode.RATE_LIMIT.code = 1
    with pytest.raises(AttributeError):
        ErrorCode.RATE_LIMIT.msg = "x"


def test_message_table():
    assert type(ERROR_CODE_MESSAGES) is dict
    assert all(type(key) is ErrorCode for key in ERROR_CODE_MESSAGES)
    assert list(ERROR_CODE_MESSAGES) == list(ErrorCode)
    assert ERROR_CODE_MESSAGES.get(1003) == ERROR_CODE_MESSAGES.get(1003.0) == "请求频率超限，请稍后重试"
    assert ERROR_CODE_MESSAGES.get("1003") is None


def test_typing_names_are_bound_and_custom_code_is_not():
    assert codes.Dict is typing.Dict and codes.Union is typing.Union and codes.IntEnum is enum.IntEnum
    assert not hasattr(codes, "CustomErrorCode")


def test_get_error_message_attributes():
    assert get_error_message.__doc__ == "根据错误码获取对应的错误描述"
    assert len(get_error_message.__annotations__["code"]) == 35
    assert get_error_message.__code__.co_varnames == ("code", "CustomErrorCode")  # imported into a local


class Shown:
    def __format__(self, spec):
        return f"<shown{spec}>"


@pytest.mark.parametrize(
    "code, message",
    [
        (ErrorCode.QUOTA_EXCEEDED, "配额/余额不足"),
        (1004, "配额/余额不足"),
        (False, "成功"),
        (True, "未知错误码: True"),
        (9999, "未知错误码: 9999"),
        (-1, "未知错误码: -1"),
        (1003.0, "请求频率超限，请稍后重试"),
        (2.5, "未知错误码: 2.5"),
        ("1004", "未知错误码: 1004"),
        ("", "未知错误码: "),
        (None, "未知错误码: None"),
        (Shown(), "未知错误码: <shown>"),
        (CustomErrorCode("MY_ERROR", "自定义错误"), "自定义错误"),
        (CustomErrorCode("MY_ERROR"), None),
    ],
)
def test_get_error_message(code, message):
    assert get_error_message(code) == message
    assert get_error_message(code=code) == message


def test_custom_codes_are_recognised_by_isinstance(monkeypatch):
    class Virtual:
        msg = "虚拟"

    class AnyCode(abc.ABC):
        pass

    AnyCode.register(Virtual)
    monkeypatch.setattr(registry, "CustomErrorCode", AnyCode)
    assert get_error_message(Virtual()) == "虚拟"

    class Refusing(type):
        def __instancecheck__(cls, obj):
            raise RuntimeError("instance check")

    monkeypatch.setattr(registry, "CustomErrorCode", Refusing("Refused", (), {}))
    with pytest.raises(RuntimeError, match="instance check"):
        get_error_message(ErrorCode.SUCCESS)


def test_custom_message_must_be_str():
    class Odd(CustomErrorCode):
        msg = property(lambda self: 5)

    with pytest.raises(TypeError, match="^Expected str, got int$") as caught:
        get_error_message(Odd("X"))
    assert palvin_entries(caught.value) == ["palvin.codes.get_error_message"]


def test_fallback_is_built_before_the_lookup():
    class Unhashable:
        __hash__ = None

        def __format__(self, spec):
            raise LookupError("formatted first")

    with pytest.raises(LookupError, match="formatted first"):
        get_error_message(Unhashable())
    with pytest.raises(LookupError, match="formatted first"):
        ErrorCode.msg.fget(Unhashable())
    for lookup in (get_error_message, ErrorCode.msg.fget):
        with pytest.raises(TypeError, match="unhashable type: 'list'"):
            lookup([1])


def test_changes_to_the_table_take_effect_at_once(messages):
    del messages[ErrorCode.SERVICE_BUSY]
    assert ErrorCode.SERVICE_BUSY.msg == get_error_message(ErrorCode.SERVICE_BUSY) == "未知错误码: 1006"
    messages[ErrorCode.RATE_LIMIT] = None
    assert ErrorCode.RATE_LIMIT.msg is None and get_error_message(1003) is None

    class Text(str):
        pass

    messages[ErrorCode.RATE_LIMIT] = Text("子类")
    for read in (lambda: ErrorCode.RATE_LIMIT.msg, lambda: get_error_message(ErrorCode.RATE_LIMIT)):
        with pytest.raises(TypeError, match="^Expected str, got Text$"):
            read()


def test_any_mapping_with_get_serves_as_the_table(messages):
    seen = []

    class Table:
        def get(self, key, default):
            seen.append((key, default))
            return "映射"

    codes.ERROR_CODE_MESSAGES = Table()
    assert get_error_message(ErrorCode.SUCCESS) == "映射"
    assert ErrorCode.UNKNOWN_ERROR.msg == "映射"
    assert seen == [(ErrorCode.SUCCESS, "未知错误码: 0"), (ErrorCode.UNKNOWN_ERROR, "未知错误码: 1000")]
    codes.ERROR_CODE_MESSAGES = object()
    with pytest.raises(AttributeError):
        get_error_message(0)


def test_msg_getter_accepts_any_object():
    assert ErrorCode.msg.fget(5) == "未知错误码: 5"
    assert ErrorCode.msg.fget(1002) == "认证失败,API Key 无效或过期"


def test_registry_missing(monkeypatch):
    monkeypatch.setitem(sys.modules, "palvin.registry", None)
    with pytest.raises(ImportError) as caught:
        get_error_message(ErrorCode.SUCCESS)
    assert palvin_entries(caught.value) == ["palvin.codes.get_error_message"]
    assert ErrorCode.SUCCESS.msg == "成功"


def test_registry_without_the_class(monkeypatch):
    monkeypatch.delattr(registry, "CustomErrorCode")
    with pytest.raises(ImportError, match=r"^cannot import name CustomErrorCode$"):
        get_error_message(ErrorCode.SUCCESS)
    # A submodule of that name in the module table serves as the name.
    monkeypatch.setitem(sys.modules, "palvin.registry.CustomErrorCode", CustomErrorCode)
    assert get_error_message(CustomErrorCode("A", "子模块")) == "子模块"


def test_the_registry_class_is_read_on_every_call(monkeypatch):
    class Other:
        msg = "另一个"

    monkeypatch.setattr(registry, "CustomErrorCode", Other)
    assert get_error_message(Other()) == "另一个"
    assert get_error_message(CustomErrorCode("A", "x")).startswith("未知错误码: ")


@pytest.mark.parametrize("attribute", ["__format__", "__str__"])
def test_a_members_rendering_replaced_at_run_time_is_used_at_once(messages, attribute):
    # The fallback is built on every call; replacing how members render must
    # show, found in the table or not.
    calls = []

    def render(self, *spec):
        calls.append(int(self))
        return f"<{int(self)}>"

    assert get_error_message(ErrorCode.RATE_LIMIT) == "请求频率超限，请稍后重试"  # the usual rendering first
    setattr(ErrorCode, attribute, render)
    try:
        assert get_error_message(ErrorCode.RATE_LIMIT) == "请求频率超限，请稍后重试"
        assert ErrorCode.QUOTA_EXCEEDED.msg == "配额/余额不足"
        del messages[ErrorCode.SERVICE_BUSY]
        assert get_error_message(ErrorCode.SERVICE_BUSY) == "未知错误码: <1006>"
    finally:
        setattr(ErrorCode, attribute, getattr(int, "__format__" if attribute == "__format__" else "__repr__"))
    assert calls == [1003, 1004, 1006]
    assert get_error_message(ErrorCode.SERVICE_BUSY) == "未知错误码: 1006"
    assert len(calls) == 3


class Rendered(int):
    """An int whose class the lookup changes: armed, its hash (or a table key's
    comparison) replaces how the class renders, then restores it."""

    armed = False
    __str__ = int.__repr__  # as an int enumeration renders: the text of the number

    def __hash__(self):
        if Rendered.armed:
            Rendered.__str__ = lambda self: "改过"
        return int.__hash__(self)


class ComparesAndRenders:
    """A table key that collides with Rendered(9999) and, when compared,
    replaces how Rendered formats."""

    def __hash__(self):
        return hash(9999)

    def __eq__(self, other):
        if Rendered.armed:
            Rendered.__format__ = lambda self, spec: "改过"
        return NotImplemented


class SlowTable(dict):
    """A table palvin looks up through its `get`: the path that renders first."""


@pytest.mark.parametrize("through", ["hash", "key-eq"])
@pytest.mark.parametrize("lookup", [get_error_message, ErrorCode.msg.fget], ids=["function", "msg-getter"])
def test_the_fallback_is_the_text_rendered_before_the_lookup(messages, through, lookup):
    # The text of a code the table lacks is rendered before the lookup runs
    # anything; what the lookup runs cannot change it, however warm the path.
    if through == "key-eq":
        messages[ComparesAndRenders()] = "不是它"
    def disarm():
        Rendered.armed = False
        Rendered.__str__ = int.__repr__
        if "__format__" in vars(Rendered):
            del Rendered.__format__

    code = Rendered(9999)
    outcomes = []
    try:
        for _ in range(3000):
            assert lookup(code) == "未知错误码: 9999"
        for table in (messages, SlowTable(messages)):
            codes.ERROR_CODE_MESSAGES = table
            Rendered.armed = True
            outcomes.append(lookup(code))
            assert format(code, "") == "改过"  # the lookup did change the rendering
            disarm()
    finally:
        disarm()
    assert outcomes == ["未知错误码: 9999", "未知错误码: 9999"]


def test_a_rendering_refused_once_is_seen_again_when_the_class_changes(messages):
    # A class whose rendering is its own is remembered as such; putting the
    # int's rendering back, and replacing it again, are each seen at once.
    class Code(int):
        __str__ = int.__repr__

    def own(self):
        return "自己的"

    code = Code(9999)
    for rendering, text in [(own, "自己的"), (int.__repr__, "9999"), (own, "自己的"), (int.__repr__, "9999")]:
        Code.__str__ = rendering
        for _ in range(1000):
            assert get_error_message(code) == f"未知错误码: {text}"


class Huge(enum.IntEnum):
    BEYOND = 10**5000  # more digits than the interpreter converts to text by default


@pytest.mark.parametrize("code", [10**5000, Huge.BEYOND], ids=["int", "int-enum-member"])
def test_a_code_that_cannot_be_rendered_fails_even_when_the_table_has_it(messages, code):
    # Rendering the fallback comes before the lookup; for an integer longer
    # than the conversion limit it raises, so a table entry must not hide that.
    messages[code] = "在表里"
    for lookup in (get_error_message, ErrorCode.msg.fget):
        with pytest.raises(ValueError, match="Exceeds the limit"):
            lookup(code)


@pytest.fixture
def enum_value_property():
    """The enumeration machinery's `value` property, put back as it was."""
    prop = vars(enum.Enum)["value"]
    saved = prop.fget, prop.fget.__code__, type(prop).__get__.__code__
    yield prop
    prop.fget = saved[0]
    prop.fget.__code__, type(prop).__get__.__code__ = saved[1], saved[2]


def test_member_value_follows_the_enumeration_machinery(enum_value_property):
    # `code` reads `value`; each way of changing what `value` runs is seen at
    # the next read, after reads that went the usual way.
    prop = enum_value_property
    assert ErrorCode.RATE_LIMIT.code == 1003 and ErrorCode.RATE_LIMIT.code == 1003
    prop.fget = lambda self: 7
    assert ErrorCode.RATE_LIMIT.code == 7
    prop.fget = prop.fget.__class__((lambda self: self._value_).__code__, {})
    assert ErrorCode.RATE_LIMIT.code == 1003
    prop.fget.__code__ = (lambda self: 8).__code__
    assert ErrorCode.RATE_LIMIT.code == 8
    prop.fget.__code__ = (lambda self: self._value_).__code__
    assert ErrorCode.RATE_LIMIT.code == 1003
    type(prop).__get__.__code__ = (lambda self, instance, ownerclass=None: 9).__code__
    assert ErrorCode.RATE_LIMIT.code == 9


def test_member_value_follows_classes_that_define_their_own(monkeypatch):
    class Plain(enum.IntEnum):
        ONE = 1

    class Own(enum.IntEnum):
        ONE = 1

        @property
        def value(self):
            return 11

    assert ErrorCode.code.fget(Plain.ONE) == 1
    assert ErrorCode.code.fget(Own.ONE) == 11
    monkeypatch.setattr(Plain, "value", property(lambda self: 12), raising=False)
    assert ErrorCode.code.fget(Plain.ONE) == 12
