"""The plans of hostile calls, shared by the fuzzer (tools/fuzz.py), which runs
them at length in worker processes, and the suite (tests/test_hostile.py),
which runs a bounded, deterministic share of them in-process.

A plan is plain data, so that it prints and replays: the operation (one
class below per kind of call, its arguments' recipes and its preparation
declared together), the form in which the arguments are passed (`call`), the
recipes of the arguments (`build`), whose hostile objects follow behaviours
(`act`), and the perturbations made around the call (`apply_perturbation`).
`run_plan` makes the call and checks its outcome: a failure is an exception
of a kind the toolkit may raise, or the exception the hostile object raised
itself, or what raise_for_error exists to raise; the shared tables hold the
same entries after a failed call unless a hostile object changed them
itself; a call that succeeded returned what it promises.
"""

from __future__ import annotations

import builtins
import math
import random
import sys
import threading

import palvin.exceptions as exceptions
import palvin.handler as handler
from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error, register_error_code
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

from .hostile import (
    CTX,
    FakeModule,
    HCode,
    HCustom,
    HDict,
    HException,
    HInt,
    HPalvin,
    HPalvinError,
    HResult,
    HStr,
    Hostile,
    HostileBase,
    NotAnInstance,
    Probe,
    Registered,
    returns_bad_class,
    returns_class,
    returns_int,
)
from .originals import CODE_MAP, FUNCTIONS, MESSAGES, MODULES, PRIVATE, get_code_message, get_code_value
from .snapshots import Snapshot, same_items


PALVIN_CLASSES = tuple(c for c in vars(exceptions).values() if isinstance(c, type) and issubclass(c, PalvinError))
# The module-level names the functions read at call time, per module.
NAMES = (
    ("codes", "ERROR_CODE_MESSAGES"),
    ("codes", "get_error_message"),
    ("codes", "ErrorCode"),
    ("handler", "_ERROR_CODE_MAP"),
    ("handler", "get_error_message"),
    ("handler", "PalvinError"),
    ("handler", "ErrorCode"),
    ("result", "ErrorCode"),
    ("result", "CustomErrorCode"),
    ("result", "get_error_message"),
    ("result", "_get_code_value"),
    ("result", "_get_code_message"),
    ("registry", "CustomErrorCode"),
    ("exceptions", "PalvinError"),
)
RESULT_KEYS = ["is_success", "code", "msg", "data", "exception"]
DICT_KEYS = ["is_success", "code", "msg", "data"]

# Exceptions a call of the toolkit may end with besides the ones a hostile
# object raises itself.
DOCUMENTED = (TypeError, NameError, ImportError, AttributeError, RuntimeError)

# Behaviours whose effect a process cannot undo (a property getter replaced
# while it runs is gone for good): the fuzzer starts a fresh worker after one,
# in-process runs leave them out.
UNDOABLE = frozenset({"swap"})
# Behaviours known to fail at present (none now); their reproductions are
# kept as regression tests, and --exclude-known leaves them out.
KNOWN: frozenset[str] = frozenset()


# ---- the value pool -----------------------------------------------------------------------


def _deep_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def _deep_dict(depth):
    value = {}
    for _ in range(depth):
        value = {"k": value}
    return value


_cyclic = []
_cyclic.append(_cyclic)

ATOMS = {
    "member": ErrorCode.RATE_LIMIT,
    "success": ErrorCode.SUCCESS,
    "unknown": ErrorCode.UNKNOWN_ERROR,
    "int1003": 1003,
    "int9999": 9999,
    "int0": 0,
    "neg": -1,
    "true": True,
    "false": False,
    "float1003": 1003.0,
    "nan": math.nan,
    "inf": math.inf,
    "big_int": 2**100,
    "huge_int": 10**5000,
    "str1004": "1004",
    "empty": "",
    "text": "消息",
    "nonbmp": "错误😀\U0010ffff𝄞",
    "huge_str": "界" * (1 << 20),
    "huge_nonbmp": "😀" * (1 << 18),
    "surrogate": "\ud800x\udfff",
    "none": None,
    "bytes": b"x",
    "list": [1],
    "tuple": (1, 2),
    "float": 1.5,
    "custom": CustomErrorCode("MY_ERROR", "自定义错误"),
    "custom_none": CustomErrorCode("NO_MSG"),
    "custom_nonbmp": CustomErrorCode("😀" * 3, "😀" * 1000),
    "deep_list": _deep_list(100_000),
    "deep_dict": _deep_dict(20_000),
    "cyclic": _cyclic,
    "errorcode_cls": ErrorCode,
    "object": object(),
    "exc_value": ValueError("bad"),
    "exc_empty": ValueError(),
    "exc_palvin": exceptions.RateLimitError("限流", extra_data={"k": 1}),
    "exc_keyboard": KeyboardInterrupt(),
    "cls_registered": Registered,
    "cls_custom": CustomErrorCode,
    "cls_rate": exceptions.RateLimitError,
    "cls_palvin": PalvinError,
    "cls_not_instance": NotAnInstance,
    "cls_keyerror": KeyError,
    "fn_int": returns_int,
    "fn_class": returns_class,
    "fn_bad_class": returns_bad_class,
}
EXCEPTION_ATOMS = tuple(v for v in ATOMS.values() if isinstance(v, BaseException))
# What the interpreter itself raises for these numbers: int(nan), int(inf),
# the decimal text of an int past the digit limit, and an int too large for
# an index (item assignment on a rebound table that is no mapping).
CONVERSION_ATOMS = {
    "nan": (ValueError,),
    "inf": (OverflowError,),
    "huge_int": (ValueError, IndexError, OverflowError),
    "big_int": (IndexError, OverflowError),
}

