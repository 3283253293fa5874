"""Hostile input: objects whose dunders raise or misbehave, names rebound or
deleted while a call runs, shared tables changed under a lookup, str and dict
subclasses, huge and non-BMP strings, deep payloads and several threads.

The zoo of hostile objects and the plans of hostile calls with their checks
live in tools/testsupport (`hostile`, `plans`), which `make fuzz`
(tools/fuzz.py) runs at length in worker processes; here a bounded,
deterministic share of them runs in-process (hypothesis), and the fuzzer
itself once in a subprocess, next to targeted cases. Whatever crashes the
process runs in a subprocess.
"""

import re
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import palvin.codes as codes
import palvin.exceptions as exceptions
import palvin.handler as handler
import palvin.registry as registry
import palvin.result as result
from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error, register_error_code
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult, _get_code_value

import testsupport as ts
from testsupport import plans
from testsupport import HCode, HDict, HInt, Hostile, HostileBase, HStr, Probe

# The fuzzer, beside the support package.
FUZZER = Path(plans.__file__).resolve().parents[1] / "fuzz.py"
PREFIX = "未知错误码: "
MEMBER_HASH = hash(ErrorCode.RATE_LIMIT)
# Replacement function names: past the 200 characters a count error quotes, non-BMP, unpaired surrogates.
TEXTS_FOR_NAMES = ("界" * 300, "名字😀\U0010ffff" * 3, "\ud800名\udfff")


@pytest.fixture
def tables():
    """Everything a hostile call may change (tables, module namespaces in their
    order, module-table entries, builtins), taken before the test and put back
    after it; `tables.tables_unchanged()` tells whether the shared tables still
    hold the same entries, by identity and in order."""
    snapshot = ts.Snapshot()
    ts.CTX.reset()
    yield snapshot
    snapshot.restore()


def result_with(code, msg="消息"):
    return ServiceResult(False, code, msg)


# ---- a hostile object's own exception propagates, and nothing changes --------------------------

RAISING = [
    ("format in the fallback", lambda: get_error_message(Probe({"format": ("raise",)}))),
    ("hash in the lookup", lambda: get_error_message(Probe({"hash": ("raise",)}))),
    ("eq against a member", lambda: get_error_message(Probe({"hash": ("ok", MEMBER_HASH), "eq": ("raise",)}))),
    ("format of a str subclass", lambda: get_error_message(HStr("1004", {"format": ("raise",)}))),
    ("hash of an int subclass", lambda: get_error_message(HInt(1003, {"hash": ("raise",)}))),
    ("msg getter, format", lambda: ErrorCode.msg.fget(Probe({"format": ("raise",)}))),
    ("code getter, __get__ of value", lambda: ErrorCode.code.fget(Probe({"value": ("raise",)}))),
    ("code getter, __index__ of value",
     lambda: ErrorCode.code.fget(Probe({"value": ("ok", Probe({"index": ("raise",)}))}))),
    ("custom code, __get__ of msg", lambda: get_error_message(HCode("MY", "m", {"msg": ("raise",)}))),
    ("raise_for_error, message lookup", lambda: raise_for_error(Probe({"format": ("raise",)}))),
    ("raise_for_error, class lookup", lambda: raise_for_error(Probe({"hash": ("raise",)}), "m")),
    ("register, hash", lambda: register_error_code(Probe({"hash": ("raise",)}), ts.Registered)),
    ("register, eq against a key",
     lambda: register_error_code(Probe({"hash": ("ok", MEMBER_HASH), "eq": ("raise",)}), ts.Registered)),
    ("register, BaseException from hash",
     lambda: register_error_code(Probe({"hash": ("raise_base",)}), ts.Registered)),
    ("constructor, bool of the flag", lambda: ServiceResult(Probe({"bool": ("raise",)}), ErrorCode.SUCCESS)),
    ("constructor, message lookup", lambda: ServiceResult(False, Probe({"format": ("raise",)}))),
    ("fail, message lookup", lambda: ServiceResult.fail(HStr("X", {"hash": ("raise_base",)}))),
    ("from_exception, str", lambda: ServiceResult.from_exception(ts.HException({"str": ("raise",)}))),
    ("from_exception, __get__ of error_code",
     lambda: ServiceResult.from_exception(ts.HPalvinError({"error_code": ("raise",)}, "m"))),
    ("from_exception, __get__ of error_msg",
     lambda: ServiceResult.from_exception(ts.HPalvinError({"error_msg": ("raise",)}, "m"))),
    ("_get_code_value, __get__ of code", lambda: _get_code_value(HCode("MY", "m", {"code": ("raise",)}))),
    ("repr of the code value",
     lambda: repr(result_with(HCode("MY", "m", {"code": ("wrong", Probe({"repr": ("raise",)}))})))),
    ("repr of the message", lambda: repr(plans.build_receiver(("tampered", "_msg", ("probe", (("repr", ("raise",)),)))))),
    ("to_dict, __get__ of code", lambda: result_with(HCode("MY", "m", {"code": ("raise",)})).to_dict()),
    ("__class__ in the custom-code test", lambda: get_error_message(Probe({"class": ("raise",)}))),
    ("__class__ in the PalvinError test", lambda: ServiceResult.from_exception(ts.HException({"class": ("raise",)}))),
    ("bool, private attribute read",
     lambda: bool(plans.build_receiver(("hresult", (("getattr", ("raise",)),))))),
]


