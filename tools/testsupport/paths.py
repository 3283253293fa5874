"""The table of public call paths (`PATHS`): every function and property of
the three extension modules, on its success and its error paths, and the
road of a failure through the companion classes. `make leakcheck`,
`make faultcheck` and the suite (tests/test_paths.py) walk it."""

from __future__ import annotations

import builtins
import contextlib
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass

import palvin.codes as codes
import palvin.exceptions as exceptions
import palvin.handler as handler
import palvin.registry as registry
import palvin.result as result
from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error, register_error_code
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

from .hostile import (
    CLASSES,
    CTX,
    HCode,
    HDict,
    HPalvin,
    HResult,
    HStr,
    Hostile,
    NotAnInstance,
    Probe,
    Registered,
    returns_class,
    returns_int,
)
from .originals import CODE_MAP, MESSAGES, get_code_message, get_code_value
from .snapshots import rebound


@dataclass(frozen=True)
class CallPath:
    """One public call of the toolkit. `setup` is a generator function: what it
    does before its `yield` prepares the call, it yields the call itself (a
    function of no arguments), and what follows puts back what it changed.
    `raises` is the exception the call ends with, None when it returns."""

    name: str
    setup: Callable[[], Iterator[Callable[[], object]]]
    raises: type[BaseException] | None = None

    @contextlib.contextmanager
    def prepared(self) -> Iterator[Callable[[], object]]:
        try:
            with contextlib.contextmanager(self.setup)() as call:
                yield call
        finally:
            CTX.reset()
            for cls in CLASSES:
                cls._cfg = {}

    def run(self) -> object:
        """Makes the call once, as prepared; returns its value, or the
        exception it was declared to raise. Anything else propagates."""
        with self.prepared() as call:
            try:
                value = call()
            except BaseException as error:
                if self.raises is None or not isinstance(error, self.raises):
                    raise
                return error
        if self.raises is not None:
            raise AssertionError(f"{self.name} returned {value!r}; declared to raise {self.raises.__name__}")
        return value


PATHS: dict[str, CallPath] = {}


def _add(name, setup, raises=None):
    assert name not in PATHS, name
    PATHS[name] = CallPath(name, setup, raises)


def calls(*rows):
    """Declares paths that need no preparation: rows of (name, call[, raises])."""
    for name, call, *raises in rows:
        def setup(call=call):
            yield call

        _add(name, setup, *raises)


def prepared(name, raises=None):
    """Declares a path by its setup generator (see CallPath)."""

    def declare(setup):
        _add(name, setup, raises)
        return setup

    return declare


# What the paths pass, made once: the call under test builds nothing of its
# own beyond what palvin makes, so that a failed allocation lands in palvin
# (or in the interpreter on palvin's behalf), and results compare by identity.
CUSTOM = CustomErrorCode("PATH_CUSTOM", "自定义错误")
NO_MESSAGE = CustomErrorCode("PATH_NO_MESSAGE")
PAYLOAD = {"items": [1, 2, 3], "nested": {"k": "v"}}
EMPTY_DICT: dict = {}
UNHASHABLE = [1]
VALUE_ERROR = ValueError("bad")
KEY_ERROR = KeyError("k")
INTERRUPT = KeyboardInterrupt()
RATE_LIMITED = exceptions.RateLimitError("请求太快", extra_data=PAYLOAD, request_id="r1")
ODD_MESSAGE = exceptions.PalvinError("m")
ODD_MESSAGE.error_msg = 5
OK_RESULT = ServiceResult(True, ErrorCode.SUCCESS, "成功", PAYLOAD)
FAILED_RESULT = ServiceResult(False, ErrorCode.RATE_LIMIT, None, None, VALUE_ERROR)
CUSTOM_RESULT = ServiceResult(False, CUSTOM, "")
INT_CODE_RESULT = ServiceResult(False, 1003, "m")


def tampered(**private):
    """A result whose private attributes were rebound afterwards."""
    r = ServiceResult(True, ErrorCode.SUCCESS, "成功")
    for name, value in private.items():
        setattr(r, "_" + name, value)
    return r


