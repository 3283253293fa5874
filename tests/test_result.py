"""palvin.result: the record, its factories and its dictionary form."""

import builtins
import sys
import textwrap
import typing

import pytest

import palvin.codes as codes
import palvin.result as result_module
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, RateLimitError
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

from testsupport import entries, palvin_entries

MY_ERROR = CustomErrorCode("MY_ERROR", "自定义错误")


class Text(str):
    pass


# ---- loading ------------------------------------------------------------------


def test_namespace_is_bound_in_statement_order():
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"}
    own = [name for name in vars(result_module) if name not in standard]
    assert own == ["Any", "Dict", "Generic", "Optional", "TypeVar", "Union", "ErrorCode", "get_error_message",
                   "CustomErrorCode", "T", "_get_code_value", "_get_code_message", "ServiceResult", "__test__"]
    assert result_module.__doc__ is None and result_module.__test__ == {}
    assert result_module.ErrorCode is ErrorCode and result_module.get_error_message is codes.get_error_message
    assert result_module.Generic is typing.Generic
    assert isinstance(result_module.T, typing.TypeVar) and result_module.T.__name__ == "T"
    assert "palvin.exceptions" not in vars(result_module)


def test_class_shape():
    assert ServiceResult.__bases__ == (typing.Generic,)
    assert ServiceResult.__orig_bases__ == (typing.Generic[result_module.T],)
    assert type(ServiceResult) is type
    assert (ServiceResult.__module__, ServiceResult.__qualname__) == ("palvin.result", "ServiceResult")
    body = [k for k in vars(ServiceResult) if not k.startswith("__") or k in ("__init__", "__bool__", "__repr__")]
    assert body == ["__init__", "is_success", "code", "msg", "data", "exception", "success", "fail",
                    "from_exception", "to_dict", "__bool__", "__repr__"]
    assert typing.get_origin(ServiceResult[int]) is ServiceResult
    doc = ServiceResult.__doc__
    assert doc.startswith("\n    服务调用结果封装。\n\n") and doc.endswith("        d = result.to_dict()\n    ")
    assert '        my_error = CustomErrorCode("MY_ERROR", "自定义错误")\n' in doc
    assert "\n            print(\"成功\")\n" in doc
    assert len(doc.split("\n")) == 30


FUNCTIONS = [
    # (function, qualname, annotations, defaults)
    (result_module._get_code_value, "_get_code_value",
     {"code": "Union[ErrorCode, CustomErrorCode]", "return": "Union[str, int]"}, None),
    (result_module._get_code_message, "_get_code_message",
     {"code": "Union[ErrorCode, CustomErrorCode]", "return": "str"}, None),
    (ServiceResult.__init__, "ServiceResult.__init__",
     {"is_success": "bool", "code": "Union[ErrorCode, CustomErrorCode]", "msg": "Optional[str]",
      "data": "Optional[T]", "exception": "Optional[Exception]"}, (None, None, None)),
    (ServiceResult.is_success.fget, "ServiceResult.is_success", {"return": "bool"}, None),
    (ServiceResult.code.fget, "ServiceResult.code", {"return": "Union[ErrorCode, CustomErrorCode]"}, None),
    (ServiceResult.msg.fget, "ServiceResult.msg", {"return": "str"}, None),
    (ServiceResult.data.fget, "ServiceResult.data", {"return": "Optional[T]"}, None),
    (ServiceResult.exception.fget, "ServiceResult.exception", {"return": "Optional[Exception]"}, None),
    (ServiceResult.success.__func__, "ServiceResult.success",
     {"data": "Optional[T]", "msg": "str", "return": "'ServiceResult[T]'"}, (None, "成功")),
    (ServiceResult.fail.__func__, "ServiceResult.fail",
     {"code": "Union[ErrorCode, CustomErrorCode]", "msg": "Optional[str]", "exception": "Optional[Exception]",
      "return": "'ServiceResult'"}, (None, None)),
    (ServiceResult.from_exception.__func__, "ServiceResult.from_exception",
     {"exc": "Exception", "return": "'ServiceResult'"}, None),
    (ServiceResult.to_dict, "ServiceResult.to_dict", {"return": "Dict[str, Any]"}, None),
    (ServiceResult.__bool__, "ServiceResult.__bool__", {"return": "bool"}, None),
    (ServiceResult.__repr__, "ServiceResult.__repr__", {"return": "str"}, None),
]