# ---- choosers ---------------------------------------------------------------------------------


class RandomChooser:
    """Makes a plan's choices from a seeded generator."""

    def __init__(self, rng):
        self.rng = rng

    def pick(self, options):
        return options[self.rng.randrange(len(options))]

    def weighted(self, pairs):
        x = self.rng.random() * sum(w for w, _ in pairs)
        for w, v in pairs:
            x -= w
            if x < 0:
                return v
        return pairs[-1][1]

    def coin(self, p):
        return self.rng.random() < p


def chooser_for(seed, index):
    return RandomChooser(random.Random(seed * 1_000_003 + index))


# ---- plan generation: recipes are plain tuples, so a plan can be printed ----------------------

BEHAVIOURS = (
    (30, "ok"),
    (14, "raise"),
    (2, "raise_base"),
    (12, "wrong"),
    (8, "mutate"),
    (7, "delete"),
    (5, "rebind"),
    (5, "reenter"),
    (0.3, "recurse"),
    (0.3, "swap"),
)
OK_PARAMS = {
    "eq": (None, True, False),
    "hash": (None, 1003, 0, hash("MY_ERROR")),
    "bool": (None, False),
    "value": (None, ("atom", "int0"), ("atom", "true"), ("atom", "float1003"), ("atom", "big_int"), ("atom", "none")),
    "instancecheck": (None, True, False),
    "index": (None, 0),
    "class": (None, ("atom", "cls_custom"), ("atom", "cls_palvin"), ("atom", "cls_rate")),
}
WRONG = (
    ("atom", "int0"),
    ("atom", "bytes"),
    ("atom", "none"),
    ("atom", "float"),
    ("atom", "text"),
    ("atom", "list"),
    ("atom", "exc_value"),
    ("hstr", "子类", ()),
    ("probe", (("bool", ("raise",)),)),
    ("atom", "nan"),
    ("atom", "inf"),
    ("hint", 1003, ()),
)
MUTATIONS = ("messages.clear", "messages.pop", "messages.add", "messages.hstr", "map.clear", "map.pop", "map.add")
REENTRIES = ("get_error_message", "raise_for_error", "register", "result", "repr")
REBIND_VALUES = (
    ("atom", "none"),
    ("atom", "int0"),
    ("fresh", "dict"),
    ("hdict", (("get", ("raise",)),)),
    ("hdict", (("get", ("wrong", ("hstr", "子类", ()))),)),
    ("probe", ()),
    ("probe", (("call", ("raise",)),)),
    ("probe", (("call", ("wrong", ("atom", "int0"))),)),
    ("class", "HCustom", (("instancecheck", ("raise",)),)),
    ("class", "HPalvin", (("instancecheck", ("ok", True)),)),
    ("atom", "cls_registered"),
    ("atom", "fn_int"),
)


def gen_rebind_value(ch, exclude, depth):
    """What a module-level name is rebound to: a fixed stand-in, or (not too deep) a fresh hostile one."""
    kind = ch.pick(("fixed", "fixed", "hdict", "probe")) if depth < 1 else "fixed"
    if kind == "hdict":
        return ("hdict", gen_cfg(ch, ("get", "getitem", "setitem"), exclude, depth + 1))
    if kind == "probe":
        return ("probe", gen_cfg(ch, ("get", "call", "instancecheck", "value"), exclude, depth + 1))
    return ch.pick(REBIND_VALUES)


def gen_behaviour(ch, slot, exclude, depth=0):
    """A behaviour for `slot` (the tuples testsupport.act runs), its values as recipes."""
    tag = ch.weighted(tuple(p for p in BEHAVIOURS if p[1] not in exclude))
    if tag == "ok":
        return ("ok", ch.pick(OK_PARAMS.get(slot, (None,))))
    if tag in ("raise", "raise_base", "recurse"):
        return (tag,)
    if tag == "wrong":
        return ("wrong", ch.pick(WRONG))
    if tag == "mutate":
        return ("mutate", ch.pick(MUTATIONS))
    if tag == "delete":
        return ("delete",) + ch.pick(NAMES)
    if tag == "rebind":
        return ("rebind",) + ch.pick(NAMES) + (gen_rebind_value(ch, exclude, depth),)
    if tag == "reenter":
        return ("reenter", ch.pick(REENTRIES))
    return ("swap",)


def gen_cfg(ch, slots, exclude, depth=0):
    count = ch.pick((1, 0, 1, 2, 3))
    return tuple((slot, gen_behaviour(ch, slot, exclude, depth)) for slot in (ch.pick(slots) for _ in range(count)))


PROBE_SLOTS = ("format", "eq", "hash", "bool", "str", "repr", "index", "call", "class", "value", "msg", "code",
               "error_code", "error_msg", "get")
HSTR_SLOTS = ("format", "eq", "hash", "str", "repr")
HINT_SLOTS = ("format", "eq", "hash", "repr", "index")
HCODE_SLOTS = ("eq", "hash", "msg", "code", "format")


