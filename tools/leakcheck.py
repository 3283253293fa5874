"""Reference-leak hunt over every public path of palvin, run by the debug
interpreter against modules built for it (`make leakcheck`).

It works the way CPython's own refleak hunting does: each path runs a few
times to fill caches, then several more repetitions are measured with
sys.gettotalrefcount() and sys.getallocatedblocks(); a path whose every
measured repetition grows either count leaks. A leaked reference per call
is a leaked object per request in a service, so every error path is here too.
"""

import argparse
import builtins
import contextlib
import gc
import sys

import palvin.codes as codes
import palvin.exceptions as exceptions
import palvin.handler as handler
import palvin.registry as registry
import palvin.result as result
from palvin.codes import ErrorCode, get_error_message
from palvin.handler import raise_for_error, register_error_code
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

PATHS = {}
MISSING = object()


def path(function):
    PATHS[function.__name__] = function
    return function


def expect(error, function, /, *args, **kwargs):
    try:
        function(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{function!r} did not raise {error.__name__}")


@contextlib.contextmanager
def rebound(namespace, name, value=MISSING):
    """Rebinds (or, without a value, deletes) a name for the block."""
    namespace = namespace if isinstance(namespace, dict) else vars(namespace)
    saved = namespace.get(name, MISSING)
    if value is MISSING:
        namespace.pop(name, None)
    else:
        namespace[name] = value
    try:
        yield
    finally:
        if saved is MISSING:
            namespace.pop(name, None)
        else:
            namespace[name] = saved


class Text(str):
    pass


class Mapping(dict):
    pass


class Value:
    def __init__(self, value):
        self.value = value


class Unformattable:
    def __format__(self, spec):
        raise LookupError("no text")


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class OddMessage(CustomErrorCode):
    msg = property(lambda self: 5)


class Recording(ServiceResult):
    pass


class Raising(Exception):
    def __init__(self, *args, **kwargs):
        raise RuntimeError("cannot construct")


class NotException(Exception):
    def __new__(cls, *args, **kwargs):
        return 7


CUSTOM = CustomErrorCode("LEAK_CHECK", "自定义错误")
NO_MESSAGE = CustomErrorCode("NO_MESSAGE")
PAYLOAD = {"items": [1, 2, 3], "nested": {"k": "v"}}


# ---- palvin.codes --------------------------------------------------------------


@path
def messages_of_codes():
    for code in (ErrorCode.RATE_LIMIT, 1004, 1003.0, 9999, 2.5, "1004", None, True, CUSTOM, NO_MESSAGE):
        get_error_message(code)
    get_error_message(code=ErrorCode.SUCCESS)


@path
def member_properties():
    for member in ErrorCode:
        member.code, member.msg
    ErrorCode.msg.fget(5)
    ErrorCode.code.fget(Value(2.5)), ErrorCode.code.fget(Value(None))


@path
def codes_binding_errors():
    expect(TypeError, get_error_message)
    expect(TypeError, get_error_message, 1, 2)
    expect(TypeError, get_error_message, 1, code=1)
    expect(TypeError, get_error_message, error=1)
    expect(TypeError, ErrorCode.msg.fget)


@path
def codes_result_check_errors():
    expect(TypeError, get_error_message, OddMessage("X"))
    expect(TypeError, ErrorCode.code.fget, Value("7"))
    with rebound(codes.ERROR_CODE_MESSAGES, ErrorCode.RATE_LIMIT, Text("x")):
        expect(TypeError, get_error_message, ErrorCode.RATE_LIMIT)


@path
def codes_lookup_errors():
    expect(TypeError, get_error_message, [1])
    expect(LookupError, get_error_message, Unformattable())
    with rebound(codes, "ERROR_CODE_MESSAGES"):
        expect(NameError, get_error_message, 1)
        expect(NameError, lambda: ErrorCode.SUCCESS.msg)
    with rebound(codes, "ERROR_CODE_MESSAGES", object()):
        expect(AttributeError, get_error_message, 1)


@path
def codes_import_errors():
    with rebound(sys.modules, "palvin.registry", None):
        expect(ImportError, get_error_message, 1)
    with rebound(registry, "CustomErrorCode"):
        expect(ImportError, get_error_message, 1)


# ---- palvin.result --------------------------------------------------------------


@path
def results_built_directly():
    for flag in (True, 0, [], "x"):
        r = ServiceResult(flag, ErrorCode.RATE_LIMIT, None, PAYLOAD, ValueError("v"))
        r.is_success, r.code, r.msg, r.data, r.exception, bool(r), repr(r), r.to_dict()
    ServiceResult(False, CUSTOM, "").to_dict()
    ServiceResult(is_success=True, code=ErrorCode.SUCCESS, msg="m", data=PAYLOAD)


@path
def result_factories():
    ServiceResult.success(PAYLOAD), ServiceResult.success(msg="")
    ServiceResult.fail(ErrorCode.QUOTA_EXCEEDED, exception=KeyError("k")), ServiceResult.fail(CUSTOM, "m")
    ServiceResult.from_exception(exceptions.RateLimitError("x", extra_data=PAYLOAD))
    ServiceResult.from_exception(ValueError("bad")), ServiceResult.from_exception(exc=ValueError())
    Recording.success(), Recording.fail(CUSTOM), Recording.from_exception(ValueError())


@path
def result_argument_errors():
    expect(TypeError, ServiceResult, True, 0, 1)
    expect(TypeError, ServiceResult, True, 0, Text("x"))
    expect(TypeError, ServiceResult, True, 0, exception=KeyboardInterrupt())
    expect(ZeroDivisionError, ServiceResult, Untruthful(), 0)
    expect(TypeError, ServiceResult)
    expect(TypeError, ServiceResult, True, 0, None, None, None, None)
    expect(TypeError, ServiceResult, True, 0, extra=1)
    expect(TypeError, ServiceResult.success, msg=None)
    expect(TypeError, ServiceResult.success, 1, "a", 2)
    expect(TypeError, ServiceResult.fail)
    expect(TypeError, ServiceResult.fail, 0, Text("x"))
    expect(TypeError, ServiceResult.fail, 0, exception="x")
    expect(TypeError, ServiceResult.from_exception, None)
    expect(TypeError, ServiceResult.from_exception)


@path
def result_body_errors():
    r = ServiceResult(False, 1003)
    expect(AttributeError, repr, r)
    expect(AttributeError, r.to_dict)
    r = ServiceResult(True, ErrorCode.SUCCESS)
    r._msg, r._exception, r._is_success = 5, "x", 1
    expect(TypeError, lambda: r.msg)
    expect(TypeError, lambda: r.exception)
    expect(TypeError, bool, r)
    expect(AttributeError, setattr, r, "code", 1)
    error = exceptions.PalvinError("m")
    error.error_msg = 5
    expect(TypeError, ServiceResult.from_exception, error)


@path
def result_name_and_import_errors():
    with rebound(result, "get_error_message", lambda code: 42):
        expect(TypeError, ServiceResult, False, ErrorCode.SUCCESS)
    with rebound(result, "_get_code_value"):
        expect(NameError, repr, ServiceResult.success())
    with rebound(result, "ErrorCode"):
        expect(NameError, ServiceResult.success)
    with rebound(codes, "ERROR_CODE_MESSAGES"):
        expect(NameError, ServiceResult, False, ErrorCode.SUCCESS)
    with rebound(sys.modules, "palvin.exceptions", None):
        expect(ImportError, ServiceResult.from_exception, ValueError())
    with rebound(exceptions, "PalvinError"):
        expect(ImportError, ServiceResult.from_exception, ValueError())


# ---- palvin.handler --------------------------------------------------------------


@path
def raising_by_code():
    for member in ErrorCode:
        expect(exceptions.PalvinError, raise_for_error, member)
    expect(exceptions.PalvinError, raise_for_error, CUSTOM, "m", PAYLOAD, request_id="r", context={"a": 1})
    expect(exceptions.PalvinError, raise_for_error, 1003, extra_data=PAYLOAD)
    try:
        raise ValueError("handled")
    except ValueError:
        expect(exceptions.PalvinError, raise_for_error, NO_MESSAGE)


@path
def handler_argument_errors():
    expect(TypeError, raise_for_error)
    expect(TypeError, raise_for_error, 1, None, None, 4)
    expect(TypeError, raise_for_error, 1, "m", error_msg="x")
    expect(TypeError, raise_for_error, 1, Text("m"))
    expect(TypeError, raise_for_error, 1, extra_data=Mapping())
    expect(TypeError, raise_for_error, 1, extra_data=[1])
    expect(TypeError, register_error_code, 1)
    expect(TypeError, register_error_code, 1, 2, code=3)


@path
def handler_body_errors():
    table = handler._ERROR_CODE_MAP
    with rebound(table, "raises", Raising), rebound(table, "odd", NotException), rebound(table, "int", 42), \
            rebound(table, "class", lambda *a, **k: KeyError):
        expect(RuntimeError, raise_for_error, "raises", "m")
        expect(TypeError, raise_for_error, "odd", "m")
        expect(TypeError, raise_for_error, "int", "m")
        expect(KeyError, raise_for_error, "class", "m")
    expect(TypeError, raise_for_error, [1], "m")
    expect(TypeError, raise_for_error, ErrorCode.RATE_LIMIT, "m", args=1)
    expect(TypeError, register_error_code, [1], ValueError)
    with rebound(handler, "get_error_message", lambda code: 42):
        expect(TypeError, raise_for_error, 1)
    with rebound(handler, "_ERROR_CODE_MAP"):
        expect(NameError, raise_for_error, 1, "m")
        expect(NameError, register_error_code, 1, 2)
    with rebound(handler, "PalvinError"):
        expect(NameError, raise_for_error, 1, "m")


@path
def registration():
    table = handler._ERROR_CODE_MAP
    with rebound(table, CUSTOM, MISSING):
        register_error_code(CUSTOM, exceptions.ServiceError)
        register_error_code(error_code=CUSTOM, exc_class=exceptions.ServiceError)
        expect(exceptions.ServiceError, raise_for_error, CUSTOM)
    with rebound(handler, "_ERROR_CODE_MAP", {}):
        register_error_code(ErrorCode.RATE_LIMIT, KeyError)


@path
def builtins_fallback():
    with rebound(codes, "ERROR_CODE_MESSAGES"), rebound(builtins, "ERROR_CODE_MESSAGES", {0: "内置"}):
        get_error_message(0)


# ---- measuring --------------------------------------------------------------------


def clear_caches():
    getattr(sys, "_clear_internal_caches", getattr(sys, "_clear_type_cache", lambda: None))()
    gc.collect()


def measure(function, inner, warmups, repetitions):
    """Deltas of total references and allocated blocks between repetitions."""
    # Only deltas are kept, and small ints are shared objects, so recording
    # them allocates nothing that a repetition could be blamed for.
    ref_deltas, block_deltas = [0] * repetitions, [0] * repetitions
    refs = blocks = 0
    for i in range(warmups + repetitions):
        for _ in range(inner):
            function()
        clear_caches()
        last_refs, last_blocks = refs, blocks
        refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
        if i >= warmups:
            ref_deltas[i - warmups] = refs - last_refs
            block_deltas[i - warmups] = blocks - last_blocks
    return ref_deltas, block_deltas


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inner", type=int, default=20, help="calls of a path per repetition")
    parser.add_argument("--warmups", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=6)
    args = parser.parse_args()
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("leakcheck needs the debug interpreter (python3.14d)")

    leaked_refs = 0
    leaking = []
    for name, function in PATHS.items():
        function()  # fails loudly here if a path no longer does what it says
        ref_deltas, block_deltas = measure(function, args.inner, args.warmups, args.repetitions)
        # Growth in every measured repetition is a leak; a one-off (a cache
        # filled late) is not.
        leaks = all(d > 0 for d in ref_deltas) or all(d > 0 for d in block_deltas)
        print(f"{'LEAK' if leaks else 'ok  '} {name:<32} refs {ref_deltas} blocks {block_deltas}")
        if leaks:
            leaking.append(name)
            leaked_refs += sum(ref_deltas)
    total = args.warmups + args.repetitions
    print(f"leaked references: {leaked_refs} over {total} repetitions of {len(PATHS)} paths "
          f"({args.inner} calls each; leaking paths: {', '.join(leaking) or 'none'})")
    sys.exit(1 if leaking else 0)


if __name__ == "__main__":
    main()