@pytest.mark.parametrize("function, qualname, annotations, defaults", FUNCTIONS, ids=[f[1] for f in FUNCTIONS])
def test_function_attributes(function, qualname, annotations, defaults):
    assert function.__qualname__ == qualname and function.__name__ == qualname.split(".")[-1]
    assert function.__module__ == "palvin.result" and function.__globals__ is vars(result_module)
    assert function.__annotations__ == annotations
    assert list(function.__annotations__) == list(annotations)
    assert function.__defaults__ == defaults
    assert function.__code__.co_filename == "palvin/result"


@pytest.mark.parametrize(
    "function, arguments, local_names",
    [
        (ServiceResult.__init__, ("self", "is_success", "code", "msg", "data", "exception"), ()),
        (ServiceResult.success.__func__, ("cls", "data", "msg"), ()),
        (ServiceResult.fail.__func__, ("cls", "code", "msg", "exception"), ()),
        (ServiceResult.from_exception.__func__, ("cls", "exc"), ("PalvinError",)),
        (ServiceResult.to_dict, ("self",), ()),
        (result_module._get_code_value, ("code",), ()),
    ],
)
def test_code_objects(function, arguments, local_names):
    code = function.__code__
    assert code.co_argcount == len(arguments) and code.co_varnames == arguments + local_names
    assert code.co_name == function.__name__


@pytest.mark.parametrize(
    "member, doc",
    [
        (ServiceResult.is_success, "是否成功。"),
        (ServiceResult.code, "错误码（成功时为 ErrorCode.SUCCESS）。"),
        (ServiceResult.msg, "错误描述。"),
        (ServiceResult.data, "返回数据，失败时为 None。"),
        (ServiceResult.exception, "原始异常（如果有）。"),
        (result_module._get_code_value, "提取错误码的值（int 或 str）。"),
        (result_module._get_code_message, "提取错误码的描述。"),
        (ServiceResult.__init__, None),
        (ServiceResult.__bool__, None),
        (ServiceResult.success, "\n        创建成功结果。\n\n        Args:\n            data: 返回数据\n"
                                "            msg: 成功描述，默认 \"成功\"\n        "),
        (ServiceResult.fail, "\n        创建失败结果。\n\n        Args:\n"
                             "            code: 错误码，支持 ErrorCode 和 CustomErrorCode\n"
                             "            msg: 错误描述，为 None 时使用错误码默认描述\n"
                             "            exception: 原始异常\n        "),
        (ServiceResult.from_exception, "\n        从异常创建失败结果。\n\n"
                                       "        如果异常是 PalvinError，自动提取 error_code 和 error_msg；\n"
                                       "        否则使用 UNKNOWN_ERROR。\n\n        Args:\n"
                                       "            exc: 异常实例\n        "),
        (ServiceResult.to_dict, "\n        转为字典。\n\n"
                                "        成功时：{\"is_success\": True, \"code\": 0, \"msg\": \"成功\", \"data\": ...}\n"
                                "        失败时：{\"is_success\": False, \"code\": ..., \"msg\": \"...\", \"data\": None}\n"
                                "        "),
    ],
)
def test_docstrings(member, doc):
    assert member.__doc__ == doc