def gen_value(ch, role, exclude):
    """A recipe for an argument in `role`: code, msg, data, extra, exception, exc, cls, truth."""
    kind = ch.weighted(ROLE_KINDS[role])
    if kind == "atom":
        return ("atom", ch.pick(ROLE_ATOMS[role]))
    if kind == "probe":
        return ("probe", gen_cfg(ch, PROBE_SLOTS, exclude))
    if kind == "hstr":
        return ("hstr", ch.pick(("1004", "", "消息", "😀" * 7)), gen_cfg(ch, HSTR_SLOTS, exclude))
    if kind == "hint":
        return ("hint", ch.pick((1003, 0, 9999, -1)), gen_cfg(ch, HINT_SLOTS, exclude))
    if kind == "hcode":
        return ("hcode", ch.pick(("MY_ERROR", "😀")), ch.pick(("自定义", None)), gen_cfg(ch, HCODE_SLOTS, exclude))
    if kind == "hdict":
        return ("hdict", gen_cfg(ch, ("get", "getitem", "setitem"), exclude))
    if kind == "tuple":
        return ("tuple", ("probe", gen_cfg(ch, ("hash", "eq"), exclude)))
    if kind == "hpalvin":
        return ("hpalvin", gen_cfg(ch, ("error_code", "error_msg", "str"), exclude),
                gen_value(ch, "code", exclude), ch.pick((("atom", "none"), ("atom", "text"), ("atom", "empty"))))
    if kind == "hexc":
        return ("hexc", gen_cfg(ch, ("str", "class"), exclude))
    if kind == "fresh":
        return ("fresh", ch.pick(("dict", "payload_dict")))
    raise AssertionError(kind)


ROLE_KINDS = {
    "code": ((10, "atom"), (5, "probe"), (2, "hstr"), (3, "hint"), (3, "hcode"), (1, "tuple")),
    "msg": ((10, "atom"), (2, "hstr"), (1, "probe")),
    "data": ((6, "atom"), (1, "probe"), (1, "fresh")),
    "extra": ((6, "atom"), (3, "fresh"), (2, "hdict"), (1, "probe")),
    "exception": ((6, "atom"), (2, "hexc"), (2, "hpalvin"), (1, "probe")),
    "exc": ((4, "atom"), (4, "hexc"), (5, "hpalvin"), (1, "probe")),
    "cls": ((8, "atom"), (2, "probe")),
    "truth": ((6, "atom"), (3, "probe"), (1, "hstr")),
    "kwvalue": ((6, "atom"), (1, "probe")),
}
ROLE_ATOMS = {
    "code": ("member", "success", "unknown", "int1003", "int9999", "int0", "neg", "true", "false", "float1003",
             "nan", "inf", "big_int", "huge_int", "str1004", "empty", "nonbmp", "huge_str", "surrogate", "none",
             "bytes", "list", "tuple", "custom", "custom_none", "custom_nonbmp", "errorcode_cls", "object"),
    "msg": ("none", "empty", "text", "nonbmp", "huge_str", "huge_nonbmp", "surrogate", "int0", "bytes"),
    "data": ("none", "deep_list", "deep_dict", "cyclic", "huge_str", "nonbmp", "object", "list"),
    "extra": ("none", "list", "deep_dict", "text"),
    "exception": ("none", "exc_value", "exc_palvin", "exc_keyboard", "text", "cls_registered"),
    "exc": ("exc_value", "exc_empty", "exc_palvin", "exc_keyboard", "none", "text"),
    "cls": ("cls_registered", "cls_rate", "cls_palvin", "cls_not_instance", "cls_keyerror", "fn_int", "fn_class",
            "fn_bad_class", "none", "int0"),
    "truth": ("true", "false", "none", "int0", "int1003", "empty", "text", "list"),
    "kwvalue": ("none", "text", "nonbmp", "deep_list", "int0"),
}

# How the arguments are passed: the usual forms, and forms the binding must refuse.
FORMS = ((20, "pos"), (8, "kw"), (2, "extra"), (1, "missing"), (2, "unknown"), (1, "dup"), (1, "kw_hstr"))

PERTURBATIONS = ((30, None), (6, "delete"), (4, "rebind"), (2, "builtin"), (1, "sysmod"), (1, "rename"))
# Functions whose __name__ (which the binding errors quote) a plan may replace.
RENAMED = {
    **{name: FUNCTIONS[name] for name in ("get_error_message", "raise_for_error", "register_error_code",
                                          "_get_code_value", "_get_code_message", "ServiceResult.__init__",
                                          "ServiceResult.to_dict", "ServiceResult.fail")},
    "ErrorCode.msg": vars(ErrorCode)["msg"].fget,
}
NAMES_GIVEN = (("atom", "nonbmp"), ("atom", "huge_str"), ("atom", "surrogate"), ("atom", "empty"),
               ("hstr", "名字", (("str", ("raise",)), ("format", ("raise",)), ("repr", ("raise",)))))


def gen_perturbation(ch, exclude):
    kind = ch.weighted(PERTURBATIONS)
    if kind is None:
        return None
    if kind == "delete":
        return ("delete",) + ch.pick(NAMES)
    if kind == "rebind":
        return ("rebind",) + ch.pick(NAMES) + (gen_rebind_value(ch, exclude, 0),)
    if kind == "builtin":
        # Deleted from the module and provided by builtins instead.
        return ("builtin",) + ch.pick(NAMES) + (gen_rebind_value(ch, exclude, 0),)
    if kind == "rename":
        return ("rename", ch.pick(tuple(RENAMED)), ch.pick(("__name__", "__qualname__")), ch.pick(NAMES_GIVEN))
    module = ch.pick(("palvin.registry", "palvin.exceptions"))
    how = ch.pick(tuple(h for h in ("delete", "fake_missing", "fake_raise", "fake_name_raise", "fake_wrong")
                        if h not in exclude))
    return ("sysmod", module, how)


# ---- the recipes of the arguments and the forms of the call (the checks use
# type(), never isinstance(): a hostile __class__ must not run outside the
# call under test) ----------------------------------------------------------------------


