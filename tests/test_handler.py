"""palvin.handler: the code-to-exception map, registration and raising by code."""

import typing

import pytest

import palvin.codes as codes
import palvin.exceptions as exceptions
import palvin.handler as handler
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, RateLimitError
from palvin.handler import raise_for_error, register_error_code
from palvin.registry import CustomErrorCode

from testsupport import palvin_entries

MAP_ROWS = [
    ("SERVICE_ERROR", "ServiceError"),
    ("AUTHENTICATION_ERROR", "AuthenticationError"),
    ("RATE_LIMIT", "RateLimitError"),
    ("QUOTA_EXCEEDED", "QuotaExceededError"),
    ("SERVICE_TIMEOUT", "ServiceTimeoutError"),
    ("SERVICE_BUSY", "ServiceBusyError"),
    ("INVALID_PARAMS", "InvalidParamsError"),
    ("PROMPT_BANNED", "PromptBanError"),
    ("IMAGE_BANNED", "ImageBanError"),
    ("CONTENT_POLICY_VIOLATION", "ContentPolicyViolationError"),
    ("INVALID_IMAGE", "InvalidImageError"),
    ("IMAGE_GENERATE_FAIL", "ImageGenerateFailError"),
    ("NO_IMAGE_RESULT", "NoImageResultError"),
]


@pytest.fixture
def table(keep_table):
    """The code-to-exception map, restored to its loaded contents afterwards."""
    return keep_table(handler, "_ERROR_CODE_MAP")


class Recorder(Exception):
    """An exception class that records how it was constructed."""

    calls = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args)
        Recorder.calls.append((args, list(kwargs.items())))


# ---- loading -----------------------------------------------------------------------


def test_namespace_is_bound_in_statement_order():
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"}
    own = [name for name in vars(handler) if name not in standard]
    assert own == [
        "Any", "Dict", "Optional", "Type", "Union", "get_error_message", "ErrorCode", "CustomErrorCode",
        "AuthenticationError", "ContentPolicyViolationError", "PalvinError", "ImageBanError",
        "ImageGenerateFailError", "InvalidImageError", "InvalidParamsError", "NoImageResultError",
        "PromptBanError", "QuotaExceededError", "RateLimitError", "ServiceBusyError", "ServiceError",
        "ServiceTimeoutError", "_ERROR_CODE_MAP", "raise_for_error", "register_error_code", "__test__",
    ]
    assert handler.__doc__ is None and handler.__test__ == {} and not hasattr(handler, "__all__")
    assert handler.ErrorCode is codes.ErrorCode and handler.PalvinError is exceptions.PalvinError
    assert handler.Type is typing.Type and handler.CustomErrorCode is CustomErrorCode


def test_map_after_loading():
    table = handler._ERROR_CODE_MAP
    assert type(table) is dict
    assert [(key.name, value.__name__) for key, value in table.items()] == MAP_ROWS
    assert all(type(key) is ErrorCode for key in table)
    for member, class_name in MAP_ROWS:
        assert table[ErrorCode[member]] is getattr(exceptions, class_name)
    assert table[1003] is RateLimitError
    assert ErrorCode.SUCCESS not in table and ErrorCode.UNKNOWN_ERROR not in table