MESSAGE_NOT_STR = tampered(msg=5)
EXCEPTION_NOT_EXCEPTION = tampered(exception="x")
FLAG_NOT_BOOL = tampered(is_success=1)
# Hostile arguments whose behaviours act the same at every call.
FORMAT_RAISES = Probe({"format": ("raise",)})
BOOL_RAISES = Probe({"bool": ("raise",)})
FLOAT_VALUE = Probe({"value": ("ok", 2.5)})
NONE_VALUE = Probe({"value": ("wrong", None)})
TEXT_VALUE = Probe({"value": ("wrong", "7")})
ODD_CUSTOM = HCode("ODD", None, {"msg": ("wrong", 5)})
# A str subclass every dunder of which raises, so a check that consulted one would fail differently.
TRAPPED_TEXT = HStr("m", {"format": ("raise",), "eq": ("raise",), "hash": ("raise",), "str": ("raise",),
                          "repr": ("raise",)})
DICT_SUBCLASS = HDict({})


# -- palvin.codes

calls(
    ("codes.get_error_message/member", lambda: get_error_message(ErrorCode.RATE_LIMIT)),
    ("codes.get_error_message/int", lambda: get_error_message(1004)),
    ("codes.get_error_message/float", lambda: get_error_message(1003.0)),
    ("codes.get_error_message/keyword", lambda: get_error_message(code=ErrorCode.SUCCESS)),
    ("codes.get_error_message/unknown-int", lambda: get_error_message(9999)),
    ("codes.get_error_message/unknown-float", lambda: get_error_message(2.5)),
    ("codes.get_error_message/unknown-text", lambda: get_error_message("1004")),
    ("codes.get_error_message/none", lambda: get_error_message(None)),
    ("codes.get_error_message/custom", lambda: get_error_message(CUSTOM)),
    ("codes.get_error_message/custom-without-message", lambda: get_error_message(NO_MESSAGE)),
    ("codes.get_error_message/no-argument", lambda: get_error_message(), TypeError),
    ("codes.get_error_message/two-arguments", lambda: get_error_message(1, 2), TypeError),
    ("codes.get_error_message/repeated-keyword", lambda: get_error_message(1, code=1), TypeError),
    ("codes.get_error_message/unknown-keyword", lambda: get_error_message(error=1), TypeError),
    ("codes.get_error_message/unhashable", lambda: get_error_message(UNHASHABLE), TypeError),
    ("codes.get_error_message/format-raises", lambda: get_error_message(FORMAT_RAISES), Hostile),
    ("codes.get_error_message/custom-message-not-str", lambda: get_error_message(ODD_CUSTOM), TypeError),
    ("codes.ErrorCode.code/float-value", lambda: ErrorCode.code.fget(FLOAT_VALUE)),
    ("codes.ErrorCode.code/none-value", lambda: ErrorCode.code.fget(NONE_VALUE)),
    ("codes.ErrorCode.code/text-value", lambda: ErrorCode.code.fget(TEXT_VALUE), TypeError),
    ("codes.ErrorCode.code/no-argument", lambda: ErrorCode.code.fget(), TypeError),
    ("codes.ErrorCode.msg/unknown", lambda: ErrorCode.msg.fget(5)),
    ("codes.ErrorCode.msg/no-argument", lambda: ErrorCode.msg.fget(), TypeError),
)
calls(*[(f"codes.ErrorCode.{attr}/{member.name}", lambda m=member, a=attr: getattr(m, a))
        for attr in ("code", "msg") for member in ErrorCode])


@prepared("codes.get_error_message/table-entry-not-str", raises=TypeError)
def _():
    with rebound(MESSAGES, ErrorCode.RATE_LIMIT, HStr("x", {})):
        yield lambda: get_error_message(ErrorCode.RATE_LIMIT)


@prepared("codes.get_error_message/table-missing", raises=NameError)
def _():
    with rebound(codes, "ERROR_CODE_MESSAGES"):
        yield lambda: get_error_message(1)