def build_cfg(cfg):
    """A configuration recipe, ((slot, behaviour), ...), as the dict that
    testsupport.act reads; the values inside a behaviour are recipes too."""
    out = {}
    for slot, beh in cfg:
        if beh[0] == "wrong":
            beh = ("wrong", build(beh[1]))
        elif beh[0] == "ok" and isinstance(beh[1], tuple):
            beh = ("ok", build(beh[1]))
        elif beh[0] == "rebind":
            beh = beh[:3] + (build(beh[3]),)
        out[slot] = beh
    return out


def build(recipe):
    """The object a recipe describes. A recipe is a tuple:

      ("atom", name)                     the shared value ATOMS[name]
      ("probe", cfg)                     a Probe, every dunder as cfg configures
      ("hstr", text, cfg)                a str subclass with that text
      ("hint", number, cfg)              an int subclass with that value
      ("hcode", code, msg, cfg)          a CustomErrorCode subclass
      ("hdict", cfg)                     a dict subclass holding the default messages
      ("tuple", recipe)                  (1003, that object): hashes through the object
      ("hpalvin", cfg, code, msg)        a PalvinError with that error_code and message
      ("hexc", cfg)                      an exception whose str() and __class__ follow cfg
      ("fresh", "dict" | "payload_dict") a new dict, empty or holding a payload
      ("class", "HCustom" | "HPalvin", cfg)  a stand-in class for CustomErrorCode or PalvinError

    where cfg is a configuration recipe (see build_cfg); the behaviours it
    names are those of testsupport.act.
    """
    kind = recipe[0]
    if kind == "atom":
        CTX.allowed.update(CONVERSION_ATOMS.get(recipe[1], ()))
        return ATOMS[recipe[1]]
    if kind == "probe":
        return Probe(build_cfg(recipe[1]))
    if kind == "hstr":
        return HStr(recipe[1], build_cfg(recipe[2]))
    if kind == "hint":
        return HInt(recipe[1], build_cfg(recipe[2]))
    if kind == "hcode":
        return HCode(recipe[1], recipe[2], build_cfg(recipe[3]))
    if kind == "hdict":
        return HDict(build_cfg(recipe[1]), dict(MESSAGES))
    if kind == "tuple":
        return (1003, build(recipe[1]))
    if kind == "hpalvin":
        err = HPalvinError(build_cfg(recipe[1]), build(recipe[3]))
        err.error_code = build(recipe[2])
        return err
    if kind == "hexc":
        return HException(build_cfg(recipe[1]))
    if kind == "fresh":
        return {} if recipe[1] == "dict" else {"payload": [1, 2, 3], "text": "数据😀"}
    if kind == "class":
        cls = {"HCustom": HCustom, "HPalvin": HPalvin}[recipe[1]]
        cls._cfg = build_cfg(recipe[2])
        return cls
    raise AssertionError(recipe)


def build_receiver(recipe):
    kind = recipe[0]
    if kind == "foreign":
        return build(recipe[1])
    if kind == "hresult":
        HResult._cfg = {}
        r = HResult(True, ErrorCode.SUCCESS, "成功", {"k": 1})
        HResult._cfg = build_cfg(recipe[1])
        return r
    code = build(recipe[1]) if kind == "plain" else ErrorCode.RATE_LIMIT
    r = ServiceResult(False, code, "消息", None, None)
    if kind == "tampered":
        setattr(r, recipe[1], build(recipe[2]))
    elif kind == "deleted":
        delattr(r, recipe[1])
    return r


def build_owner(recipe):
    HResult._cfg = {}
    owner = {"ServiceResult": ServiceResult, "HResult": HResult}.get(recipe[0])
    if owner is None:
        owner = ServiceResult(True, ErrorCode.SUCCESS, "成功")
    HResult._cfg = build_cfg(recipe[1])
    return owner


# ---- calling ---------------------------------------------------------------------------------------


def call(function, args, names, form, kwargs=None):
    """Calls `function` with `args` (for parameters `names`) and further `kwargs` in the given form:

      "pos"       all positionally          "kw"       all by keyword
      "kw_hstr"   by keywords that are str subclasses
      "extra"     one positional argument too many
      "missing"   no arguments at all       "unknown"  an extra keyword that names no parameter
      "dup"       the first parameter both by position and by keyword
    """
    kwargs = kwargs or {}
    if form == "pos":
        return function(*args, **kwargs)
    # Merged beforehand: a keyword given twice at the call site would be
    # refused by the interpreter before the function runs.
    if form == "kw":
        return function(**{**dict(zip(names, args)), **kwargs})
    if form == "kw_hstr":
        merged = {HStr(n, {}): a for n, a in zip(names, args)}
        merged.update(kwargs)
        return function(**merged)
    if form == "extra":
        return function(*args, *[None] * (len(names) - len(args) + 1), **kwargs)
    if form == "missing":
        return function()
    if form == "unknown":
        return function(*args, 未知_parameter=1, **kwargs)
    if form == "dup":
        return function(*args, **{names[0]: None})
    raise AssertionError(form)


def binding_refused(form, required, varkw=False):
    """Whether the binding must refuse this form of call (for a function with `required` parameters;
    99 marks a call whose further keywords repeat a parameter)."""
    if form is None:
        return False
    if form in ("extra", "dup") or (required == 99 and form not in ("missing", "kw", "kw_hstr")):
        return True
    if form == "missing":
        return required > 0
    if form == "unknown":
        return not varkw
    return False


class Outcome:
    """How a call ended ("ok" or the exception's class name) and what it violated."""

    def __init__(self):
        self.kind = "ok"
        self.violations = []

    def violate(self, text):
        self.violations.append(text)


def exact_str_or_none(value):
    return value is None or type(value) is str