@pytest.mark.parametrize(
    "setup, message",
    [
        ("sys.modules['palvin.exceptions'] = None", "import of palvin.exceptions halted; None in sys.modules"),
        ("import palvin.exceptions; del palvin.exceptions.ServiceError", "cannot import name ServiceError"),
        ("import palvin.registry; del palvin.registry.CustomErrorCode", "cannot import name CustomErrorCode"),
    ],
)
def test_load_fails_cleanly(run_python, setup, message):
    proc = run_python(f"""
        import sys, traceback
        {setup}
        try:
            import palvin.handler
        except ImportError as e:
            print(e)
            print([f.name for f in traceback.extract_tb(e.__traceback__) if f.filename == "palvin/handler"])
        print("palvin.handler" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [message, "['init palvin.handler']", "False"]


def test_function_attributes():
    assert raise_for_error.__annotations__ == {
        "error_code": "Union[ErrorCode, CustomErrorCode]", "error_msg": "Optional[str]",
        "extra_data": "Optional[Dict[str, Any]]", "kwargs": "Any", "return": "None"}
    assert raise_for_error.__defaults__ == (None, None)
    code = raise_for_error.__code__
    assert (code.co_argcount, code.co_varnames, code.co_filename) == (
        3, ("error_code", "error_msg", "extra_data", "kwargs"), "palvin/handler")
    assert code.co_flags & 0x08  # variadic keywords
    assert raise_for_error.__doc__ == (
        "\n    根据错误码抛出对应的异常。\n\n    Args:\n"
        "        error_code: 错误码，支持 ErrorCode 和 CustomErrorCode\n"
        "        error_msg: 错误描述，为 None 时使用默认描述\n        extra_data: 额外上下文数据\n"
        "        **kwargs: 其他关键字参数\n\n    Raises:\n        PalvinError: 对应错误码的异常\n    ")
    assert register_error_code.__annotations__ == {
        "error_code": "ErrorCode", "exc_class": "Type[PalvinError]", "return": "None"}
    assert register_error_code.__defaults__ is None
    assert register_error_code.__doc__ == (
        "\n    注册自定义的错误码到异常类的映射。\n\n    Args:\n        error_code: 错误码\n"
        "        exc_class: 对应的异常类\n    ")
    for function in (raise_for_error, register_error_code):
        assert function.__module__ == "palvin.handler" and function.__globals__ is vars(handler)


# ---- registration --------------------------------------------------------------------


def test_register_replaces_in_place(table):
    keys = list(table)
    assert register_error_code(ErrorCode.RATE_LIMIT, Recorder) is None
    assert table[ErrorCode.RATE_LIMIT] is Recorder and list(table) == keys
    register_error_code(1004, Recorder)  # equal to QUOTA_EXCEEDED: the member stays the key
    assert len(table) == 13 and type(list(table)[3]) is ErrorCode and table[ErrorCode.QUOTA_EXCEEDED] is Recorder


def test_register_appends_new_keys(table):
    custom = CustomErrorCode("MY_ERROR", "自定义错误")
    register_error_code(ErrorCode.SUCCESS, Recorder)
    register_error_code(exc_class=ValueError, error_code=custom)
    register_error_code("text", 42)
    assert list(table)[13:] == [ErrorCode.SUCCESS, custom, "text"]
    assert table[CustomErrorCode("MY_ERROR")] is ValueError


def test_register_errors(table):
    before = dict(table)
    with pytest.raises(TypeError, match="unhashable type: 'list'") as caught:
        register_error_code([1], Recorder)
    assert palvin_entries(caught.value) == ["palvin.handler.register_error_code"]
    for call, message in [
        (lambda: register_error_code(ErrorCode.RATE_LIMIT),
         "register_error_code() takes exactly 2 positional arguments (1 given)"),
        (lambda: register_error_code(1, 2, 3), "register_error_code() takes exactly 2 positional arguments (3 given)"),
        (lambda: register_error_code(1, 2, code=3), "register_error_code() got an unexpected keyword argument 'code'"),
        (lambda: register_error_code(1, 2, error_code=3),
         "register_error_code() got multiple values for keyword argument 'error_code'"),
        (lambda: register_error_code(exc_class=2), "register_error_code() takes exactly 2 positional arguments (0 given)"),
    ]:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message
    assert table == before and list(table) == list(before)


def test_register_and_raise_follow_the_name_at_call_time(table):
    old = handler._ERROR_CODE_MAP
    handler._ERROR_CODE_MAP = {}
    register_error_code(ErrorCode.RATE_LIMIT, Recorder)
    assert handler._ERROR_CODE_MAP == {ErrorCode.RATE_LIMIT: Recorder} and old[ErrorCode.RATE_LIMIT] is RateLimitError
    with pytest.raises(PalvinError):
        raise_for_error(ErrorCode.QUOTA_EXCEEDED)
    del handler._ERROR_CODE_MAP
    for call in (lambda: register_error_code(1, 2), lambda: raise_for_error(1)):
        with pytest.raises(NameError, match="^name '_ERROR_CODE_MAP' is not defined$"):
            call()


# ---- raising ---------------------------------------------------------------------------


@pytest.mark.parametrize("member, class_name", MAP_ROWS + [("SUCCESS", "PalvinError"),
                                                           ("UNKNOWN_ERROR", "PalvinError")])
def test_each_code_raises_its_class_with_its_message(member, class_name):
    with pytest.raises(PalvinError) as caught:
        raise_for_error(ErrorCode[member])
    assert type(caught.value) is getattr(exceptions, class_name)
    assert caught.value.error_msg == ErrorCode[member].msg and caught.value.extra_data is None
    assert palvin_entries(caught.value) == ["palvin.handler.raise_for_error"]


def test_constructor_call_is_message_then_extra_data_then_keywords(table):
    Recorder.calls.clear()
    register_error_code("code", Recorder)
    data = {"k": 1}
    with pytest.raises(Recorder):
        raise_for_error("code", "消息", data, b=1, a=2)
    with pytest.raises(Recorder):
        raise_for_error(b=3, error_code="code", extra_data=None, a=4, error_msg="")
    assert Recorder.calls == [
        (("消息",), [("extra_data", data), ("b", 1), ("a", 2)]),
        (("",), [("extra_data", None), ("b", 3), ("a", 4)]),
    ]
    assert Recorder.calls[0][1][0][1] is data


@pytest.mark.parametrize(
    "code, expected_class, message",
    [
        (1003, RateLimitError, "请求频率超限，请稍后重试"),
        (CustomErrorCode("NEVER_REGISTERED", "自定义"), PalvinError, "自定义"),
        (CustomErrorCode("NO_MESSAGE"), PalvinError, None),
        (9999, PalvinError, "未知错误码: 9999"),
    ],
)
def test_codes_without_a_member_entry(code, expected_class, message):
    with pytest.raises(PalvinError) as caught:
        raise_for_error(code)
    assert type(caught.value) is expected_class and caught.value.error_msg == message


def test_registered_custom_code_raises_through_its_class(table):
    custom = CustomErrorCode("MY_ERROR", "自定义错误")

    class MyError(PalvinError):
        error_code = custom

    register_error_code(custom, MyError)
    with pytest.raises(MyError) as caught:
        raise_for_error(custom, context={"user": "u"})
    assert (caught.value.error_msg, caught.value.context) == ("自定义错误", {"user": "u"})
    # An equal code finds the entry; the message is the one of the code given.
    with pytest.raises(MyError) as caught:
        raise_for_error(CustomErrorCode("MY_ERROR"))
    assert caught.value.error_msg is None


def test_message_lookup_is_skipped_when_a_message_is_given(restore_namespace):
    restore_namespace(handler)
    del handler.get_error_message
    with pytest.raises(RateLimitError) as caught:
        raise_for_error(ErrorCode.RATE_LIMIT, "")
    assert caught.value.error_msg == ""
    with pytest.raises(NameError, match="^name 'get_error_message' is not defined$"):
        raise_for_error(ErrorCode.RATE_LIMIT)
    handler.get_error_message = lambda code: 42
    with pytest.raises(TypeError, match="^Expected str, got int$") as caught:
        raise_for_error(ErrorCode.RATE_LIMIT)
    assert palvin_entries(caught.value) == ["palvin.handler.raise_for_error"]


class Text(str):
    pass


class Mapping(dict):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message, note",
    [
        ((1, Text("m")), {}, "Argument 'error_msg' has incorrect type (expected str, got Text)", True),
        ((1, 5), {}, "Argument 'error_msg' has incorrect type (expected str, got int)", False),
        ((1,), {"extra_data": [1]}, "Argument 'extra_data' has incorrect type (expected dict, got list)", False),
        ((1,), {"extra_data": Mapping()}, "Argument 'extra_data' has incorrect type (expected dict, got Mapping)",
         True),
        ((1, 5, [1]), {}, "Argument 'error_msg' has incorrect type (expected str, got int)", False),
    ],
)
def test_argument_type_checks(restore_namespace, args, kwargs, message, note):
    restore_namespace(handler)
    del handler._ERROR_CODE_MAP, handler.get_error_message  # the checks come before any lookup
    with pytest.raises(TypeError) as caught:
        raise_for_error(*args, **kwargs)
    assert str(caught.value) == message
    assert bool(getattr(caught.value, "__notes__", None)) is note
    assert palvin_entries(caught.value) == []


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "raise_for_error() takes at least 1 positional argument (0 given)"),
        ((1, None, None, 4), {}, "raise_for_error() takes at most 3 positional arguments (4 given)"),
        ((1, "m"), {"error_msg": "x"}, "raise_for_error() got multiple values for keyword argument 'error_msg'"),
        ((), {"extra_data": {}}, "raise_for_error() takes at least 1 positional argument (0 given)"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        raise_for_error(*args, **kwargs)
    assert str(caught.value) == message
    assert palvin_entries(caught.value) == ["palvin.handler.raise_for_error"]


class NotAnException:
    def __init__(self, *args, **kwargs):
        pass


def returns(value):
    return lambda *args, **kwargs: value


@pytest.mark.parametrize(
    "registered, raised, message",
    [
        (returns(42), TypeError, "raise: exception class must be a subclass of BaseException"),
        (NotAnException, TypeError, "raise: exception class must be a subclass of BaseException"),
        (returns(KeyError), KeyError, None),
        (returns(returns(1)), TypeError, "raise: exception class must be a subclass of BaseException"),
        (returns(KeyboardInterrupt("stop")), KeyboardInterrupt, "stop"),
    ],
)
def test_raise_rules(table, registered, raised, message):
    register_error_code("code", registered)
    with pytest.raises(raised) as caught:
        raise_for_error("code")
    if message is not None:
        assert str(caught.value) == message
    assert palvin_entries(caught.value) == ["palvin.handler.raise_for_error"]


def test_class_returning_no_exception_from_its_call(table):
    class Odd(Exception):
        def __new__(cls, *args, **kwargs):
            return 7

    register_error_code("code", returns(Odd))
    with pytest.raises(TypeError, match=r"^calling <class '.*Odd'> should have returned an instance of "
                                        r"BaseException, not <class 'int'>$"):
        raise_for_error("code")


def test_constructor_errors_propagate(table):
    with pytest.raises(TypeError, match="unexpected keyword argument 'args'") as caught:
        raise_for_error(ErrorCode.RATE_LIMIT, args=1)
    assert palvin_entries(caught.value) == ["palvin.handler.raise_for_error"]
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        raise_for_error([1], "m")


def test_any_object_with_get_serves_as_the_map(table):
    seen = []

    class Lookup:
        def get(self, key, default):
            seen.append((key, default))
            return RateLimitError

    handler._ERROR_CODE_MAP = Lookup()
    with pytest.raises(RateLimitError):
        raise_for_error("anything", "m")
    assert seen == [("anything", PalvinError)]
    handler.PalvinError = KeyError  # the fallback class is read at each call too
    with pytest.raises(RateLimitError):
        raise_for_error("again", "m")
    assert seen[-1] == ("again", KeyError)


def test_context_is_the_handled_exception_and_there_is_no_cause():
    handled = ValueError("handled")
    with pytest.raises(exceptions.ServiceBusyError) as caught:
        try:
            raise handled
        except ValueError:
            raise_for_error(ErrorCode.SERVICE_BUSY)
    raised = caught.value
    assert raised.__context__ is handled and raised.__cause__ is None
    assert not raised.__suppress_context__ and not hasattr(raised, "__notes__")
    with pytest.raises(PalvinError) as caught:
        raise_for_error(ErrorCode.SUCCESS)
    assert caught.value.__context__ is None
