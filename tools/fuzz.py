#!/usr/bin/env python3
"""Hostile-input fuzzing of palvin's three extension modules.

Each call runs one public callable or property of palvin.codes, palvin.handler
or palvin.result with arguments drawn from a zoo of misbehaving objects (their
__format__, __eq__, __hash__, __bool__, __str__, __repr__, __index__,
__instancecheck__ or __get__ raise, return the wrong type, change the shared
tables, delete or rebind module-level names, re-enter palvin, or recurse),
with module-level names and module-table entries rebound or deleted around
it, and then checks that

* the process survives: the parent runs the calls in worker processes (with
  faulthandler on) and counts a worker killed by a signal as a crash, then
  starts a new worker after the crashing call (and after a call whose effect
  no process can undo, such as a property getter replaced while it runs);
* a failure is an exception of a kind the toolkit may raise (TypeError,
  NameError, ImportError, AttributeError, RuntimeError), or the exception the
  hostile object raised itself, or what raise_for_error exists to raise;
* the shared tables ERROR_CODE_MESSAGES and _ERROR_CODE_MAP hold the same
  entries, in the same order, after a call that failed, unless a hostile
  object changed them itself;
* a call that succeeded returned what it promises (a message is an exact str
  or None, raise_for_error never returns, a binding error is never accepted...).

A call is derived from (seed, index) alone, so any call can be shown or
replayed by itself:

    tools/fuzz.py [--calls N] [--seed S] [--jobs J]   (or FUZZ_CALLS, FUZZ_SEED, FUZZ_JOBS)
    tools/fuzz.py --exclude-known ...    # leave out the behaviours known to fail
    tools/fuzz.py --seed S --show I      # print call I
    tools/fuzz.py --seed S --replay I    # run call I in this process

The last line printed is the summary: calls, seed, crashes, violations and
the outcomes by kind. The exit status is 1 when there was a crash or a
violation.
"""

from __future__ import annotations