def test_load_fails_cleanly_without_the_registry(run_python):
    proc = run_python("""
        import sys, traceback
        sys.modules["palvin.registry"] = None
        try:
            import palvin.result
        except ImportError as e:
            print(type(e).__name__, [f.name for f in traceback.extract_tb(e.__traceback__)
                                     if f.filename == "palvin/result"])
        print("palvin.result" in sys.modules)
        del sys.modules["palvin.registry"]
        import palvin.result
        print(palvin.result.ServiceResult.success().msg)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["ModuleNotFoundError ['init palvin.result']", "False", "成功"]


# ---- the constructor -------------------------------------------------------------


def test_defaults_take_the_code_message():
    r = ServiceResult(True, ErrorCode.RATE_LIMIT)
    assert (r.is_success, r.code, r.msg, r.data, r.exception) == (True, ErrorCode.RATE_LIMIT,
                                                                   "请求频率超限，请稍后重试", None, None)


@pytest.mark.parametrize(
    "msg, stored",
    [(None, "请求参数无效"), ("", "请求参数无效"), (" ", " "), ("自己的", "自己的")],
)
def test_message_choice(msg, stored):
    assert ServiceResult(False, ErrorCode.INVALID_PARAMS, msg).msg == stored


@pytest.mark.parametrize("flag, expected", [(1, True), (0, False), ("", False), ([], False), ([0], True),
                                            (None, False), (True, True)])
def test_flag_is_stored_as_bool(flag, expected):
    r = ServiceResult(flag, ErrorCode.SUCCESS)
    assert r.is_success is expected and bool(r) is expected
    assert (1 if r else 0) == expected


def test_payload_is_the_very_object():
    payload = {"items": []}
    r = ServiceResult(True, ErrorCode.SUCCESS, data=payload)
    payload["items"].append(1)
    assert r.data is payload and r.to_dict()["data"] is payload


class Refusing:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        (dict(msg=1), TypeError, "Argument 'msg' has incorrect type (expected str, got int)", False),
        (dict(msg=b"x"), TypeError, "Argument 'msg' has incorrect type (expected str, got bytes)", False),
        (dict(msg=Text("x")), TypeError, "Argument 'msg' has incorrect type (expected str, got Text)", True),
        (dict(exception=KeyboardInterrupt()), TypeError,
         "Argument 'exception' has incorrect type (expected Exception, got KeyboardInterrupt)", False),
        (dict(exception="x"), TypeError,
         "Argument 'exception' has incorrect type (expected Exception, got str)", False),
        (dict(msg=1, exception="x"), TypeError, "Argument 'msg' has incorrect type (expected str, got int)", False),
    ],
)
def test_constructor_type_checks(kwargs, error, message, note):
    with pytest.raises(error) as caught:
        ServiceResult(False, ErrorCode.SUCCESS, **kwargs)
    assert str(caught.value) == message
    assert bool(getattr(caught.value, "__notes__", None)) is note
    assert palvin_entries(caught.value) == []  # type checks leave without an entry


def test_truth_is_taken_before_the_checks():
    with pytest.raises(ZeroDivisionError) as caught:
        ServiceResult(Refusing(), ErrorCode.SUCCESS, msg=1)
    assert palvin_entries(caught.value) == ["palvin.result.ServiceResult.__init__"]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__init__() takes at least 3 positional arguments (1 given)"),
        ((True,), {}, "__init__() takes at least 3 positional arguments (2 given)"),
        ((True, 0, None, None, None, None), {}, "__init__() takes at most 6 positional arguments (7 given)"),
        ((True, 0), {"extra": 1}, "__init__() got an unexpected keyword argument 'extra'"),
        ((True, 0), {"is_success": 1}, "__init__() got multiple values for keyword argument 'is_success'"),
        ((), {"code": 0}, "__init__() takes at least 3 positional arguments (1 given)"),
    ],
)
def test_constructor_binding(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        ServiceResult(*args, **kwargs)
    assert str(caught.value) == message


def test_assignments_go_through_setattr_in_order():
    seen = []

    class Recording(ServiceResult):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    Recording(True, ErrorCode.SUCCESS)
    assert seen == ["_is_success", "_code", "_msg", "_data", "_exception"]


def test_failed_message_lookup_fails_the_constructor(restore_namespace):
    restore_namespace(result_module)
    result_module.get_error_message = lambda code: 42
    with pytest.raises(TypeError, match="^Expected str, got int$") as caught:
        ServiceResult(False, ErrorCode.SUCCESS)
    assert palvin_entries(caught.value) == ["palvin.result.ServiceResult.__init__",
                                            "palvin.result._get_code_message"]
    del result_module.get_error_message
    with pytest.raises(NameError, match="^name 'get_error_message' is not defined$"):
        ServiceResult(False, ErrorCode.SUCCESS)
    assert ServiceResult(False, ErrorCode.SUCCESS, "given").msg == "given"  # no lookup needed


def test_nested_calls_leave_one_entry_per_function(restore_namespace):
    restore_namespace(codes)
    del codes.ERROR_CODE_MESSAGES
    with pytest.raises(NameError) as caught:
        ServiceResult(False, ErrorCode.SUCCESS)
    assert palvin_entries(caught.value) == ["palvin.result.ServiceResult.__init__",
                                            "palvin.result._get_code_message", "palvin.codes.get_error_message"]
    assert ("palvin/codes", "palvin.codes.get_error_message") in entries(caught.value)


# ---- properties, truth and the printed form -------------------------------------


def test_properties_are_read_only_and_read_private_attributes():
    r = ServiceResult(False, ErrorCode.RATE_LIMIT)
    for name in ("is_success", "code", "msg", "data", "exception"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1)
        with pytest.raises(AttributeError):
            delattr(r, name)
    r._code = MY_ERROR
    assert r.code is MY_ERROR and r.to_dict()["code"] == "MY_ERROR"
    assert repr(r) == "ServiceResult(is_success=False, code='MY_ERROR', msg='请求频率超限，请稍后重试')"


@pytest.mark.parametrize(
    "attribute, value, read, message",
    [
        ("_msg", 5, lambda r: r.msg, "Expected str, got int"),
        ("_msg", Text("x"), lambda r: r.msg, "Expected str, got Text"),
        ("_exception", "x", lambda r: r.exception, "Expected Exception, got str"),
        ("_exception", KeyboardInterrupt(), lambda r: r.exception, "Expected Exception, got KeyboardInterrupt"),
        ("_is_success", 1, bool, "__bool__ should return bool, returned int"),
    ],
)
def test_replaced_private_attributes_are_refused_on_read(attribute, value, read, message):
    r = ServiceResult(True, ErrorCode.SUCCESS)
    setattr(r, attribute, value)
    with pytest.raises(TypeError) as caught:
        read(r)
    assert str(caught.value) == message


def test_replaced_values_pass_where_nothing_is_checked():
    r = ServiceResult(True, ErrorCode.SUCCESS)
    r._msg, r._is_success = 5, "yes"
    assert r.to_dict()["msg"] == 5 and r.is_success == "yes" and r.__bool__() == "yes"
    assert repr(r) == "ServiceResult(is_success=yes, code=0, msg=5)"
    del r._data
    with pytest.raises(AttributeError):
        r.data
    with pytest.raises(AttributeError):
        r.to_dict()


@pytest.mark.parametrize(
    "result, text",
    [
        (ServiceResult(True, ErrorCode.SUCCESS, "成功"), "ServiceResult(is_success=True, code=0, msg='成功')"),
        (ServiceResult(False, MY_ERROR), "ServiceResult(is_success=False, code='MY_ERROR', msg='自定义错误')"),
        (ServiceResult(False, CustomErrorCode("NO_MSG")), "ServiceResult(is_success=False, code='NO_MSG', msg=None)"),
        (ServiceResult(False, ErrorCode.QUOTA_EXCEEDED, "it's"),
         "ServiceResult(is_success=False, code=1004, msg=\"it's\")"),
    ],
)
def test_printed_form(result, text):
    assert repr(result) == text


def test_plain_integer_code_constructs_but_cannot_print():
    r = ServiceResult(False, 1003)
    assert r.msg == "请求频率超限，请稍后重试"
    assert ServiceResult(False, 9).msg == "未知错误码: 9"
    for show in (repr, ServiceResult.to_dict):
        with pytest.raises(AttributeError) as caught:
            show(r)
        assert palvin_entries(caught.value)[-1] == "palvin.result._get_code_value"


def test_results_compare_by_identity():
    a, b = ServiceResult(True, ErrorCode.SUCCESS), ServiceResult(True, ErrorCode.SUCCESS)
    assert a == a and a != b and hash(a) != hash(b)


# ---- factories -------------------------------------------------------------------


def test_success():
    r = ServiceResult.success()
    assert (r.is_success, r.code, r.msg, r.data, r.exception) == (True, ErrorCode.SUCCESS, "成功", None, None)
    assert ServiceResult.success([1], "好").to_dict() == {"is_success": True, "code": 0, "msg": "好", "data": [1]}
    assert ServiceResult.success(msg="").msg == "成功"


@pytest.mark.parametrize(
    "call, message, note",
    [
        (lambda: ServiceResult.success(msg=None), "Argument 'msg' has incorrect type (expected str, got NoneType)",
         False),
        (lambda: ServiceResult.success(msg=Text("x")), "Argument 'msg' has incorrect type (expected str, got Text)",
         True),
        (lambda: ServiceResult.fail(ErrorCode.SUCCESS, Text("x")),
         "Argument 'msg' has incorrect type (expected str, got Text)", True),
        (lambda: ServiceResult.fail(ErrorCode.SUCCESS, exception="x"),
         "Argument 'exception' has incorrect type (expected Exception, got str)", False),
        (lambda: ServiceResult.fail(ErrorCode.SUCCESS, exception=KeyboardInterrupt()),
         "Argument 'exception' has incorrect type (expected Exception, got KeyboardInterrupt)", False),
        (lambda: ServiceResult.fail(ErrorCode.SUCCESS, 1, "x"),
         "Argument 'msg' has incorrect type (expected str, got int)", False),
        (lambda: ServiceResult.from_exception(None),
         "Argument 'exc' has incorrect type (expected Exception, got NoneType)", False),
        (lambda: ServiceResult.from_exception(KeyboardInterrupt()),
         "Argument 'exc' has incorrect type (expected Exception, got KeyboardInterrupt)", False),
    ],
)
def test_factory_type_checks(call, message, note):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert bool(getattr(caught.value, "__notes__", None)) is note
    assert palvin_entries(caught.value) == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ServiceResult.success(1, "a", 2), "success() takes at most 3 positional arguments (4 given)"),
        (lambda: ServiceResult.success.__func__(), "success() takes at least 1 positional argument (0 given)"),
        (lambda: ServiceResult.fail(), "fail() takes at least 2 positional arguments (1 given)"),
        (lambda: ServiceResult.fail(msg="x"), "fail() takes at least 2 positional arguments (1 given)"),
        (lambda: ServiceResult.fail(0, None, None, 1), "fail() takes at most 4 positional arguments (5 given)"),
        (lambda: ServiceResult.from_exception(), "from_exception() takes exactly 2 positional arguments (1 given)"),
        (lambda: ServiceResult.from_exception(ValueError(), 1),
         "from_exception() takes exactly 2 positional arguments (3 given)"),
        (lambda: ServiceResult.success(payload=1), "success() got an unexpected keyword argument 'payload'"),
    ],
)
def test_factory_binding(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert len(palvin_entries(caught.value)) == 1


def test_fail():
    error = KeyError("k")
    r = ServiceResult.fail(ErrorCode.RATE_LIMIT, exception=error)
    assert (r.is_success, r.code, r.msg, r.data, r.exception) == (False, ErrorCode.RATE_LIMIT,
                                                                   "请求频率超限，请稍后重试", None, error)
    assert ServiceResult.fail(MY_ERROR).msg == "自定义错误"
    assert ServiceResult.fail(MY_ERROR, "").msg == "自定义错误"
    assert ServiceResult.fail(MY_ERROR, "覆盖").to_dict() == {"is_success": False, "code": "MY_ERROR",
                                                            "msg": "覆盖", "data": None}


@pytest.mark.parametrize(
    "exc, code, msg",
    [
        (ValueError("bad"), ErrorCode.UNKNOWN_ERROR, "bad"),
        (ValueError(), ErrorCode.UNKNOWN_ERROR, "未知错误"),
        (RateLimitError("慢点"), ErrorCode.RATE_LIMIT, "慢点"),
        (RateLimitError(None), ErrorCode.RATE_LIMIT, "请求频率超限，请稍后重试"),
        (RateLimitError(""), ErrorCode.RATE_LIMIT, "请求频率超限，请稍后重试"),
        (PalvinError("x"), ErrorCode.UNKNOWN_ERROR, "x"),
    ],
)
def test_from_exception(exc, code, msg):
    for r in (ServiceResult.from_exception(exc), ServiceResult.from_exception(exc=exc)):
        assert (r.is_success, r.code, r.msg, r.data, r.exception) == (False, code, msg, None, exc)
        assert r.exception is exc


def test_from_exception_takes_a_custom_code_from_the_exception():
    class MyError(PalvinError):
        error_code = MY_ERROR

    r = ServiceResult.from_exception(MyError(None))
    assert r.to_dict() == {"is_success": False, "code": "MY_ERROR", "msg": "自定义错误", "data": None}


def test_from_exception_reads_the_attributes_it_needs():
    error = PalvinError("m")
    error.error_msg = 5
    with pytest.raises(TypeError, match=r"^Argument 'msg' has incorrect type \(expected str, got int\)$") as caught:
        ServiceResult.from_exception(error)
    assert palvin_entries(caught.value) == ["palvin.result.ServiceResult.from_exception"]
    del error.error_msg, PalvinError.error_code
    try:
        with pytest.raises(AttributeError, match="error_code"):
            ServiceResult.from_exception(error)
    finally:
        PalvinError.error_code = ErrorCode.UNKNOWN_ERROR

    class Unprintable(Exception):
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError):
        ServiceResult.from_exception(Unprintable())


def test_from_exception_imports_on_every_call(monkeypatch):
    monkeypatch.setitem(sys.modules, "palvin.exceptions", None)
    with pytest.raises(ImportError):
        ServiceResult.from_exception(ValueError("any"))
    monkeypatch.undo()
    import palvin.exceptions

    class Other(Exception):
        error_code, error_msg = MY_ERROR, "其他"

    monkeypatch.setattr(palvin.exceptions, "PalvinError", Other)
    assert ServiceResult.from_exception(Other()).msg == "其他"
    monkeypatch.delattr(palvin.exceptions, "PalvinError")
    with pytest.raises(ImportError, match="^cannot import name PalvinError$"):
        ServiceResult.from_exception(ValueError("any"))


def test_factories_build_the_class_they_are_called_on():
    calls = []

    class Recording(ServiceResult):
        def __init__(self, *args, **kwargs):
            calls.append((args, list(kwargs.items())))
            super().__init__(*args, **kwargs)

    error, custom = ValueError("v"), RateLimitError("r")
    made = [Recording.success(1), Recording.fail(MY_ERROR), Recording.from_exception(custom),
            Recording.from_exception(error), Recording.success().success()]
    assert all(type(r) is Recording for r in made)
    assert calls == [
        ((), [("is_success", True), ("code", ErrorCode.SUCCESS), ("msg", "成功"), ("data", 1)]),
        ((), [("is_success", False), ("code", MY_ERROR), ("msg", None), ("data", None), ("exception", None)]),
        ((), [("is_success", False), ("code", ErrorCode.RATE_LIMIT), ("msg", "r"), ("exception", custom)]),
        ((), [("is_success", False), ("code", ErrorCode.UNKNOWN_ERROR), ("msg", "v"), ("exception", error)]),
        ((), [("is_success", True), ("code", ErrorCode.SUCCESS), ("msg", "成功"), ("data", None)]),
        ((), [("is_success", True), ("code", ErrorCode.SUCCESS), ("msg", "成功"), ("data", None)]),
    ]


def test_factories_return_whatever_the_class_returns():
    class Odd(ServiceResult):
        def __new__(cls, **kwargs):
            return kwargs

    assert Odd.fail(1) == {"is_success": False, "code": 1, "msg": None, "data": None, "exception": None}


def test_module_level_names_are_read_at_each_call(restore_namespace):
    restore_namespace(result_module)

    class Codes:
        SUCCESS = MY_ERROR
        UNKNOWN_ERROR = CustomErrorCode("OOPS", "出错")

    result_module.ErrorCode = Codes
    assert ServiceResult.success().code is MY_ERROR
    assert ServiceResult.from_exception(ValueError("")).to_dict()["code"] == "OOPS"
    result_module._get_code_value = lambda code: "rebound"
    assert ServiceResult.success().to_dict()["code"] == "rebound"
    del result_module._get_code_value
    with pytest.raises(NameError, match="^name '_get_code_value' is not defined$") as caught:
        repr(ServiceResult.success())
    assert palvin_entries(caught.value) == ["palvin.result.ServiceResult.__repr__"]
    del result_module.ErrorCode
    with pytest.raises(NameError, match="^name 'ErrorCode' is not defined$"):
        ServiceResult.success()


def test_custom_instance_check_is_honoured(restore_namespace):
    restore_namespace(result_module)

    class Meta(type):
        def __instancecheck__(cls, obj):
            return isinstance(obj, int)

    result_module.CustomErrorCode = Meta("Ints", (), {})
    with pytest.raises(AttributeError, match="'int' object has no attribute 'code'"):
        result_module._get_code_value(5)
    with pytest.raises(AttributeError, match="'CustomErrorCode' object has no attribute 'value'"):
        result_module._get_code_value(MY_ERROR)
    assert result_module._get_code_value(ErrorCode.RATE_LIMIT) == 1003


# ---- dictionary form ----------------------------------------------------------------


def test_dictionary_form():
    payload = object()
    r = ServiceResult(False, ErrorCode.IMAGE_BANNED, data=payload, exception=ValueError())
    first, second = r.to_dict(), r.to_dict()
    assert list(first.items()) == [("is_success", False), ("code", 3002), ("msg", "图片包含违禁内容"),
                                   ("data", payload)]
    assert type(first["code"]) is int and first is not second and first == second
    assert first["data"] is second["data"] is payload
    first["msg"] = "changed"
    assert r.msg == "图片包含违禁内容"
    with pytest.raises(TypeError, match=r"^to_dict\(\) takes exactly 1 positional argument \(2 given\)$"):
        r.to_dict(1)
    assert ServiceResult.to_dict(self=r) == second


def test_builtins_serve_missing_module_names(restore_namespace, monkeypatch):
    restore_namespace(result_module)
    del result_module.get_error_message
    monkeypatch.setattr(builtins, "get_error_message", lambda code: "内置", raising=False)
    assert ServiceResult(False, ErrorCode.SUCCESS).msg == "内置"


def test_factories_follow_a_replaced_constructor():
    calls = []
    original = ServiceResult.__init__

    def init(self, *args, **kwargs):
        calls.append(sorted(kwargs))
        original(self, *args, **kwargs)

    ServiceResult.__init__ = init
    try:
        made = [ServiceResult.success(), ServiceResult.fail(MY_ERROR), ServiceResult.from_exception(ValueError("v"))]
    finally:
        ServiceResult.__init__ = original
    assert calls == [["code", "data", "is_success", "msg"], ["code", "data", "exception", "is_success", "msg"],
                     ["code", "exception", "is_success", "msg"]]
    assert [r.msg for r in made] == ["成功", "自定义错误", "v"]
    ServiceResult.success()
    assert len(calls) == 3


def test_factories_follow_a_replaced_allocator(run_python):
    # Replacing __new__ changes the class for good, so it runs apart.
    proc = run_python("""
        from palvin.result import ServiceResult
        seen = []
        def new(cls, **kwargs):
            seen.append(sorted(kwargs))
            return object.__new__(cls)
        ServiceResult.__new__ = new
        r = ServiceResult.fail(1003)
        print(seen, r.msg)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[['code', 'data', 'exception', 'is_success', 'msg']] 请求频率超限，请稍后重试"


@pytest.mark.parametrize(
    "make",
    [
        lambda: ServiceResult(True, ErrorCode.SUCCESS),
        lambda: ServiceResult.success(),
        lambda: ServiceResult.fail(ErrorCode.RATE_LIMIT),
        lambda: ServiceResult.from_exception(ValueError("v")),
    ],
    ids=["class-call", "success", "fail", "from_exception"],
)
def test_an_abstract_result_class_cannot_be_instantiated_by_any_road(make):
    # Calling the class checks for abstract methods before the constructor
    # runs; the factories' road to the constructor must check the same.
    make()
    ServiceResult.__abstractmethods__ = frozenset({"x"})
    try:
        with pytest.raises(TypeError, match="^Can't instantiate abstract class ServiceResult"):
            make()
    finally:
        ServiceResult.__abstractmethods__ = frozenset()
    assert type(make()) is ServiceResult


def test_builtins_are_fetched_before_any_statement_runs(run_python):
    # A missing built-in fails the load before the first import: nothing the
    # module would import is loaded, and the error names the module's load.
    proc = run_python("""
        import builtins, sys, traceback
        classmethod = builtins.classmethod
        del builtins.classmethod
        try:
            import palvin.result
        except NameError as e:
            error = e
        builtins.classmethod = classmethod
        print(error)
        print([f.name for f in traceback.extract_tb(error.__traceback__)][-1])
        print(sorted(name for name in sys.modules if name.startswith("palvin.") and name != "palvin._frame"))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["name 'classmethod' is not defined", "init palvin.result", "[]"]


# A replaced typing.Generic whose subscription stands for a base of another
# metaclass: the class statement's machinery then makes ServiceResult
# through that metaclass, here from a copy of the namespace, or with an
# __init__ of the metaclass's choosing.
GENERIC_REPLACED = """
    import typing

    calls = []

    class Meta(type):
        def __new__(mcls, name, bases, ns):
            ns = dict(ns)
            if REPLACE_INIT and name == "ServiceResult":
                made_init = ns["__init__"]
                def __init__(self, *args, **kwargs):
                    calls.append("replaced init")
                    made_init(self, *args, **kwargs)
                ns["__init__"] = __init__
            return super().__new__(mcls, name, bases, ns)

        def __call__(cls, *args, **kwargs):
            calls.append("metaclass call")
            return super().__call__(*args, **kwargs)

    class Base(metaclass=Meta):
        pass

    class Alias:
        def __mro_entries__(self, bases):
            return (Base,)

    class Generic:
        def __class_getitem__(cls, item):
            return Alias()

    typing.Generic = Generic
    from palvin.result import ServiceResult
    from palvin.codes import ErrorCode
    assert type(ServiceResult) is Meta
    for _ in range(3000):
        ServiceResult.fail(ErrorCode.RATE_LIMIT)
    calls.clear()
    made = [
        ServiceResult(True, ErrorCode.SUCCESS, "m", 1).to_dict(),
        ServiceResult.success(data=2).to_dict(),
        ServiceResult.fail(ErrorCode.RATE_LIMIT).to_dict(),
        ServiceResult.from_exception(ValueError("v")).to_dict(),
    ]
    print(made)
    print(calls)
"""


@pytest.mark.parametrize("replace_init", [False, True], ids=["copied-namespace", "replaced-init"])
def test_a_result_class_of_another_metaclass_loads_and_constructs_through_it(run_python, replace_init):
    proc = run_python(f"REPLACE_INIT = {replace_init}\n" + textwrap.dedent(GENERIC_REPLACED))
    assert proc.returncode == 0, proc.stderr
    made, calls = proc.stdout.splitlines()
    assert made == str([
        {"is_success": True, "code": 0, "msg": "m", "data": 1},
        {"is_success": True, "code": 0, "msg": "成功", "data": 2},
        {"is_success": False, "code": 1003, "msg": "请求频率超限，请稍后重试", "data": None},
        {"is_success": False, "code": 1000, "msg": "v", "data": None},
    ])
    # Every construction goes through the metaclass's own call, and through
    # the __init__ it chose.
    per_call = ["metaclass call", "replaced init"] if replace_init else ["metaclass call"]
    assert calls == str(per_call * 4)