@prepared("codes.ErrorCode.msg/table-missing", raises=NameError)
def _():
    with rebound(codes, "ERROR_CODE_MESSAGES"):
        yield lambda: ErrorCode.SUCCESS.msg


@prepared("codes.get_error_message/table-from-builtins")
def _():
    with rebound(codes, "ERROR_CODE_MESSAGES"), rebound(builtins, "ERROR_CODE_MESSAGES", {0: "内置"}):
        yield lambda: get_error_message(0)


@prepared("codes.get_error_message/table-without-get", raises=AttributeError)
def _():
    with rebound(codes, "ERROR_CODE_MESSAGES", object()):
        yield lambda: get_error_message(1)


@prepared("codes.get_error_message/registry-not-importable", raises=ImportError)
def _():
    with rebound(sys.modules, "palvin.registry", None):
        yield lambda: get_error_message(1)


@prepared("codes.get_error_message/registry-lacks-the-class", raises=ImportError)
def _():
    with rebound(registry, "CustomErrorCode"):
        yield lambda: get_error_message(1)


# -- palvin.handler

calls(
    ("handler.raise_for_error/int", lambda: raise_for_error(1003, extra_data=PAYLOAD), PalvinError),
    ("handler.raise_for_error/unknown-int", lambda: raise_for_error(9999, "m"), PalvinError),
    ("handler.raise_for_error/custom-with-context",
     lambda: raise_for_error(CUSTOM, "m", PAYLOAD, request_id="r", context=PAYLOAD), PalvinError),
    ("handler.raise_for_error/custom-without-message", lambda: raise_for_error(NO_MESSAGE), PalvinError),
    ("handler.raise_for_error/keywords",
     lambda: raise_for_error(error_code=ErrorCode.QUOTA_EXCEEDED, error_msg="m", extra_data=EMPTY_DICT), PalvinError),
    ("handler.raise_for_error/no-argument", lambda: raise_for_error(), TypeError),
    ("handler.raise_for_error/too-many", lambda: raise_for_error(1, None, None, 4), TypeError),
    ("handler.raise_for_error/repeated-keyword", lambda: raise_for_error(1, "m", error_msg="x"), TypeError),
    ("handler.raise_for_error/message-subclass", lambda: raise_for_error(1, TRAPPED_TEXT), TypeError),
    ("handler.raise_for_error/extra-data-subclass", lambda: raise_for_error(1, extra_data=DICT_SUBCLASS), TypeError),
    ("handler.raise_for_error/extra-data-list", lambda: raise_for_error(1, extra_data=UNHASHABLE), TypeError),
    ("handler.raise_for_error/unhashable", lambda: raise_for_error(UNHASHABLE, "m"), TypeError),
    ("handler.raise_for_error/reserved-keyword", lambda: raise_for_error(ErrorCode.RATE_LIMIT, "m", args=1),
     TypeError),
    ("handler.raise_for_error/message-lookup-raises", lambda: raise_for_error(FORMAT_RAISES), Hostile),
    ("handler.register_error_code/no-argument", lambda: register_error_code(1), TypeError),
    ("handler.register_error_code/repeated-keyword", lambda: register_error_code(1, 2, error_code=3), TypeError),
    ("handler.register_error_code/unhashable", lambda: register_error_code(UNHASHABLE, ValueError), TypeError),
)
calls(*[(f"handler.raise_for_error/{member.name}", lambda m=member: raise_for_error(m), PalvinError)
        for member in ErrorCode])


@prepared("handler.raise_for_error/while-handling", raises=PalvinError)
def _():
    def call():
        try:
            raise VALUE_ERROR
        except ValueError:
            raise_for_error(NO_MESSAGE)

    yield call
    VALUE_ERROR.__traceback__ = None


@prepared("handler.raise_for_error/class-raises", raises=Hostile)
def _():
    HPalvin._cfg = {"call": ("raise",)}
    with rebound(CODE_MAP, "raises", HPalvin):
        yield lambda: raise_for_error("raises", "m")


@prepared("handler.raise_for_error/class-gives-no-exception", raises=TypeError)
def _():
    with rebound(CODE_MAP, "odd", NotAnInstance):
        yield lambda: raise_for_error("odd", "m")