import argparse
import builtins
import collections
import faulthandler
import json
import math
import mmap
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings
import weakref
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Last, so that a palvin found through PYTHONPATH (a sanitized build, an
# installed wheel) is the one exercised.
if str(ROOT) not in sys.path:
    sys.path.append(str(ROOT))

import palvin  # noqa: E402
import palvin.codes as codes  # noqa: E402
import palvin.exceptions as exceptions  # noqa: E402
import palvin.handler as handler  # noqa: E402
import palvin.registry as registry  # noqa: E402
import palvin.result as result  # noqa: E402

ErrorCode = codes.ErrorCode
ServiceResult = result.ServiceResult
CustomErrorCode = registry.CustomErrorCode
PalvinError = exceptions.PalvinError

# The originals, captured once: the calls go to these objects even while a
# plan has deleted or rebound their names.
MESSAGES = codes.ERROR_CODE_MESSAGES
CODE_MAP = handler._ERROR_CODE_MAP
get_error_message = codes.get_error_message
raise_for_error = handler.raise_for_error
register_error_code = handler.register_error_code
get_code_value = result._get_code_value
get_code_message = result._get_code_message
PALVIN_CLASSES = tuple(c for c in vars(exceptions).values() if isinstance(c, type) and issubclass(c, PalvinError))

MODULES = {"codes": codes, "handler": handler, "result": result, "registry": registry, "exceptions": exceptions}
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
PROPERTIES = {
    "ErrorCode.code": (ErrorCode, "code"),
    "ErrorCode.msg": (ErrorCode, "msg"),
    **{f"ServiceResult.{p}": (ServiceResult, p) for p in ("is_success", "code", "msg", "data", "exception")},
}
# Held weakly: a getter that hostile code replaces while it runs must be able
# to die then, or the fuzzer would never see what happens in that case.
PROPERTY_GETTERS = {name: weakref.ref(vars(cls)[attr].fget) for name, (cls, attr) in PROPERTIES.items()}
PRIVATE = ("_is_success", "_code", "_msg", "_data", "_exception")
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


class Hostile(Exception):
    """What the zoo's objects raise."""


class HostileBase(BaseException):
    """What the zoo's objects raise when they mean to get past `except Exception`."""


class Registered(Exception):
    """A class registered for a code: accepts the message, extra_data and any keyword."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args)
        self.kwargs = kwargs


class NotAnInstance(Exception):
    """Calling it gives no exception instance, so raising it fails."""

    def __new__(cls, *args, **kwargs):
        return 5


def returns_int(*args, **kwargs):
    return 5


def returns_class(*args, **kwargs):
    return Registered


def returns_bad_class(*args, **kwargs):
    return NotAnInstance


# ---- the call context ---------------------------------------------------------------


class Context:
    """What the hostile objects of the running call share with the checker."""

    def __init__(self):
        self.tainted = False  # the process can no longer be put back as it was
        self.reset()

    def reset(self):
        self.tables_touched = False  # a hostile object changed a shared table itself
        self.allowed = set()  # further exception kinds this call may end with
        self.top = None  # reruns the call, for the recursing behaviour
        self.raised = []  # what the hostile objects raised, outside the nested calls that caught it
        self.in_getter = False  # the call under test reads a palvin property


CTX = Context()

# ---- behaviours -------------------------------------------------------------------------


def mutate(which):
    CTX.tables_touched = True
    table = MESSAGES if which.startswith("messages") else CODE_MAP
    kind = which.split(".", 1)[1]
    if kind == "clear":
        table.clear()
    elif kind == "pop" and table:
        table.pop(next(iter(table)))
    elif kind == "add":
        table[CustomErrorCode("ADDED", "added")] = "added" if table is MESSAGES else Registered
    elif kind == "hstr" and table:
        table[next(iter(table))] = HStr("子类", {})


def reenter(kind, subject):
    mark = len(CTX.raised)
    try:
        if kind == "get_error_message":
            get_error_message(subject)
        elif kind == "raise_for_error":
            raise_for_error(subject)
        elif kind == "register":
            CTX.tables_touched = True
            register_error_code(subject, Registered)
        elif kind == "result":
            ServiceResult(False, subject).to_dict()
        elif kind == "repr":
            repr(ServiceResult(False, subject, "m"))
    except BaseException:  # noqa: BLE001 - a nested call may fail in any way; the outer call is the one checked
        pass
    finally:
        del CTX.raised[mark:]


def swap():
    # Re-initialising a property replaces its getter, also while the getter runs.
    for cls, attr in PROPERTIES.values():
        vars(cls)[attr].__init__(lambda self: "swapped")


def hostile(kind, slot):
    error = kind(slot)
    CTX.raised.append(error)
    return error


def act(cfg, slot, ok, subject=None):
    """Runs the behaviour configured for `slot`; `ok` gives the normal result."""
    beh = cfg.get(slot)
    if beh is None:
        return ok(None)
    tag = beh[0]
    if tag == "ok":
        return ok(beh[1])
    if tag == "raise":
        raise hostile(Hostile, slot)
    if tag == "raise_base":
        raise hostile(HostileBase, slot)
    if tag == "wrong":
        return beh[1]
    if tag == "recurse":
        if CTX.top is not None:
            CTX.top()
        return ok(None)
    # The rest act once per object, so that a lookup that restarts after a
    # change does not loop for ever.
    done = cfg.setdefault("done", set())
    if slot in done:
        return ok(None)
    done.add(slot)
    if tag == "mutate":
        mutate(beh[1])
    elif tag == "delete":
        vars(MODULES[beh[1]]).pop(beh[2], None)
    elif tag == "rebind":
        setattr(MODULES[beh[1]], beh[2], beh[3])
    elif tag == "reenter":
        reenter(beh[1], subject)
    elif tag == "sleep":
        time.sleep(0)
    elif tag == "swap":
        # Only worth its cost (a fresh worker afterwards) while a getter runs.
        if CTX.in_getter:
            swap()
        raise hostile(Hostile, "after swapping the property getters")
    return ok(None)


class Descr:
    """A data descriptor whose __get__ follows the owner's configuration."""

    def __init__(self, slot, default):
        self.slot = slot
        self.default = default

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        stored = obj.__dict__.get("_stored_" + self.slot, self)
        return act(
            obj.__dict__["_cfg"],
            self.slot,
            lambda p: p if p is not None else (self.default(obj) if stored is self else stored),
            obj,
        )

    def __set__(self, obj, value):
        obj.__dict__["_stored_" + self.slot] = value


def default_get(key, default=None):
    return default


class Probe:
    """An object every dunder of which follows its configuration."""

    def __init__(self, cfg):
        self._cfg = cfg

    def __format__(self, format_text):
        return act(self._cfg, "format", lambda p: "probe" if p is None else p, self)

    def __eq__(self, other):
        return act(self._cfg, "eq", lambda p: NotImplemented if p is None else p, self)

    def __hash__(self):
        return act(self._cfg, "hash", lambda p: 77777 if p is None else p, self)

    def __bool__(self):
        return act(self._cfg, "bool", lambda p: True if p is None else p, self)

    def __str__(self):
        return act(self._cfg, "str", lambda p: "probe" if p is None else p, self)

    def __repr__(self):
        return act(self._cfg, "repr", lambda p: "Probe()" if p is None else p, self)

    def __index__(self):
        return act(self._cfg, "index", lambda p: 1003 if p is None else p, self)

    def __call__(self, *args, **kwargs):
        return act(self._cfg, "call", lambda p: "called" if p is None else p, self)

    # isinstance() falls back on __class__ when the real type does not match.
    @property
    def __class__(self):
        return act(self._cfg, "class", lambda p: Probe if p is None else p, self)

    value = Descr("value", lambda obj: 1003)
    msg = Descr("msg", lambda obj: "probe msg")
    code = Descr("code", lambda obj: "PROBE")
    error_code = Descr("error_code", lambda obj: ErrorCode.RATE_LIMIT)
    error_msg = Descr("error_msg", lambda obj: "probe error")
    get = Descr("get", lambda obj: default_get)


class HStr(str):
    """A str subclass whose dunders follow its configuration."""

    def __new__(cls, text, cfg):
        self = super().__new__(cls, text)
        self._cfg = cfg
        return self

    def __format__(self, format_text):
        return act(self._cfg, "format", lambda p: str.__format__(self, format_text) if p is None else p, self)

    def __eq__(self, other):
        return act(self._cfg, "eq", lambda p: str.__eq__(self, other) if p is None else p, self)

    def __hash__(self):
        return act(self._cfg, "hash", lambda p: str.__hash__(self) if p is None else p, self)

    def __str__(self):
        return act(self._cfg, "str", lambda p: str.__str__(self) if p is None else p, self)

    def __repr__(self):
        return act(self._cfg, "repr", lambda p: str.__repr__(self) if p is None else p, self)


class HInt(int):
    """An int subclass whose dunders follow its configuration."""

    def __new__(cls, value, cfg):
        self = super().__new__(cls, value)
        self._cfg = cfg
        return self

    def __format__(self, format_text):
        return act(self._cfg, "format", lambda p: int.__format__(self, format_text) if p is None else p, self)

    def __eq__(self, other):
        return act(self._cfg, "eq", lambda p: int.__eq__(self, other) if p is None else p, self)

    def __hash__(self):
        return act(self._cfg, "hash", lambda p: int.__hash__(self) if p is None else p, self)

    def __repr__(self):
        return act(self._cfg, "repr", lambda p: int.__repr__(self) if p is None else p, self)

    def __index__(self):
        return act(self._cfg, "index", lambda p: int(self) if p is None else p, self)


class HDict(dict):
    """A dict subclass, as a table or as extra data; its get and item access follow its configuration."""

    def __init__(self, cfg, contents=()):
        super().__init__(contents)
        self._cfg = cfg

    def get(self, key, default=None):
        return act(self._cfg, "get", lambda p: dict.get(self, key, default) if p is None else p, self)

    def __getitem__(self, key):
        return act(self._cfg, "getitem", lambda p: dict.__getitem__(self, key) if p is None else p, self)

    def __setitem__(self, key, value):
        return act(self._cfg, "setitem", lambda p: dict.__setitem__(self, key, value), self)


class HCode(CustomErrorCode):
    """A custom code whose msg, code, equality and hash follow its configuration."""

    def __init__(self, code, msg, cfg):
        super().__init__(code, msg)
        object.__setattr__(self, "_cfg", cfg)

    msg = Descr("msg", lambda obj: CustomErrorCode.msg.__get__(obj))
    code = Descr("code", lambda obj: CustomErrorCode.code.__get__(obj))

    def __eq__(self, other):
        return act(self._cfg, "eq", lambda p: CustomErrorCode.__eq__(self, other) if p is None else p, self)

    def __hash__(self):
        return act(self._cfg, "hash", lambda p: CustomErrorCode.__hash__(self) if p is None else p, self)

    def __format__(self, format_text):
        return act(self._cfg, "format", lambda p: "HCode" if p is None else p, self)


class HPalvinError(PalvinError):
    """A PalvinError whose error_code, error_msg and str() follow its configuration."""

    error_code = Descr("error_code", lambda obj: ErrorCode.SERVICE_BUSY)
    error_msg = Descr("error_msg", lambda obj: None)

    def __init__(self, cfg, *args, **kwargs):
        self.__dict__["_cfg"] = cfg
        super().__init__(*args, **kwargs)

    def __str__(self):
        return act(self._cfg, "str", lambda p: "hostile palvin error" if p is None else p, self)


class HException(Exception):
    """An exception whose str() follows its configuration."""

    def __init__(self, cfg):
        super().__init__("hostile")
        self._cfg = cfg

    def __str__(self):
        return act(self._cfg, "str", lambda p: "hostile exception" if p is None else p, self)

    @property
    def __class__(self):
        return act(self._cfg, "class", lambda p: HException if p is None else p, self)


class HMeta(type):
    """A metaclass whose instance check and call follow the class's configuration."""

    def __instancecheck__(cls, obj):
        return act(cls._cfg, "instancecheck", lambda p: type.__instancecheck__(cls, obj) if p is None else p, obj)

    def __call__(cls, *args, **kwargs):
        return act(cls._cfg, "call", lambda p: type.__call__(cls, *args, **kwargs) if p is None else p)


class HCustom(metaclass=HMeta):
    """Stands in for CustomErrorCode."""

    _cfg = {}


class HPalvin(Exception, metaclass=HMeta):
    """Stands in for PalvinError."""

    _cfg = {}

    def __init__(self, *args, **kwargs):
        super().__init__(*args)


class HResult(ServiceResult):
    """A result whose private attribute reads and writes follow the class's configuration."""

    _cfg = {}

    def __getattribute__(self, name):
        if name in PRIVATE:
            return act(HResult._cfg, "getattr", lambda p: object.__getattribute__(self, name) if p is None else p)
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        if name in PRIVATE:
            return act(HResult._cfg, "setattr", lambda p: object.__setattr__(self, name, value))
        return object.__setattr__(self, name, value)


class FakeModule:
    """A module-table entry standing in for palvin.registry or palvin.exceptions."""

    def __init__(self, cfg, name):
        object.__setattr__(self, "_cfg", cfg)
        object.__setattr__(self, "_name", name)

    def __getattribute__(self, name):
        cfg = object.__getattribute__(self, "_cfg")
        if name == "__name__":
            return act(cfg, "name", lambda p: object.__getattribute__(self, "_name"))
        if name in ("CustomErrorCode", "PalvinError"):
            return act(cfg, "attr", lambda p: missing(name) if p is None else p)
        raise AttributeError(name)


def missing(name):
    raise AttributeError(name)


CLASSES = (HCustom, HPalvin, HResult)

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
    "get_error_message": get_error_message,
    "raise_for_error": raise_for_error,
    "register_error_code": register_error_code,
    "_get_code_value": get_code_value,
    "_get_code_message": get_code_message,
    "ServiceResult.__init__": vars(ServiceResult)["__init__"],
    "ServiceResult.to_dict": vars(ServiceResult)["to_dict"],
    "ServiceResult.fail": vars(ServiceResult)["fail"].__func__,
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


OPS = {}


def op(name, weight):
    def register(gen):
        OPS[name] = (weight, gen)
        return gen

    return register


@op("get_error_message", 10)
def _gen_get_error_message(ch, ex):
    return (gen_value(ch, "code", ex),)


@op("code_getter", 4)
def _gen_code_getter(ch, ex):
    return (ch.pick(("fget", "property")), gen_value(ch, "code", ex))


@op("msg_getter", 5)
def _gen_msg_getter(ch, ex):
    return (ch.pick(("fget", "property")), gen_value(ch, "code", ex))


@op("raise_for_error", 10)
def _gen_raise(ch, ex):
    kwargs = ch.pick(((), (("request_id", "r1"),), (("上下文😀", "v"),), (("hstr", "k"),), (("args", 1),),
                      (("error_code", 1),)))
    return (gen_value(ch, "code", ex), gen_value(ch, "msg", ex), gen_value(ch, "extra", ex),
            tuple((k, gen_value(ch, "kwvalue", ex)) for k, _ in kwargs))


@op("register_error_code", 6)
def _gen_register(ch, ex):
    return (gen_value(ch, "code", ex), gen_value(ch, "cls", ex))


@op("construct", 8)
def _gen_construct(ch, ex):
    return (ch.pick(("ServiceResult", "HResult")), gen_cfg(ch, ("getattr", "setattr"), ex),
            gen_value(ch, "truth", ex), gen_value(ch, "code", ex), gen_value(ch, "msg", ex),
            gen_value(ch, "data", ex), gen_value(ch, "exception", ex))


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


@op("property", 8)
def _gen_property(ch, ex):
    return (ch.pick(("is_success", "code", "msg", "data", "exception")), ch.pick(("attribute", "fget")),
            gen_receiver(ch, ex))


@op("bool", 3)
def _gen_bool(ch, ex):
    return (ch.pick(("bool", "method")), gen_receiver(ch, ex))


@op("repr", 5)
def _gen_repr(ch, ex):
    return (ch.pick(("repr", "method")), gen_receiver(ch, ex))


@op("to_dict", 5)
def _gen_to_dict(ch, ex):
    return (gen_receiver(ch, ex),)


def gen_factory_owner(ch, ex):
    return (ch.pick(("ServiceResult", "HResult", "instance")), gen_cfg(ch, ("getattr", "setattr"), ex))


@op("success", 4)
def _gen_success(ch, ex):
    return (gen_factory_owner(ch, ex), gen_value(ch, "data", ex), gen_value(ch, "msg", ex), ch.coin(0.3))


@op("fail", 5)
def _gen_fail(ch, ex):
    return (gen_factory_owner(ch, ex), gen_value(ch, "code", ex), gen_value(ch, "msg", ex),
            gen_value(ch, "exception", ex))


@op("from_exception", 6)
def _gen_from_exception(ch, ex):
    return (gen_factory_owner(ch, ex), gen_value(ch, "exc", ex))


@op("get_code_value", 4)
def _gen_get_code_value(ch, ex):
    return (gen_value(ch, "code", ex),)


@op("get_code_message", 4)
def _gen_get_code_message(ch, ex):
    return (gen_value(ch, "code", ex),)


@op("threads", 0.3)
def _gen_threads(ch, ex):
    return (ch.pick((2, 3, 4)), ch.pick((10, 25)), ch.coin(0.5))


def make_plan(ch, exclude=frozenset()):
    """A plan: the operation, its argument recipes, the form of the call and the perturbations around it."""
    name = ch.weighted(tuple((w, n) for n, (w, _) in OPS.items()))
    args = OPS[name][1](ch, exclude)
    form = ch.weighted(FORMS) if name != "threads" else "pos"
    perturbations = tuple(p for p in (gen_perturbation(ch, exclude), gen_perturbation(ch, exclude)) if p)
    return (name, form, args, perturbations)


# ---- materialising recipes (the checks use type(), never isinstance(): a hostile
# __class__ must not run outside the call under test) ----------------------------------------------------------------------


def build_cfg(cfg):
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
    """Calls `function` with `args` (for parameters `names`) and further `kwargs` in the given form."""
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


def prepare(name, form, args, out):
    """Builds the objects of one operation and returns its Call."""
    if name == "get_error_message":
        code = build(args[0])
        return Call(lambda: call(get_error_message, [code], ["code"], form), 1,
                    lambda v: exact_str_or_none(v) or out.violate(f"get_error_message returned {type(v).__name__}"),
                    form=form)
    if name in ("code_getter", "msg_getter"):
        attr = "code" if name == "code_getter" else "msg"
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
    if name == "raise_for_error":
        code, msg, extra = build(args[0]), build(args[1]), build(args[2])
        kwargs = {(HStr("k", {}) if k == "hstr" else k): build(v) for k, v in args[3]}
        CTX.allowed.update(PALVIN_CLASSES + (Registered, HPalvin))
        names = ["error_code", "error_msg", "extra_data"]
        required = 1 if not any(k in names for k in kwargs) else 99  # a keyword repeating a parameter
        return Call(lambda: call(raise_for_error, [code, msg, extra], names, form, kwargs), required,
                    lambda v: out.violate("raise_for_error returned normally"), varkw=True, form=form)
    if name == "register_error_code":
        key, cls = build(args[0]), build(args[1])
        return Call(lambda: call(register_error_code, [key, cls], ["error_code", "exc_class"], form), 2,
                    lambda v: v is None or out.violate(f"register_error_code returned {type(v).__name__}"),
                    registered=cls, form=form)
    if name == "construct":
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
    if name == "property":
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
    if name == "bool":
        receiver = build_receiver(args[1])
        if args[0] == "bool" and issubclass(type(receiver), ServiceResult):
            return Call(lambda: bool(receiver), 0, lambda v: type(v) is bool or out.violate("bool() gave no bool"))
        return Call(lambda: call(ServiceResult.__bool__, [receiver], ["self"], form), 1, lambda v: None, form=form)
    if name == "repr":
        receiver = build_receiver(args[1])
        if args[0] == "repr" and issubclass(type(receiver), ServiceResult):
            return Call(lambda: repr(receiver), 0, lambda v: type(v) is str or out.violate("repr() gave no str"))
        return Call(lambda: call(ServiceResult.__repr__, [receiver], ["self"], form), 1,
                    lambda v: type(v) is str or out.violate(f"__repr__ returned {type(v).__name__}"), form=form)
    if name == "to_dict":
        receiver = build_receiver(args[0])

        def check(v):
            if type(v) is not dict or list(v) != DICT_KEYS:
                out.violate(f"to_dict returned {type(v).__name__} {list(v) if isinstance(v, dict) else ''}")

        return Call(lambda: call(ServiceResult.to_dict, [receiver], ["self"], form), 1, check, form=form)
    if name in ("success", "fail", "from_exception"):
        owner = build_owner(args[0])
        cls = owner if isinstance(owner, type) else type(owner)
        factory = getattr(owner, name)
        if name == "success":
            values = [build(args[1]), build(args[2])][: 2 if args[3] else 1]  # else msg keeps its default
            names, required = ["data", "msg"], 0
        elif name == "fail":
            values = [build(args[1]), build(args[2]), build(args[3])]
            names, required = ["code", "msg", "exception"], 1
        else:
            values = [build(args[1])]
            names, required = ["exc"], 1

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

        return Call(lambda: call(factory, values, names, form), required, check, form=form)
    if name == "get_code_value":
        code = build(args[0])
        return Call(lambda: call(get_code_value, [code], ["code"], form), 1, lambda v: None, form=form)
    if name == "get_code_message":
        code = build(args[0])
        return Call(lambda: call(get_code_message, [code], ["code"], form), 1,
                    lambda v: exact_str_or_none(v) or out.violate(f"_get_code_message returned {type(v).__name__}"),
                    form=form)
    raise AssertionError(name)


# ---- perturbations and restoring ----------------------------------------------------------------------


class Snapshot:
    """Everything a call may change, taken before the call and put back after it."""

    def __init__(self):
        self.namespaces = {m: dict(vars(m)) for m in (*MODULES.values(), palvin)}
        self.sys_modules = {k: v for k, v in sys.modules.items() if k == "palvin" or k.startswith("palvin.")}
        self.builtins = set(vars(builtins))
        self.messages = list(MESSAGES.items())
        self.code_map = list(CODE_MAP.items())
        self.names = {f: (f.__name__, f.__qualname__) for f in RENAMED.values()}

    def restore(self):
        for module, saved in self.namespaces.items():
            restore_dict(vars(module), saved)
        for key in [k for k in sys.modules if (k == "palvin" or k.startswith("palvin.")) and k not in self.sys_modules]:
            del sys.modules[key]
        for key, value in self.sys_modules.items():
            if sys.modules.get(key) is not value:
                sys.modules[key] = value
        for name in set(vars(builtins)) - self.builtins:
            delattr(builtins, name)
        restore_table(MESSAGES, self.messages)
        restore_table(CODE_MAP, self.code_map)
        for function, (name, qualname) in self.names.items():
            if function.__name__ is not name or function.__qualname__ is not qualname:
                function.__name__, function.__qualname__ = name, qualname
        for name, ref in PROPERTY_GETTERS.items():
            cls, attr = PROPERTIES[name]
            getter = ref()
            if getter is None:
                # Gone for good: only a new process has the toolkit as loaded.
                CTX.tainted = True
            elif vars(cls)[attr].fget is not getter:
                vars(cls)[attr].__init__(getter)
        for cls in CLASSES:
            cls._cfg = {}
        # Raised again and again, the shared instances would keep every
        # traceback (and the objects its frames hold).
        for error in EXCEPTION_ATOMS:
            error.__traceback__ = error.__context__ = error.__cause__ = None


def restore_dict(namespace, saved):
    """Puts back a namespace's entries, by identity and in their order (some tests read the order)."""
    if len(namespace) == len(saved) and all(a is b for a, b in zip(namespace, saved)) and all(
        namespace[k] is v for k, v in saved.items()
    ):
        return
    namespace.clear()
    namespace.update(saved)


def same_items(table, items):
    if len(table) != len(items):
        return False
    return all(k is k2 and v is v2 for (k, v), (k2, v2) in zip(table.items(), items))


def restore_table(table, items):
    if not same_items(table, items):
        table.clear()
        table.update(items)


def apply_perturbation(p):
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
            prepared = prepare(name, form, args, out)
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


def work(seed, start, stop, skip, progress, every, exclude):
    """Runs calls [start, stop) except `skip`, reporting to the parent on stdout."""
    warnings.simplefilter("ignore")
    faulthandler_on()
    watchdog()
    with open(progress, "r+b") as f:
        mark = mmap.mmap(f.fileno(), 8)
    counts = collections.Counter()
    reported = 0
    emit = sys.stdout.write
    for i in range(start, stop):
        if i in skip:
            continue
        struct.pack_into("<q", mark, 0, i)
        plan = make_plan(chooser_for(seed, i), exclude)
        outcome = run_plan(plan)
        counts[outcome.kind] += 1
        if outcome.violations:
            counts["<violation>"] += 1
            for heading in {violation_kind(text) for text in outcome.violations}:
                counts["!" + heading] += 1
            if reported < 1000:
                reported += 1
                emit("V " + json.dumps([i, outcome.kind, outcome.violations]) + "\n")
        if CTX.tainted:
            emit(f"R {i + 1} " + json.dumps(counts) + "\n")
            sys.stdout.flush()
            return
        if (i + 1) % every == 0:
            emit(f"P {i + 1} " + json.dumps(counts) + "\n")
            sys.stdout.flush()
            watchdog()
    emit(f"D {stop} " + json.dumps(counts) + "\n")
    sys.stdout.flush()


def faulthandler_on():
    faulthandler.enable()


def watchdog():
    # A worker that stops making progress (a call that hangs) ends like a
    # crash, with the tracebacks of its threads on stderr.
    faulthandler.dump_traceback_later(120, repeat=False, exit=True)


class Segment:
    """The parent's view of one range of calls, run by a worker that is restarted after each crash."""

    def __init__(self, seed, lo, hi, every, exclude, tmp):
        self.seed, self.lo, self.hi, self.every, self.exclude = seed, lo, hi, every, exclude
        self.counts = collections.Counter()
        self.restarts = 0
        self.crashes = []  # (index, returncode, stderr tail)
        self.violations = {}
        self.progress = os.path.join(tmp, f"progress-{lo}")
        self.stderr = os.path.join(tmp, f"stderr-{lo}")
        self.error = None

    def run(self):
        skip = set()
        start = self.lo
        with open(self.progress, "wb") as f:
            f.write(b"\0" * 8)
        for _ in range(10_000):
            counts, checkpoint, done, restart = collections.Counter(), start, False, False
            command = [sys.executable, "-X", "faulthandler", str(Path(__file__).resolve()), "--worker",
                       "--seed", str(self.seed), "--start", str(start), "--stop", str(self.hi),
                       "--skip", ",".join(map(str, sorted(skip))), "--progress", self.progress,
                       "--every", str(self.every), "--exclude", ",".join(sorted(self.exclude))]
            with open(self.stderr, "wb") as err:
                proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err, text=True,
                                        env=dict(os.environ, PYTHONIOENCODING="utf-8"))
                for line in proc.stdout:
                    tag, _, rest = line.partition(" ")
                    if tag == "V":
                        i, kind, texts = json.loads(rest)
                        self.violations[i] = (kind, texts)
                    elif tag in ("P", "D", "R"):
                        index, _, data = rest.partition(" ")
                        checkpoint, counts = int(index), collections.Counter(json.loads(data))
                        done, restart = tag == "D", tag == "R"
                code = proc.wait()
            if restart and code == 0:
                # The worker asked for a fresh process after a call that left it changed for good.
                self.counts += counts
                self.restarts += 1
                start = checkpoint
                continue
            if done:
                self.counts += counts
                if code != 0:
                    self.error = f"worker for [{start}, {self.hi}) ended with {code} after its last call:\n" + \
                        "\n".join(Path(self.stderr).read_text(errors="replace").splitlines()[-25:])
                return
            with open(self.progress, "rb") as f:
                (index,) = struct.unpack("<q", f.read(8))
            lines = Path(self.stderr).read_text(errors="replace").splitlines()
            first = next((k for k, line in enumerate(lines) if line.startswith("Fatal Python error")), 0)
            tail = lines[first:first + 8]
            if index in skip or index < checkpoint:
                self.error = f"worker from {start} ended with {code} without progress:\n" + "\n".join(tail)
                return
            self.crashes.append((index, code, tail))
            self.counts += counts
            self.counts["<crash>"] += 1
            skip.add(index)
            start = checkpoint
        self.error = "too many restarts"