class Call:
    """One prepared call: the thunk, what its binding requires, and the check of a normal return."""

    def __init__(self, thunk, required, check, varkw=False, registered=None, form=None):
        self.thunk, self.required, self.check, self.varkw, self.registered = thunk, required, check, varkw, registered
        self.form = form  # the form the arguments are passed in; None: not through `call`


# ---- operations: each kind of call, its recipe and its preparation declared together ------------------

OPS: dict[str, type[Operation]] = {}


class Operation:
    """One kind of call the fuzzer makes. `recipe(ch, ex)` draws the recipes of
    its arguments with the chooser `ch`, leaving out the behaviours in `ex`;
    `prepare(form, args, out)` builds them and returns the Call, whose check
    judges a normal return (reporting to the Outcome `out`). Declaring a
    subclass registers it; `weight` is how often a plan picks it."""

    name: str
    weight: float

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        OPS[cls.name] = cls

    @staticmethod
    def recipe(ch, ex):
        raise NotImplementedError

    @staticmethod
    def prepare(form, args, out):
        raise NotImplementedError


class GetErrorMessage(Operation):
    """get_error_message(code)"""

    name, weight = "get_error_message", 10

    @staticmethod
    def recipe(ch, ex):
        return (gen_value(ch, "code", ex),)

    @staticmethod
    def prepare(form, args, out):
        code = build(args[0])
        return Call(lambda: call(get_error_message, [code], ["code"], form), 1,
                    lambda v: exact_str_or_none(v) or out.violate(f"get_error_message returned {type(v).__name__}"),
                    form=form)


def member_property(attr, form, args, out):
    """ErrorCode.code or .msg, read as a property of a member or through its getter from anything."""
    subject = build(args[1])
    if args[0] == "property" and type(subject) is ErrorCode:
        thunk, form = (lambda: getattr(subject, attr)), None
        CTX.in_getter = True
    else:
        fget = vars(ErrorCode)[attr].fget
        thunk = lambda: call(fget, [subject], ["self"], form)  # noqa: E731
    if attr == "code":
        return Call(thunk, 1, lambda v: v is None or type(v) is int or out.violate(
            f"code returned {type(v).__name__}"), form=form)
    return Call(thunk, 1, lambda v: exact_str_or_none(v) or out.violate(f"msg returned {type(v).__name__}"),
                form=form)


class CodeGetter(Operation):
    """ErrorCode.code"""

    name, weight = "code_getter", 4

    @staticmethod
    def recipe(ch, ex):
        return (ch.pick(("fget", "property")), gen_value(ch, "code", ex))

    @staticmethod
    def prepare(form, args, out):
        return member_property("code", form, args, out)


class MsgGetter(Operation):
    """ErrorCode.msg"""

    name, weight = "msg_getter", 5

    @staticmethod
    def recipe(ch, ex):
        return (ch.pick(("fget", "property")), gen_value(ch, "code", ex))

    @staticmethod
    def prepare(form, args, out):
        return member_property("msg", form, args, out)


class RaiseForError(Operation):
    """raise_for_error(error_code, error_msg, extra_data, **context)"""

    name, weight = "raise_for_error", 10

    @staticmethod
    def recipe(ch, ex):
        kwargs = ch.pick(((), (("request_id", "r1"),), (("上下文😀", "v"),), (("hstr", "k"),), (("args", 1),),
                          (("error_code", 1),)))
        return (gen_value(ch, "code", ex), gen_value(ch, "msg", ex), gen_value(ch, "extra", ex),
                tuple((k, gen_value(ch, "kwvalue", ex)) for k, _ in kwargs))

    @staticmethod
    def prepare(form, args, out):
        code, msg, extra = build(args[0]), build(args[1]), build(args[2])
        kwargs = {(HStr("k", {}) if k == "hstr" else k): build(v) for k, v in args[3]}
        CTX.allowed.update(PALVIN_CLASSES + (Registered, HPalvin))
        names = ["error_code", "error_msg", "extra_data"]
        required = 1 if not any(k in names for k in kwargs) else 99  # a keyword repeating a parameter
        return Call(lambda: call(raise_for_error, [code, msg, extra], names, form, kwargs), required,
                    lambda v: out.violate("raise_for_error returned normally"), varkw=True, form=form)


class RegisterErrorCode(Operation):
    """register_error_code(error_code, exc_class)"""

    name, weight = "register_error_code", 6

    @staticmethod
    def recipe(ch, ex):
        return (gen_value(ch, "code", ex), gen_value(ch, "cls", ex))

    @staticmethod
    def prepare(form, args, out):
        key, cls = build(args[0]), build(args[1])
        return Call(lambda: call(register_error_code, [key, cls], ["error_code", "exc_class"], form), 2,
                    lambda v: v is None or out.violate(f"register_error_code returned {type(v).__name__}"),
                    registered=cls, form=form)


class Construct(Operation):
    """ServiceResult(is_success, code, msg, data, exception), or the same through HResult"""

    name, weight = "construct", 8

    @staticmethod
    def recipe(ch, ex):
        return (ch.pick(("ServiceResult", "HResult")), gen_cfg(ch, ("getattr", "setattr"), ex),
                gen_value(ch, "truth", ex), gen_value(ch, "code", ex), gen_value(ch, "msg", ex),
                gen_value(ch, "data", ex), gen_value(ch, "exception", ex))

    @staticmethod
    def prepare(form, args, out):
        HResult._cfg = build_cfg(args[1])
        owner = ServiceResult if args[0] == "ServiceResult" else HResult
        values = [build(a) for a in args[2:]]

        def check(r):
            if not issubclass(type(r), owner):
                return out.violate(f"constructor returned {type(r).__name__}")
            if owner is ServiceResult:
                state = vars(r)
                if type(state.get("_is_success")) is not bool:
                    out.violate("_is_success is no bool")
                if type(values[2]) is str and values[2] and state.get("_msg") is not values[2]:
                    out.violate("non-empty message not stored")
                if state.get("_exception") is not values[4]:
                    out.violate("exception not stored")

        return Call(lambda: call(owner, values, RESULT_KEYS, form), 2, check, form=form)