@prepared("handler.raise_for_error/class-is-no-class", raises=TypeError)
def _():
    with rebound(CODE_MAP, "int", 42):
        yield lambda: raise_for_error("int", "m")


@prepared("handler.raise_for_error/class-gives-a-class", raises=Registered)
def _():
    with rebound(CODE_MAP, "class", returns_class):
        yield lambda: raise_for_error("class", "m")


@prepared("handler.raise_for_error/message-not-str", raises=TypeError)
def _():
    with rebound(handler, "get_error_message", returns_int):
        yield lambda: raise_for_error(1)


@prepared("handler.raise_for_error/map-missing", raises=NameError)
def _():
    with rebound(handler, "_ERROR_CODE_MAP"):
        yield lambda: raise_for_error(1, "m")


@prepared("handler.raise_for_error/base-class-missing", raises=NameError)
def _():
    with rebound(handler, "PalvinError"):
        yield lambda: raise_for_error(1, "m")


@prepared("handler.register_error_code/new")
def _():
    with rebound(CODE_MAP, CUSTOM):
        yield lambda: register_error_code(CUSTOM, exceptions.ServiceError)


@prepared("handler.register_error_code/keywords-replace")
def _():
    with rebound(CODE_MAP, ErrorCode.RATE_LIMIT):
        yield lambda: register_error_code(error_code=ErrorCode.RATE_LIMIT, exc_class=exceptions.ServiceError)


@prepared("handler.register_error_code/into-a-rebound-map")
def _():
    with rebound(handler, "_ERROR_CODE_MAP", {}):
        yield lambda: register_error_code(ErrorCode.RATE_LIMIT, KeyError)


@prepared("handler.register_error_code/map-missing", raises=NameError)
def _():
    with rebound(handler, "_ERROR_CODE_MAP"):
        yield lambda: register_error_code(1, 2)


# -- palvin.result