@pytest.mark.parametrize("call", [row[1] for row in RAISING], ids=[row[0] for row in RAISING])
def test_a_hostile_exception_propagates_unchanged_and_the_tables_stay(tables, call):
    with pytest.raises((Hostile, HostileBase)) as caught:
        call()
    assert caught.value is ts.CTX.raised[-1]
    assert tables.tables_unchanged()


# ---- __instancecheck__ on a rebound class -------------------------------------------------------

INSTANCE_CHECKS = [
    (registry, "CustomErrorCode", lambda: get_error_message(ErrorCode.SUCCESS)),
    (registry, "CustomErrorCode", lambda: ServiceResult(False, ErrorCode.SUCCESS)),
    (result, "CustomErrorCode", lambda: _get_code_value(ErrorCode.SUCCESS)),
    (result, "CustomErrorCode", lambda: repr(result_with(ErrorCode.SUCCESS))),
    (result, "CustomErrorCode", lambda: result_with(ErrorCode.SUCCESS).to_dict()),
    (exceptions, "PalvinError", lambda: ServiceResult.from_exception(ValueError("x"))),
]


@pytest.mark.parametrize("answer", [("raise",), ("raise_base",), ("wrong", Probe({"bool": ("raise",)}))],
                         ids=["raises", "raises BaseException", "answers with a truth that raises"])
@pytest.mark.parametrize("module, name, call", INSTANCE_CHECKS,
                         ids=[f"{m.__name__}.{n}-{k}" for k, (m, n, _) in enumerate(INSTANCE_CHECKS)])
def test_instance_check_of_a_rebound_class(tables, module, name, call, answer):
    stand_in = ts.HCustom if name == "CustomErrorCode" else ts.HPalvin
    stand_in._cfg = {"instancecheck": answer}
    setattr(module, name, stand_in)
    with pytest.raises((Hostile, HostileBase)) as caught:
        call()
    assert caught.value is ts.CTX.raised[-1]
    assert tables.tables_unchanged()


def test_an_instance_check_that_says_yes_to_everything(tables):
    ts.HPalvin._cfg = {"instancecheck": ("ok", True)}
    exceptions.PalvinError = ts.HPalvin
    # A plain ValueError is then read like a PalvinError, and has no error_code.
    with pytest.raises(AttributeError, match="error_code"):
        ServiceResult.from_exception(ValueError("x"))
    ts.HCustom._cfg = {"instancecheck": ("ok", True)}
    result.CustomErrorCode = ts.HCustom
    # A member is then asked for its `code`, the property of the enumeration.
    assert result_with(ErrorCode.RATE_LIMIT).to_dict()["code"] == 1003


def test_a_lying_class_attribute_passes_the_instance_tests(tables):
    # The interpreter's own instance test falls back on __class__.
    posing = Probe({"class": ("ok", CustomErrorCode)})
    assert get_error_message(posing) == "probe msg"
    assert _get_code_value(posing) == "PROBE"
    with pytest.raises(AttributeError, match="error_code"):
        ServiceResult.from_exception(ts.HException({"class": ("ok", PalvinError)}))


@pytest.mark.parametrize("name", [*TEXTS_FOR_NAMES, HStr("名字", {"str": ("raise",), "repr": ("raise",)})],
                         ids=["huge", "non-BMP", "surrogates", "trapped str subclass"])
def test_binding_errors_quote_a_replaced_name_as_it_is(tables, name):
    get_error_message.__name__ = name
    text = str.__str__(name)
    with pytest.raises(TypeError) as caught:
        get_error_message()
    assert str(caught.value) == f"{text[:200]}() takes exactly 1 positional argument (0 given)"
    with pytest.raises(TypeError) as caught:
        get_error_message(1, error=1)
    assert str(caught.value) == f"{text}() got an unexpected keyword argument 'error'"
    assert ts.CTX.raised == []