def gen_receiver(ch, ex):
    """A result to read from: built normally, tampered with, an HResult, or a foreign object."""
    kind = ch.pick(("plain", "tampered", "deleted", "hresult", "foreign"))
    if kind == "plain":
        return (kind, gen_value(ch, "code", ex))
    if kind == "tampered":
        return (kind, ch.pick(PRIVATE), gen_value(ch, ch.pick(("code", "msg", "truth", "exception")), ex))
    if kind == "deleted":
        return (kind, ch.pick(PRIVATE))
    if kind == "hresult":
        return (kind, gen_cfg(ch, ("getattr",), ex))
    return (kind, gen_value(ch, "code", ex))


class Property(Operation):
    """A property of ServiceResult, read as an attribute or through its getter from anything"""

    name, weight = "property", 8

    @staticmethod
    def recipe(ch, ex):
        return (ch.pick(("is_success", "code", "msg", "data", "exception")), ch.pick(("attribute", "fget")),
                gen_receiver(ch, ex))

    @staticmethod
    def prepare(form, args, out):
        prop, how, receiver = args[0], args[1], build_receiver(args[2])
        if how == "attribute" and issubclass(type(receiver), ServiceResult):
            thunk, form = (lambda: getattr(receiver, prop)), None
            CTX.in_getter = True
        else:
            fget = vars(ServiceResult)[prop].fget
            thunk = lambda: call(fget, [receiver], ["self"], form)  # noqa: E731

        def check(v):
            if prop == "msg" and not exact_str_or_none(v):
                out.violate(f"msg property returned {type(v).__name__}")
            if prop == "exception" and not (v is None or issubclass(type(v), Exception)):
                out.violate(f"exception property returned {type(v).__name__}")

        return Call(thunk, 1, check, form=form)


class Bool(Operation):
    """bool(result), or ServiceResult.__bool__ called on anything"""

    name, weight = "bool", 3

    @staticmethod
    def recipe(ch, ex):
        return (ch.pick(("bool", "method")), gen_receiver(ch, ex))

    @staticmethod
    def prepare(form, args, out):
        receiver = build_receiver(args[1])
        if args[0] == "bool" and issubclass(type(receiver), ServiceResult):
            return Call(lambda: bool(receiver), 0, lambda v: type(v) is bool or out.violate("bool() gave no bool"))
        return Call(lambda: call(ServiceResult.__bool__, [receiver], ["self"], form), 1, lambda v: None, form=form)


class Repr(Operation):
    """repr(result), or ServiceResult.__repr__ called on anything"""

    name, weight = "repr", 5

    @staticmethod
    def recipe(ch, ex):
        return (ch.pick(("repr", "method")), gen_receiver(ch, ex))

    @staticmethod
    def prepare(form, args, out):
        receiver = build_receiver(args[1])
        if args[0] == "repr" and issubclass(type(receiver), ServiceResult):
            return Call(lambda: repr(receiver), 0, lambda v: type(v) is str or out.violate("repr() gave no str"))
        return Call(lambda: call(ServiceResult.__repr__, [receiver], ["self"], form), 1,
                    lambda v: type(v) is str or out.violate(f"__repr__ returned {type(v).__name__}"), form=form)


class ToDict(Operation):
    """ServiceResult.to_dict called on anything"""

    name, weight = "to_dict", 5

    @staticmethod
    def recipe(ch, ex):
        return (gen_receiver(ch, ex),)

    @staticmethod
    def prepare(form, args, out):
        receiver = build_receiver(args[0])

        def check(v):
            if type(v) is not dict or list(v) != DICT_KEYS:
                out.violate(f"to_dict returned {type(v).__name__} {list(v) if isinstance(v, dict) else ''}")

        return Call(lambda: call(ServiceResult.to_dict, [receiver], ["self"], form), 1, check, form=form)


def gen_factory_owner(ch, ex):
    return (ch.pick(("ServiceResult", "HResult", "instance")), gen_cfg(ch, ("getattr", "setattr"), ex))


def factory(name, form, owner_recipe, values, names, required, out):
    """A class method of ServiceResult, called through the class, a subclass or an instance."""
    owner = build_owner(owner_recipe)
    cls = owner if isinstance(owner, type) else type(owner)
    method = getattr(owner, name)

    def check(r):
        if not issubclass(type(r), cls):
            return out.violate(f"{name} returned {type(r).__name__}")
        if cls is ServiceResult:
            state = vars(r)
            flag = state.get("_is_success")
            if flag is not (name == "success"):
                out.violate(f"{name} built a result with _is_success {flag!r}")
            if name == "success" and state.get("_data") is not (None if form == "missing" else values[0]):
                out.violate("success did not keep the payload")
            if name == "from_exception" and state.get("_exception") is not values[0]:
                out.violate("from_exception did not keep the exception")

    return Call(lambda: call(method, values, names, form), required, check, form=form)