calls(
    ("result.ServiceResult/positional", lambda: ServiceResult(True, ErrorCode.RATE_LIMIT, None, PAYLOAD, VALUE_ERROR)),
    ("result.ServiceResult/keywords",
     lambda: ServiceResult(is_success=True, code=ErrorCode.SUCCESS, msg="m", data=PAYLOAD)),
    ("result.ServiceResult/flag-int", lambda: ServiceResult(0, 0, "m")),
    ("result.ServiceResult/flag-list", lambda: ServiceResult(UNHASHABLE, 0, "m")),
    ("result.ServiceResult/flag-none", lambda: ServiceResult(None, 0, "m")),
    ("result.ServiceResult/message-looked-up", lambda: ServiceResult(False, ErrorCode.QUOTA_EXCEEDED)),
    ("result.ServiceResult/empty-message", lambda: ServiceResult(False, CUSTOM, "")),
    ("result.ServiceResult/unknown-code", lambda: ServiceResult(False, 4242)),
    ("result.ServiceResult/subclass", lambda: HResult(True, ErrorCode.SUCCESS, "m")),
    ("result.ServiceResult/message-not-str", lambda: ServiceResult(True, 0, 1), TypeError),
    ("result.ServiceResult/message-subclass", lambda: ServiceResult(True, 0, TRAPPED_TEXT), TypeError),
    ("result.ServiceResult/exception-not-exception", lambda: ServiceResult(True, 0, exception=INTERRUPT), TypeError),
    ("result.ServiceResult/flag-raises", lambda: ServiceResult(BOOL_RAISES, 0), Hostile),
    ("result.ServiceResult/no-argument", lambda: ServiceResult(), TypeError),
    ("result.ServiceResult/too-many", lambda: ServiceResult(True, 0, None, None, None, None), TypeError),
    ("result.ServiceResult/unknown-keyword", lambda: ServiceResult(True, 0, extra=1), TypeError),
    ("result.ServiceResult.is_success/read", lambda: FAILED_RESULT.is_success),
    ("result.ServiceResult.code/read", lambda: FAILED_RESULT.code),
    ("result.ServiceResult.msg/read", lambda: FAILED_RESULT.msg),
    ("result.ServiceResult.data/read", lambda: OK_RESULT.data),
    ("result.ServiceResult.exception/read", lambda: FAILED_RESULT.exception),
    ("result.ServiceResult.msg/not-str", lambda: MESSAGE_NOT_STR.msg, TypeError),
    ("result.ServiceResult.exception/not-exception", lambda: EXCEPTION_NOT_EXCEPTION.exception, TypeError),
    ("result.ServiceResult.msg/no-argument", lambda: vars(ServiceResult)["msg"].fget(), TypeError),
    *[(f"result.ServiceResult.{p}/foreign-object", lambda p=p: vars(ServiceResult)[p].fget(KEY_ERROR), AttributeError)
      for p in ("is_success", "code", "msg", "data", "exception")],
    ("result.ServiceResult.__bool__/true", lambda: bool(OK_RESULT)),
    ("result.ServiceResult.__bool__/false", lambda: bool(FAILED_RESULT)),
    ("result.ServiceResult.__bool__/not-bool", lambda: bool(FLAG_NOT_BOOL), TypeError),
    ("result.ServiceResult.__repr__/member", lambda: repr(FAILED_RESULT)),
    ("result.ServiceResult.__repr__/custom", lambda: repr(CUSTOM_RESULT)),
    ("result.ServiceResult.__repr__/int-code", lambda: repr(INT_CODE_RESULT), AttributeError),
    ("result.ServiceResult.to_dict/member", lambda: OK_RESULT.to_dict()),
    ("result.ServiceResult.to_dict/custom", lambda: CUSTOM_RESULT.to_dict()),
    ("result.ServiceResult.to_dict/int-code", lambda: INT_CODE_RESULT.to_dict(), AttributeError),
    ("result.ServiceResult.to_dict/too-many", lambda: OK_RESULT.to_dict(1), TypeError),
    ("result.ServiceResult.success/payload", lambda: ServiceResult.success(PAYLOAD)),
    ("result.ServiceResult.success/message", lambda: ServiceResult.success(msg="")),
    ("result.ServiceResult.success/subclass", lambda: HResult.success()),
    ("result.ServiceResult.success/through-an-instance", lambda: OK_RESULT.success(data=1)),
    ("result.ServiceResult.success/message-none", lambda: ServiceResult.success(msg=None), TypeError),
    ("result.ServiceResult.success/too-many", lambda: ServiceResult.success(1, "a", 2), TypeError),
    ("result.ServiceResult.fail/member", lambda: ServiceResult.fail(ErrorCode.QUOTA_EXCEEDED, exception=KEY_ERROR)),
    ("result.ServiceResult.fail/custom", lambda: ServiceResult.fail(CUSTOM, "m")),
    ("result.ServiceResult.fail/subclass", lambda: HResult.fail(CUSTOM)),
    ("result.ServiceResult.fail/no-argument", lambda: ServiceResult.fail(), TypeError),
    ("result.ServiceResult.fail/message-subclass", lambda: ServiceResult.fail(0, TRAPPED_TEXT), TypeError),
    ("result.ServiceResult.fail/exception-not-exception", lambda: ServiceResult.fail(0, exception="x"), TypeError),
    ("result.ServiceResult.from_exception/palvin-error", lambda: ServiceResult.from_exception(RATE_LIMITED)),
    ("result.ServiceResult.from_exception/other-error", lambda: ServiceResult.from_exception(VALUE_ERROR)),
    ("result.ServiceResult.from_exception/keyword", lambda: ServiceResult.from_exception(exc=KEY_ERROR)),
    ("result.ServiceResult.from_exception/subclass", lambda: HResult.from_exception(VALUE_ERROR)),
    ("result.ServiceResult.from_exception/message-not-str", lambda: ServiceResult.from_exception(ODD_MESSAGE),
     TypeError),
    ("result.ServiceResult.from_exception/none", lambda: ServiceResult.from_exception(None), TypeError),
    ("result.ServiceResult.from_exception/no-argument", lambda: ServiceResult.from_exception(), TypeError),
    ("result._get_code_value/member", lambda: get_code_value(ErrorCode.RATE_LIMIT)),
    ("result._get_code_value/custom", lambda: get_code_value(CUSTOM)),
    ("result._get_code_value/int", lambda: get_code_value(7), AttributeError),
    ("result._get_code_message/member", lambda: get_code_message(ErrorCode.RATE_LIMIT)),
    ("result._get_code_message/custom", lambda: get_code_message(NO_MESSAGE)),
)