# ---- names deleted or rebound while the call runs ------------------------------------------------


def deleting(module, name):
    return ("delete", module, name)


MID_CALL_NAME_ERRORS = [
    ("_get_code_message", lambda: ServiceResult(Probe({"bool": deleting("result", "_get_code_message")}), 0)),
    ("_ERROR_CODE_MAP", lambda: raise_for_error(Probe({"format": deleting("handler", "_ERROR_CODE_MAP")}))),
    ("PalvinError", lambda: raise_for_error(Probe({"format": deleting("handler", "PalvinError")}))),
    ("_get_code_value", lambda: plans.build_receiver(
        ("hresult", (("getattr", deleting("result", "_get_code_value")),))).to_dict()),
]


@pytest.mark.parametrize("name, call", MID_CALL_NAME_ERRORS, ids=[row[0] for row in MID_CALL_NAME_ERRORS])
def test_a_name_deleted_during_the_call_is_missed_at_its_next_use(tables, name, call):
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        call()
    assert tables.tables_unchanged()


def test_a_name_deleted_after_its_use_does_not_matter(tables):
    # The table and the enumeration were looked up before the hostile code ran.
    assert get_error_message(Probe({"format": deleting("codes", "ERROR_CODE_MESSAGES")})) == PREFIX + "probe"
    failed = ServiceResult.from_exception(ts.HException({"str": deleting("result", "ErrorCode")}))
    assert failed.code is ErrorCode.UNKNOWN_ERROR
    assert failed.msg == "hostile exception"


def test_a_table_rebound_during_the_lookup_is_not_the_one_written(tables):
    original = handler._ERROR_CODE_MAP
    key = Probe({"hash": ("rebind", "handler", "_ERROR_CODE_MAP", {})})
    assert register_error_code(key, ts.Registered) is None
    assert original[key] is ts.Registered
    assert handler._ERROR_CODE_MAP == {}


# ---- shared tables changed under a lookup ----------------------------------------------------------


def colliding(action):
    """An object that hashes like ErrorCode.RATE_LIMIT and acts when compared with it."""
    return Probe({"hash": ("ok", MEMBER_HASH), "eq": action})


@pytest.mark.parametrize("change", ["messages.clear", "messages.pop", "messages.add"])
def test_message_table_changed_during_the_lookup(tables, change):
    assert get_error_message(colliding(("mutate", change))) == PREFIX + "probe"
    assert type(ServiceResult(False, colliding(("mutate", change))).msg) is str


@pytest.mark.parametrize("change", ["map.clear", "map.pop", "map.add"])
def test_code_map_changed_during_the_lookup(tables, change):
    with pytest.raises(PalvinError) as caught:
        raise_for_error(colliding(("mutate", change)), "m")
    assert type(caught.value) is PalvinError
    key = colliding(("mutate", change))
    register_error_code(key, ts.Registered)
    last_key, last_class = list(handler._ERROR_CODE_MAP.items())[-1]
    assert last_key is key and last_class is ts.Registered


@pytest.mark.parametrize("kind", ["get_error_message", "raise_for_error", "register", "result", "repr"])
def test_reentering_during_a_lookup(tables, kind):
    assert get_error_message(colliding(("reenter", kind))) == PREFIX + "probe"
    assert ServiceResult.fail(colliding(("reenter", kind))).msg == PREFIX + "probe"


def test_unbounded_recursion_ends_in_recursion_error(tables):
    code = Probe({"format": ("recurse",)})
    ts.CTX.top = lambda: get_error_message(code)
    try:
        with pytest.raises(RecursionError):
            ts.CTX.top()
    finally:
        ts.CTX.top = None
    assert tables.tables_unchanged()


# ---- dunders that answer with the wrong type --------------------------------------------------------

def rebound(module, name, value, call):
    setattr(module, name, value)
    return call()


