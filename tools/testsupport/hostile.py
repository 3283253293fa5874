"""Hostile objects: a zoo of objects whose dunders raise, answer with the
wrong type, change the shared tables, delete or rebind module-level names,
or re-enter palvin, each as its configuration says (the behaviours of `act`)."""

from __future__ import annotations

import time

from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error, register_error_code
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

from .originals import CODE_MAP, MESSAGES, MODULES, PRIVATE, PROPERTIES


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
    """Runs the behaviour that `cfg` configures for `slot`; `ok(p)` gives the
    slot's normal answer, adjusted by the parameter p (None: unadjusted).

    A configuration maps a slot (a dunder or attribute of the object: "format",
    "eq", "hash", "bool", "str", "repr", "index", "call", "class", "value",
    "get", "getitem", "setitem", "getattr", "setattr", "instancecheck",
    "name", "attr", ...) to a behaviour, a tuple:

      ("ok", p)                   answer normally: ok(p)
      ("raise",)                  raise Hostile (recorded in CTX.raised)
      ("raise_base",)             raise HostileBase, past `except Exception`
      ("wrong", value)            answer with `value`, whatever its type
      ("recurse",)                run the call under test again (CTX.top), then answer normally
      ("mutate", which)           change a shared table: "messages.clear", "messages.pop",
                                  "messages.add", "messages.hstr", "map.clear", "map.pop", "map.add"
      ("delete", module, name)    delete a module-level name (module: a key of MODULES)
      ("rebind", module, name, v) rebind a module-level name to v
      ("reenter", kind)           call palvin from inside: "get_error_message", "raise_for_error",
                                  "register", "result", "repr"; whatever that raises is dropped
      ("sleep",)                  give other threads a chance
      ("swap",)                   replace the property getters (while one runs) and raise Hostile

    Each behaviour from "mutate" on acts once per object, then answers
    normally, so that a lookup that restarts after a change ends.
    """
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
        # Only worth its cost (a fresh process afterwards) while a getter runs.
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


# Classes whose configuration lives on the class, reset after every call.
CLASSES = (HCustom, HPalvin, HResult)
