"""The operations the benchmarks measure, and the sides they measure them on.

Every operation is one statement text, run the same on each side after a
setup that binds the function and its arguments to locals:

- ``palvin``: palvin's extension modules;
- ``palvin_py``: the same API in plain Python (``bench/palvin_py``), the
  yardstick of every target ratio;
- ``floor``: for the one-argument functions only, palvin's modules with those
  functions replaced by the same bodies written as plain C functions
  (``bench/floor.cpp``, built into ``build/bench``), on copies of palvin's
  classes. palvin's cost above the floor is its frame's.

Before anything is measured, every operation runs once on each side and the
results are compared (``check_agreement``): a side that does something else
is no yardstick.
"""

from __future__ import annotations

import enum
import importlib
import os
import sys
import types
from dataclasses import dataclass

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
EXT_DIR = os.path.join(ROOT, "build", "bench")  # bench's own extension modules (make bench-ext)
for _path in (EXT_DIR, BENCH_DIR, ROOT):
    if _path not in sys.path:
        sys.path.insert(0, _path)

MODULES = ("codes", "handler", "result", "exceptions", "registry")


@dataclass(frozen=True)
class Operation:
    key: str
    label: str
    setup: str
    stmt: str
    # Targets of palvin / plain Python: in time (None: none set), and in
    # instructions per operation.
    target: float | None
    # An expression, evaluated after the setup, whose value all sides must
    # agree on.
    check: str
    instruction_target: float | None = None
    # Whether the floor has this operation's function (a one-argument one).
    floor: bool = False
    # Largest palvin - floor in instructions per operation (None: none set).
    floor_target: float | None = None


RESULT = "r = result.ServiceResult.success({'id': 1})"
RATE_LIMIT = "a = codes.ErrorCode.RATE_LIMIT"
# A one-argument function (a property getter, __bool__) may cost this many
# instructions per call more than the same body as a plain C function.
GETTER_OVER_FLOOR = 20

OPERATIONS = (
    Operation("get_error_message_member", "get_error_message(ErrorCode.RATE_LIMIT)",
              f"f = codes.get_error_message; {RATE_LIMIT}", "f(a)", 0.25, "f(a)"),
    Operation("get_error_message_unknown", "get_error_message(9999)",
              "f = codes.get_error_message; a = 9999", "f(a)", 0.33, "f(a)"),
    Operation("get_error_message_custom", "get_error_message(custom_code)",
              "f = codes.get_error_message; a = registry.CustomErrorCode('MY_ERROR', '自定义错误')",
              "f(a)", 0.32, "f(a)"),
    Operation("member_msg", "ErrorCode.RATE_LIMIT.msg", RATE_LIMIT, "a.msg", 0.55, "a.msg"),
    Operation("member_code", "ErrorCode.RATE_LIMIT.code", RATE_LIMIT, "a.code", 0.6, "(type(a.code), a.code)",
              instruction_target=0.4, floor=True, floor_target=GETTER_OVER_FLOOR),
    Operation("success", "ServiceResult.success(payload)",
              "f = result.ServiceResult.success; a = {'id': 1}", "f(a)", 0.6, "f(a)"),
    Operation("fail", "ServiceResult.fail(ErrorCode.RATE_LIMIT)",
              f"f = result.ServiceResult.fail; {RATE_LIMIT}", "f(a)", 0.25, "f(a)"),
    Operation("from_exception_palvin", 'ServiceResult.from_exception(RateLimitError("x"))',
              "f = result.ServiceResult.from_exception; a = exceptions.RateLimitError('x')",
              "f(a)", 0.3, "f(a)"),
    Operation("from_exception_other", 'ServiceResult.from_exception(ValueError("bad"))',
              "f = result.ServiceResult.from_exception; a = ValueError('bad')", "f(a)", 0.3, "f(a)"),
    Operation("construct", 'ServiceResult(True, ErrorCode.RATE_LIMIT, "m")',
              f"f = result.ServiceResult; {RATE_LIMIT}; m = 'm'", "f(True, a, m)", 1.0, "f(True, a, m)",
              instruction_target=1.45),
    # On the floor, to_dict is called as a method descriptor of the
    # interpreter's own type, which the interpreter calls through a
    # specialised instruction no other type gets: that floor is out of reach.
    Operation("to_dict", "result.to_dict()", RESULT, "r.to_dict()", 0.5, "r.to_dict()",
              instruction_target=0.75, floor=True),
    Operation("repr", "repr(result)", f"{RESULT}; f = repr", "f(r)", 0.5, "f(r)",
              instruction_target=0.85, floor=True),
    Operation("result_is_success", "result.is_success", RESULT, "r.is_success", None, "r.is_success",
              floor=True, floor_target=GETTER_OVER_FLOOR),
    Operation("result_code", "result.code", RESULT, "r.code", None, "r.code",
              floor=True, floor_target=GETTER_OVER_FLOOR),
    Operation("result_msg", "result.msg", RESULT, "r.msg", 1.45, "r.msg",
              instruction_target=1.4, floor=True, floor_target=GETTER_OVER_FLOOR),
    Operation("result_data", "result.data", RESULT, "r.data", None, "r.data",
              floor=True, floor_target=GETTER_OVER_FLOOR),
    # A stored exception, so that the getter's instance check has work to do.
    Operation("result_exception", "result.exception",
              "r = result.ServiceResult.from_exception(ValueError('bad'))", "r.exception", None,
              "r.exception", floor=True, floor_target=GETTER_OVER_FLOOR),
    Operation("bool", "bool(result)", f"{RESULT}; f = bool", "f(r)", 0.6, "f(r)",
              instruction_target=0.7, floor=True, floor_target=GETTER_OVER_FLOOR),
    Operation("raise_for_error", "raise_for_error(ErrorCode.RATE_LIMIT, extra_data=d), caught",
              f"f = handler.raise_for_error; {RATE_LIMIT}; d = {{'request_id': 'r-1'}}; e = exceptions.PalvinError",
              "try:\n    f(a, extra_data=d)\nexcept e:\n    pass", 0.4, "_raised(f, a, extra_data=d)",
              instruction_target=0.5),
)