class Success(Operation):
    """ServiceResult.success(data, msg)"""

    name, weight = "success", 4

    @staticmethod
    def recipe(ch, ex):
        return (gen_factory_owner(ch, ex), gen_value(ch, "data", ex), gen_value(ch, "msg", ex), ch.coin(0.3))

    @staticmethod
    def prepare(form, args, out):
        values = [build(args[1]), build(args[2])][: 2 if args[3] else 1]  # else msg keeps its default
        return factory("success", form, args[0], values, ["data", "msg"], 0, out)


class Fail(Operation):
    """ServiceResult.fail(code, msg, exception)"""

    name, weight = "fail", 5

    @staticmethod
    def recipe(ch, ex):
        return (gen_factory_owner(ch, ex), gen_value(ch, "code", ex), gen_value(ch, "msg", ex),
                gen_value(ch, "exception", ex))

    @staticmethod
    def prepare(form, args, out):
        values = [build(args[1]), build(args[2]), build(args[3])]
        return factory("fail", form, args[0], values, ["code", "msg", "exception"], 1, out)


class FromException(Operation):
    """ServiceResult.from_exception(exc)"""

    name, weight = "from_exception", 6

    @staticmethod
    def recipe(ch, ex):
        return (gen_factory_owner(ch, ex), gen_value(ch, "exc", ex))

    @staticmethod
    def prepare(form, args, out):
        return factory("from_exception", form, args[0], [build(args[1])], ["exc"], 1, out)


class GetCodeValue(Operation):
    """palvin.result._get_code_value(code)"""

    name, weight = "get_code_value", 4

    @staticmethod
    def recipe(ch, ex):
        return (gen_value(ch, "code", ex),)

    @staticmethod
    def prepare(form, args, out):
        code = build(args[0])
        return Call(lambda: call(get_code_value, [code], ["code"], form), 1, lambda v: None, form=form)


class GetCodeMessage(Operation):
    """palvin.result._get_code_message(code)"""

    name, weight = "get_code_message", 4

    @staticmethod
    def recipe(ch, ex):
        return (gen_value(ch, "code", ex),)

    @staticmethod
    def prepare(form, args, out):
        code = build(args[0])
        return Call(lambda: call(get_code_message, [code], ["code"], form), 1,
                    lambda v: exact_str_or_none(v) or out.violate(f"_get_code_message returned {type(v).__name__}"),
                    form=form)


class Threads(Operation):
    """Several threads registering codes, raising and building results at once (see run_threads)"""

    name, weight = "threads", 0.3

    @staticmethod
    def recipe(ch, ex):
        return (ch.pick((2, 3, 4)), ch.pick((10, 25)), ch.coin(0.5))

    @staticmethod
    def prepare(form, args, out):
        raise AssertionError("threads run through run_threads, not as one call")


def make_plan(ch, exclude=frozenset()):
    """A plan: the operation, its argument recipes, the form of the call and the perturbations around it."""
    name = ch.weighted(tuple((op.weight, n) for n, op in OPS.items()))
    args = OPS[name].recipe(ch, exclude)
    form = ch.weighted(FORMS) if name != "threads" else "pos"
    perturbations = tuple(p for p in (gen_perturbation(ch, exclude), gen_perturbation(ch, exclude)) if p)
    return (name, form, args, perturbations)


# ---- perturbations around the call ----------------------------------------------------------------------


def apply_perturbation(p):
    """Changes what the call will find, as the perturbation `p` says:

      ("delete", module, name)          delete a module-level name (module: a key of MODULES)
      ("rebind", module, name, recipe)  rebind it to the object the recipe describes
      ("builtin", module, name, recipe) delete it and provide the object as a built-in instead
      ("rename", function, attr, recipe)  set a function's __name__ or __qualname__ (function: a key of RENAMED)
      ("sysmod", module, how)           replace palvin.registry or palvin.exceptions in sys.modules:
                                        "delete" it, or a FakeModule that lacks the class
                                        ("fake_missing"), raises for it ("fake_raise"), raises
                                        for its __name__ ("fake_name_raise") or answers 5 ("fake_wrong")
    """
    kind = p[0]
    if kind == "delete":
        vars(MODULES[p[1]]).pop(p[2], None)
    elif kind == "rebind":
        setattr(MODULES[p[1]], p[2], build(p[3]))
    elif kind == "builtin":
        vars(MODULES[p[1]]).pop(p[2], None)
        setattr(builtins, p[2], build(p[3]))
    elif kind == "rename":
        setattr(RENAMED[p[1]], p[2], build(p[3]))
    elif kind == "sysmod":
        name, how = p[1], p[2]
        if how == "delete":
            # The next import loads the module's file anew, as another module object.
            sys.modules.pop(name, None)
            return
        cfg = {
            "fake_missing": {},
            "fake_raise": {"attr": ("raise",)},
            "fake_name_raise": {"name": ("raise",)},
            "fake_wrong": {"attr": ("wrong", 5)},
        }[how]
        sys.modules[name] = FakeModule(cfg, name)