WRONG_TYPES = [
    ("__format__ gives an int", lambda: get_error_message(Probe({"format": ("wrong", 5)})), "__format__ must return a str"),
    ("__hash__ gives a str", lambda: register_error_code(Probe({"hash": ("wrong", "h")}), ts.Registered),
     "__hash__ method should return an integer"),
    ("__bool__ gives an int", lambda: ServiceResult(Probe({"bool": ("wrong", 2)}), 0), "__bool__ should return bool"),
    ("__str__ gives bytes", lambda: ServiceResult.from_exception(ts.HException({"str": ("wrong", b"x")})),
     "__str__ returned non-string"),
    ("__str__ gives a str subclass", lambda: ServiceResult.from_exception(ts.HException({"str": ("wrong", HStr("s", {}))})),
     "Argument 'msg' has incorrect type"),
    ("__index__ gives a float", lambda: ErrorCode.code.fget(Probe({"value": ("ok", Probe({"index": ("wrong", 1.5)}))})),
     "__index__ returned non-int"),
    ("custom msg is a str subclass", lambda: get_error_message(HCode("MY", "m", {"msg": ("wrong", HStr("s", {}))})),
     "^Expected str, got HStr$"),
    ("table get gives an int", lambda: rebound(codes, "ERROR_CODE_MESSAGES", HDict({"get": ("wrong", 5)}),
                                               lambda: get_error_message(ErrorCode.RATE_LIMIT)),
     "^Expected str, got int$"),
    ("message lookup gives a str subclass", lambda: rebound(handler, "get_error_message", lambda code: HStr("s", {}),
                                                            lambda: raise_for_error(ErrorCode.RATE_LIMIT)),
     "^Expected str, got HStr$"),
    ("exception class gives no exception", lambda: rebound(handler, "PalvinError", ts.returns_int,
                                                           lambda: raise_for_error(ErrorCode.UNKNOWN_ERROR)),
     "^raise: exception class must be a subclass of BaseException$"),
]


@pytest.mark.parametrize("call, message", [row[1:] for row in WRONG_TYPES], ids=[row[0] for row in WRONG_TYPES])
def test_wrong_types_end_in_type_error(tables, call, message):
    with pytest.raises(TypeError, match=message):
        call()
    assert tables.tables_unchanged()


# ---- str and dict subclasses -----------------------------------------------------------------------

# Every dunder of these raises, so an exact-type check that consulted one would fail differently.
TRAPPED = {"format": ("raise",), "eq": ("raise",), "hash": ("raise",), "str": ("raise",), "repr": ("raise",)}
EXACT_TYPE_CHECKS = [
    ("raise_for_error msg", lambda: raise_for_error(ErrorCode.RATE_LIMIT, HStr("m", dict(TRAPPED))), "error_msg", "str"),
    ("raise_for_error extra_data", lambda: raise_for_error(ErrorCode.RATE_LIMIT, None, HDict({"get": ("raise",)})),
     "extra_data", "dict"),
    ("constructor msg", lambda: ServiceResult(True, ErrorCode.SUCCESS, HStr("m", dict(TRAPPED))), "msg", "str"),
    ("success msg", lambda: ServiceResult.success(msg=HStr("m", dict(TRAPPED))), "msg", "str"),
    ("fail msg", lambda: ServiceResult.fail(ErrorCode.RATE_LIMIT, HStr("m", dict(TRAPPED))), "msg", "str"),
]


@pytest.mark.parametrize("call, parameter, expected", [row[1:] for row in EXACT_TYPE_CHECKS],
                         ids=[row[0] for row in EXACT_TYPE_CHECKS])
def test_subclasses_are_refused_without_running_their_dunders(tables, call, parameter, expected):
    with pytest.raises(TypeError) as caught:
        call()
    got = "HStr" if expected == "str" else "HDict"
    assert str(caught.value) == f"Argument '{parameter}' has incorrect type (expected {expected}, got {got})"
    assert len(caught.value.__notes__) == 1
    assert ts.CTX.raised == []
    assert tables.tables_unchanged()


def test_str_subclass_keywords_bind_like_their_text(tables):
    assert get_error_message(**{HStr("code", {}): ErrorCode.RATE_LIMIT}) == codes.ERROR_CODE_MESSAGES[ErrorCode.RATE_LIMIT]
    with pytest.raises(exceptions.RateLimitError) as caught:
        raise_for_error(ErrorCode.RATE_LIMIT, **{HStr("request_id", {}): "r1"})
    assert caught.value.request_id == "r1"


# ---- huge, non-BMP and unpaired-surrogate strings; deep payloads --------------------------------------

TEXTS = {
    "huge": "界" * (1 << 20),
    "non-BMP": "错误😀\U0010ffff𝄞" * 1000,
    "surrogates": "\ud800x\udfff",
}


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
def test_texts_travel_unchanged(tables, text):
    assert get_error_message(text) == PREFIX + text
    assert get_error_message(CustomErrorCode("MY", text)) is text
    with pytest.raises(PalvinError) as caught:
        raise_for_error(CustomErrorCode(text, None), text, {"k": text}, **{text[:8]: text})
    assert caught.value.error_msg is text and caught.value.extra_data["k"] is text
    failed = ServiceResult.fail(CustomErrorCode(text, None), text)
    assert failed.to_dict() == {"is_success": False, "code": text, "msg": text, "data": None}
    assert repr(failed) == f"ServiceResult(is_success=False, code={text!r}, msg={text!r})"
    with pytest.raises(TypeError, match=re.escape(f"got an unexpected keyword argument '{text[:8]}'")):
        get_error_message(**{text[:8]: 1})