def select(only: str) -> list[Operation]:
    """The operations whose key contains one of the comma-separated texts (all for "")."""
    wanted = [text.strip() for text in only.split(",") if text.strip()]
    chosen = [op for op in OPERATIONS if not wanted or any(text in op.key for text in wanted)]
    if not chosen:
        raise SystemExit(f"--only {only!r} matches no operation; the keys are: {', '.join(op.key for op in OPERATIONS)}")
    return chosen


# ---- sides ----------------------------------------------------------------------------

def _load_package(package: str) -> types.SimpleNamespace:
    return types.SimpleNamespace(**{name: importlib.import_module(f"{package}.{name}") for name in MODULES})


def _floor_error_code(error_code: type, floor: types.ModuleType) -> type:
    """A copy of ErrorCode, the same members, whose ``code`` getter is the floor's."""
    copy = enum.IntEnum(error_code.__name__, {member.name: member.value for member in error_code},
                        module=error_code.__module__)
    copy.code = property(floor.member_code)
    return copy


def _floor_service_result(service_result: type, floor: types.ModuleType) -> type:
    """A copy of ServiceResult whose getters, __bool__, __repr__ and to_dict are the floor's.

    Its constructor and factories stay palvin's, so its instances hold what
    palvin's do.
    """
    namespace = {name: value for name, value in vars(service_result).items()
                 if name not in ("__dict__", "__weakref__")}
    namespace.update({name: property(getattr(floor, name))
                      for name in ("is_success", "code", "msg", "data", "exception")})
    namespace.update(__bool__=floor.truth, __repr__=floor.repr, to_dict=floor.to_dict)
    return type(service_result.__name__, service_result.__bases__, namespace)


def _load_floor(palvin: types.SimpleNamespace) -> types.SimpleNamespace | None:
    try:
        floor = importlib.import_module("_floor")
    except ImportError as error:
        print(f"warning: no floor ({error}); `make bench-ext` builds it", file=sys.stderr)
        return None
    side = types.SimpleNamespace(**vars(palvin))
    side.codes = types.SimpleNamespace(ErrorCode=_floor_error_code(palvin.codes.ErrorCode, floor))
    side.result = types.SimpleNamespace(ServiceResult=_floor_service_result(palvin.result.ServiceResult, floor))
    return side


def load_sides() -> dict[str, types.SimpleNamespace]:
    """palvin, palvin_py and, when built, the floor: the modules each side's statements see."""
    sides = {"palvin": _load_package("palvin"), "palvin_py": _load_package("palvin_py")}
    if type(sides["palvin"].codes.get_error_message) is type(sides["palvin_py"].codes.get_error_message):
        print("warning: palvin.codes looks like plain Python; is the build in place?", file=sys.stderr)
    floor = _load_floor(sides["palvin"])
    if floor is not None:
        sides["floor"] = floor
    return sides


def sides_of(op: Operation, sides: dict) -> list[str]:
    """The sides an operation is measured on."""
    return [name for name in sides if name != "floor" or op.floor]


def namespace(side: types.SimpleNamespace) -> dict:
    """The globals an operation's setup and statement run in."""
    return {name: getattr(side, name) for name in MODULES} | {"_raised": _raised}


# ---- agreement ----------------------------------------------------------------------------

def _raised(function, *args, **kwargs):
    try:
        function(*args, **kwargs)
    except BaseException as error:  # noqa: BLE001 - the exception is the value compared
        return error
    return None


def _comparable(value):
    """What must match between the sides: values, not the identity of classes."""
    if isinstance(value, BaseException):
        return (type(value).__name__, value.args, _comparable(getattr(value, "extra_data", None)),
                _comparable(getattr(value, "error_code", None)))
    if type(value).__name__ == "ServiceResult":
        return ("ServiceResult", repr(value), _comparable(value.to_dict()), value.is_success,
                _comparable(value.code), value.msg, _comparable(value.exception))
    if isinstance(value, dict):
        return {key: _comparable(item) for key, item in value.items()}
    if isinstance(value, tuple):
        return tuple(_comparable(item) for item in value)
    if isinstance(value, type):
        return value.__name__
    if isinstance(value, int) and type(value) not in (int, bool):
        return (type(value).__name__, int(value))
    return value


def check_agreement(sides: dict, ops=OPERATIONS) -> list:
    """Run every operation's check on each of its sides; return the disagreements."""
    problems = []
    for op in ops:
        seen = {}
        for name in sides_of(op, sides):
            scope = namespace(sides[name])
            exec(op.setup, scope)
            seen[name] = _comparable(eval(op.check, scope))
        if len({repr(value) for value in seen.values()}) != 1:
            problems.append({"operation": op.key, "values": {k: repr(v) for k, v in seen.items()}})
    return problems