@prepared("result.ServiceResult/message-lookup-not-str", raises=TypeError)
def _():
    with rebound(result, "get_error_message", returns_int):
        yield lambda: ServiceResult(False, ErrorCode.SUCCESS)


@prepared("result.ServiceResult/message-table-missing", raises=NameError)
def _():
    with rebound(codes, "ERROR_CODE_MESSAGES"):
        yield lambda: ServiceResult(False, ErrorCode.SUCCESS)


@prepared("result.ServiceResult/message-from-builtins")
def _():
    with rebound(result, "get_error_message"), rebound(builtins, "get_error_message", lambda code: "内置"):
        yield lambda: ServiceResult(False, ErrorCode.SUCCESS)


@prepared("result.ServiceResult.__repr__/code-value-missing", raises=NameError)
def _():
    with rebound(result, "_get_code_value"):
        yield lambda: repr(OK_RESULT)


@prepared("result.ServiceResult.success/enumeration-missing", raises=NameError)
def _():
    with rebound(result, "ErrorCode"):
        yield lambda: ServiceResult.success()


@prepared("result.ServiceResult.from_exception/exceptions-not-importable", raises=ImportError)
def _():
    with rebound(sys.modules, "palvin.exceptions", None):
        yield lambda: ServiceResult.from_exception(VALUE_ERROR)


@prepared("result.ServiceResult.from_exception/base-class-missing", raises=ImportError)
def _():
    with rebound(exceptions, "PalvinError"):
        yield lambda: ServiceResult.from_exception(VALUE_ERROR)


# -- the function objects the three modules share

calls(
    ("function/annotations", lambda: raise_for_error.__annotations__),
    ("function/annotate", lambda: ServiceResult.fail.__annotate__(1)),
    ("function/code", lambda: get_error_message.__code__),
    ("function/defaults", lambda: raise_for_error.__defaults__),
    ("function/kwdefaults", lambda: raise_for_error.__kwdefaults__),
    ("function/repr", lambda: repr(get_error_message)),
    ("function/reduce", lambda: get_error_message.__reduce__()),
    ("function/bound-method", lambda: OK_RESULT.to_dict),
    ("function/call-with-a-tuple-and-a-dict", lambda: type(get_error_message).__call__(get_error_message, code=1)),
    ("function/name-not-str", lambda: setattr(get_error_message, "__name__", 1), TypeError),
)


@prepared("function/rename")
def _():
    def rename():
        get_error_message.__name__ = "改名"
        get_error_message.__qualname__ = "x.改名"

    name, qualname = get_error_message.__name__, get_error_message.__qualname__
    try:
        yield rename
    finally:
        get_error_message.__name__, get_error_message.__qualname__ = name, qualname


@prepared("function/dict")
def _():
    def mark():
        get_error_message.marker = 1

    try:
        yield mark
    finally:
        vars(get_error_message).pop("marker", None)


# -- the road of a failure, through the companions' classes


def _road(code, **context):
    try:
        raise_for_error(code, **context)
    except PalvinError as error:
        return ServiceResult.from_exception(error).to_dict()
    raise AssertionError("raise_for_error returned")


class _WatermarkError(PalvinError):
    error_code = CUSTOM


calls(
    ("road/rate-limit", lambda: _road(ErrorCode.RATE_LIMIT, extra_data=PAYLOAD)),
    ("road/success", lambda: ServiceResult.success(data=PAYLOAD).to_dict()),
)


@prepared("road/custom-code-and-class")
def _():
    with rebound(CODE_MAP, CUSTOM, _WatermarkError):
        yield lambda: _road(CUSTOM, request_id="r7")