def violation_kind(text):
    """A violation's text without the objects it names, to group alike ones."""
    return re.sub(r"\([^()]*\)", "", text.split(": ", 1)[0])


def parent(calls, seed, jobs, exclude):
    started = time.monotonic()
    every = 500
    bounds = [calls * k // jobs for k in range(jobs + 1)]
    with tempfile.TemporaryDirectory(prefix="palvin-fuzz-") as tmp:
        segments = [Segment(seed, bounds[k], bounds[k + 1], every, exclude, tmp) for k in range(jobs)]
        threads = [threading.Thread(target=s.run) for s in segments]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    counts = collections.Counter()
    crashes, violations, errors, restarts = [], {}, [], 0
    for s in segments:
        counts += s.counts
        restarts += s.restarts
        crashes += s.crashes
        violations.update(s.violations)
        if s.error:
            errors.append(s.error)
    n_crashes = counts.pop("<crash>", 0)
    n_violations = counts.pop("<violation>", 0)
    here = os.path.relpath(Path(__file__).resolve(), Path.cwd())
    if exclude:
        here += " --exclude " + ",".join(sorted(exclude))
    crashes.sort()
    for index, code, tail in crashes[:5]:
        plan = make_plan(chooser_for(seed, index), exclude)
        how = f"signal {-code}" if code < 0 else f"exit status {code}"
        print(f"crash ({how}) in call {index}: {describe(plan)}")
        print(f"  replay: PYTHONPATH=. {sys.executable} -X faulthandler {here} --seed {seed} --replay {index}")
        for line in tail:
            print("  | " + line)
    if len(crashes) > 5:
        print(f"crashes also in calls {', '.join(str(c[0]) for c in crashes[5:])}")
    # One heading per kind of violation, with its count and its first few calls.
    headings = {k[1:]: counts.pop(k) for k in [k for k in counts if k.startswith("!")]}
    examples = collections.defaultdict(list)
    for index, (kind, texts) in sorted(violations.items()):
        for heading in dict.fromkeys(violation_kind(text) for text in texts):
            examples[heading].append((index, kind, texts))
    for heading, count in sorted(headings.items(), key=lambda kv: -kv[1]):
        print(f"violation: {heading} ({count} calls)")
        for index, kind, texts in examples[heading][:3]:
            plan = make_plan(chooser_for(seed, index), exclude)
            print(f"  call {index} ({kind}): {'; '.join(texts)}"[:600])
            print(f"    {describe(plan)}"[:600])
            print(f"    replay: PYTHONPATH=. {sys.executable} {here} --seed {seed} --replay {index}")
    for error in errors:
        print("error: " + error)
    done = sum(counts.values()) + n_crashes
    exceptions_ = {k: v for k, v in counts.items() if k != "ok" and not k.startswith("setup:")}
    setup = sum(v for k, v in counts.items() if k.startswith("setup:"))
    kinds = ", ".join(f"{k} {v}" for k, v in sorted(exceptions_.items(), key=lambda kv: (-kv[1], kv[0])))
    print(f"fuzz: {done} calls, seed {seed}, {n_crashes} crash{'es' if n_crashes != 1 else ''}, "
          f"{n_violations} violation{'s' if n_violations != 1 else ''}, {counts.get('ok', 0)} returned, "
          f"{setup} stopped while setting up, {sum(exceptions_.values())} exceptions by kind ({kinds}), "
          f"{restarts} worker restart{'s' if restarts != 1 else ''}, {time.monotonic() - started:.0f} s")
    return 1 if n_crashes or n_violations or errors or done != calls else 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=int(os.environ.get("FUZZ_CALLS") or 1_000_000))
    ap.add_argument("--seed", type=int, default=int(os.environ.get("FUZZ_SEED") or 12345))
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("FUZZ_JOBS") or min(2, os.cpu_count() or 1)))
    ap.add_argument("--exclude-known", action="store_true", help="leave out the behaviours known to fail")
    ap.add_argument("--show", type=int, metavar="I", help="print call I")
    ap.add_argument("--replay", type=int, metavar="I", help="run call I in this process")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--start", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--stop", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--skip", default="", help=argparse.SUPPRESS)
    ap.add_argument("--progress", help=argparse.SUPPRESS)
    ap.add_argument("--every", type=int, default=500, help=argparse.SUPPRESS)
    ap.add_argument("--exclude", default=None, help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    exclude = KNOWN if a.exclude_known else frozenset()
    if a.exclude is not None:
        exclude = frozenset(filter(None, a.exclude.split(",")))
    if a.worker:
        work(a.seed, a.start, a.stop, {int(s) for s in a.skip.split(",") if s}, a.progress, a.every, exclude)
        return 0
    if a.show is not None or a.replay is not None:
        index = a.show if a.show is not None else a.replay
        plan = make_plan(chooser_for(a.seed, index), exclude)
        print(describe(plan), flush=True)
        if a.replay is None:
            return 0
        warnings.simplefilter("ignore")
        faulthandler_on()
        outcome = run_plan(plan)
        print(f"outcome: {outcome.kind}")
        for text in outcome.violations:
            print(f"violation: {text}")
        return 1 if outcome.violations else 0
    return parent(a.calls, a.seed, max(1, a.jobs), exclude)


if __name__ == "__main__":
    sys.exit(main())