def run_plan(plan):
    """Runs one plan in this process and returns its Outcome; everything it changed is put back."""
    name, form, args, perturbations = plan
    out = Outcome()
    CTX.reset()
    snapshot = Snapshot()
    try:
        if name == "threads":
            run_threads(args, out)
            return out
        try:
            prepared = OPS[name].prepare(form, args, out)
        except BaseException as error:  # noqa: BLE001
            # Building a receiver may already run the toolkit; that is not the call under test.
            out.kind = "setup:" + type(error).__name__
            return out
        for p in perturbations:
            apply_perturbation(p)
        messages_before = list(MESSAGES.items())
        map_before = list(CODE_MAP.items())
        # A registration writes into the table bound when it is called.
        registering = name == "register_error_code" and vars(handler).get("_ERROR_CODE_MAP") is CODE_MAP
        CTX.top = prepared.thunk
        CTX.raised.clear()
        try:
            value = prepared.thunk()
        except BaseException as error:  # noqa: BLE001 - every outcome is classified below
            out.kind = type(error).__name__
            classify(prepared, error, out)
            if not CTX.tables_touched:
                if not same_items(MESSAGES, messages_before):
                    out.violate("ERROR_CODE_MESSAGES changed by a failed call")
                if not same_items(CODE_MAP, map_before):
                    out.violate("_ERROR_CODE_MAP changed by a failed call")
        else:
            if binding_refused(prepared.form, prepared.required, prepared.varkw):
                out.violate(f"call in form {prepared.form!r} was accepted")
            prepared.check(value)
            if CTX.raised:
                out.violate(f"returned normally although a hostile object raised {CTX.raised[-1]!r}")
            if not CTX.tables_touched:
                if not same_items(MESSAGES, messages_before):
                    out.violate("ERROR_CODE_MESSAGES changed")
                if not same_items(CODE_MAP, map_before):
                    if not (registering and stored(CODE_MAP, map_before, prepared.registered)):
                        out.violate("_ERROR_CODE_MAP changed")
        return out
    finally:
        CTX.top = None
        snapshot.restore()
        # Raised again and again, the shared instances would keep every
        # traceback (and the objects its frames hold).
        for error in EXCEPTION_ATOMS:
            error.__traceback__ = error.__context__ = error.__cause__ = None


def stored(table, before, value):
    """Whether `table` is `before` with `value` stored once: appended, or replacing the value of one entry."""
    after = list(table.items())
    if len(after) == len(before) + 1:
        return all(a[0] is b[0] and a[1] is b[1] for a, b in zip(after, before)) and after[-1][1] is value
    if len(after) != len(before):
        return False
    diffs = [i for i, (a, b) in enumerate(zip(after, before)) if a[0] is not b[0] or a[1] is not b[1]]
    return len(diffs) == 1 and after[diffs[0]][0] is before[diffs[0]][0] and after[diffs[0]][1] is value


def classify(prepared, error, out):
    if binding_refused(prepared.form, prepared.required, prepared.varkw):
        if type(error) is not TypeError:
            out.violate(f"call in form {prepared.form!r} ended with {type(error).__name__}: {error!r:.200}, not TypeError")
        return
    if CTX.raised and error is not CTX.raised[-1]:
        out.violate(f"a hostile object raised {CTX.raised[-1]!r}, the call ended with {type(error).__name__}: "
                    f"{error!r:.200}")
        return
    if issubclass(type(error), (Hostile, HostileBase) + DOCUMENTED + tuple(CTX.allowed)):
        return
    if any(error is e for e in EXCEPTION_ATOMS):
        return  # an instance the plan handed over, raised as given
    out.violate(f"undocumented {type(error).__name__}: {error!r:.300}")


# ---- threads ------------------------------------------------------------------------------------------


def run_threads(args, out):
    """Several threads registering codes, raising and building results at once."""
    n_threads, n_iter, yielding = args
    barrier = threading.Barrier(n_threads)
    problems = []
    shared = [ErrorCode.RATE_LIMIT, ErrorCode.SUCCESS, 4242]
    yield_cfg = {"eq": ("sleep",), "hash": ("ok", hash(4242))} if yielding else {}

    class ThreadError(Registered):
        pass

    def worker(t):
        try:
            barrier.wait()
            for j in range(n_iter):
                own = CustomErrorCode(f"T{t}-{j}", f"线程{t}")
                register_error_code(own, ThreadError)
                register_error_code(shared[j % len(shared)], ThreadError if j % 2 else Registered)
                for code in (own, shared[(j + t) % len(shared)], HInt(4242, dict(yield_cfg))):
                    try:
                        raise_for_error(code, extra_data={"t": t, "j": j}, request_id=j)
                    except (Registered, PalvinError) as e:
                        if e.args[:1] != (get_error_message(code),) and type(code) is not HInt:
                            problems.append(f"message {e.args[:1]!r} for {code!r}")
                        # Only this thread registers its own codes, so their class is certain.
                        if code is own and (type(e) is not ThreadError or list(e.kwargs.items()) != [
                                ("extra_data", {"t": t, "j": j}), ("request_id", j)]):
                            problems.append(f"{e!r} raised for {code!r}")
                        r = ServiceResult.from_exception(e)
                        if r.exception is not e or r.is_success is not False:
                            problems.append(f"result {r!r} of {e!r}")
                    else:
                        problems.append("raise_for_error returned")
                    if isinstance(code, (ErrorCode, CustomErrorCode)):
                        d = ServiceResult.fail(code).to_dict()
                        if list(d) != DICT_KEYS or d["msg"] != get_error_message(code):
                            problems.append(f"dictionary {d!r}")
                    repr(ServiceResult.success(data=j))
        except BaseException as e:  # noqa: BLE001
            problems.append(f"thread {t}: {type(e).__name__}: {e!r:.200}")

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=worker, args=(t,)) for t in range(n_threads)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(interval)
    for t in range(n_threads):
        for j in range(n_iter):
            if CODE_MAP.get(CustomErrorCode(f"T{t}-{j}", None)) is not ThreadError:
                problems.append(f"registration T{t}-{j} lost")
    for problem in problems[:5]:
        out.violate(problem)


# ---- describing -----------------------------------------------------------------------------------------


def describe(plan):
    name, form, args, perturbations = plan
    text = f"{name}[{form}] {args!r}"
    if perturbations:
        text += f" with {perturbations!r}"
    return text


# ---- worker and parent -----------------------------------------------------------------------------------