def test_deep_and_cyclic_payloads_are_held_not_walked(tables):
    deep = plans.ATOMS["deep_list"]
    cyclic = plans.ATOMS["cyclic"]
    for payload in (deep, cyclic, plans.ATOMS["deep_dict"]):
        ok = ServiceResult.success(data=payload)
        assert ok.to_dict()["data"] is payload
        assert repr(ok) == "ServiceResult(is_success=True, code=0, msg='成功')"
        with pytest.raises(exceptions.RateLimitError) as caught:
            raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"payload": payload}, context=payload)
        assert caught.value.extra_data["payload"] is payload and caught.value.context is payload


# ---- the zoo at large: hypothesis in this process, a seeded sweep in a subprocess ---------------------


class DrawChooser:
    """Makes a plan's choices by hypothesis draws, which shrink toward the first option."""

    def __init__(self, data):
        self.data = data

    def pick(self, options):
        return self.data.draw(st.sampled_from(options))

    def weighted(self, pairs):
        # Each option as often as its weight says, rare ones at least once.
        return self.data.draw(st.sampled_from([value for weight, value in pairs for _ in range(max(1, round(weight)))]))

    def coin(self, p):
        return self.data.draw(st.booleans())


@settings(max_examples=800, derandomize=True, database=None, deadline=None,
          suppress_health_check=list(HealthCheck))
@given(st.data())
def test_hostile_calls_keep_the_invariants(data):
    plan = plans.make_plan(DrawChooser(data), plans.KNOWN | plans.UNDOABLE)
    outcome = plans.run_plan(plan)
    assert not outcome.violations, (plans.describe(plan), outcome.violations)


def test_seeded_sweep_in_a_subprocess(run_python):
    done = run_python(script=FUZZER, args=("--calls", "20000", "--seed", "2024", "--jobs", "2",
                                                      "--exclude-known"), timeout=300)
    last = done.stdout.splitlines()[-1] if done.stdout else ""
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert last.startswith("fuzz: 20000 calls, seed 2024, 0 crashes, 0 violations,"), last


def test_threads_registering_raising_and_building_at_once(run_python):
    done = run_python("""
        from testsupport.plans import run_plan
        for args in [(4, 60, True), (4, 60, False), (2, 200, True)]:
            outcome = run_plan(("threads", "pos", args, ()))
            print(outcome.kind, outcome.violations)
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["ok []"] * 3


# ---- reproductions of what this suite found ---------------------------------------------------------


@pytest.mark.parametrize("code", [
    pytest.param("""
        import palvin.codes as codes
        prop = vars(codes.ErrorCode)["msg"]

        class Table:
            def get(self, key, default):
                prop.__init__(lambda self: "replaced")  # drops the getter that is running
                raise KeyError("table")

        codes.ERROR_CODE_MESSAGES = Table()
        try:
            codes.ErrorCode.SUCCESS.msg
        except KeyError:
            print("KeyError")
    """, id="ErrorCode.msg"),
    pytest.param("""
        from palvin.result import ServiceResult
        prop = vars(ServiceResult)["msg"]

        class R(ServiceResult):
            def __getattribute__(self, name):
                if name == "_msg":
                    prop.__init__(lambda self: "replaced")  # drops the getter that is running
                    raise KeyError(name)
                return object.__getattribute__(self, name)

        try:
            R(True, 0, "m").msg
        except KeyError:
            print("KeyError")
    """, id="ServiceResult.msg"),
])
def test_a_getter_replaced_while_it_runs_does_not_crash(run_python, code):
    done = run_python(code)
    assert done.returncode == 0, done.stderr[:1500]
    assert done.stdout == "KeyError\n"


@pytest.mark.parametrize("module, call", [
    ("palvin.registry", lambda: get_error_message(ErrorCode.SUCCESS)),
    ("palvin.exceptions", lambda: ServiceResult.from_exception(ValueError("x"))),
])
def test_an_error_reading_the_module_name_propagates(tables, monkeypatch, module, call):
    monkeypatch.setitem(sys.modules, module, ts.FakeModule({"name": ("raise",)}, module))
    with pytest.raises(Hostile) as caught:
        call()
    assert caught.value is ts.CTX.raised[-1]
