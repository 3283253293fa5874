"""What the test suite (tests/) and the checks (tools/) share.

* Hostile objects: a zoo of objects whose dunders raise, answer with the wrong
  type, change the shared tables, delete or rebind module-level names, or
  re-enter palvin, each as its configuration says (the behaviours of `act`).
* Snapshots and restorers: everything such an object or a test may change
  (module namespaces in their order, the shared tables, module-table entries,
  builtins, function names, property getters), taken and put back exactly.
* The table of public call paths (`PATHS`): every function and property of
  the three extension modules, on its success and its error paths, and the
  road of a failure through the companion classes; `make leakcheck` and
  `make faultcheck` both walk it.
* Traceback helpers for the entries palvin's functions add.

It is found through the import path that the suite's configuration and the
make targets set (the tools find it beside themselves); it is no part of the
package and is not shipped in the wheel.
"""

from __future__ import annotations

import builtins
import contextlib
import sys
import time
import traceback
import weakref
from collections.abc import Callable, Iterator
from dataclasses import dataclass

import palvin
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

# The originals, captured once: hostile code and the checks reach these
# objects even while their names are deleted or rebound.
MESSAGES = codes.ERROR_CODE_MESSAGES
CODE_MAP = handler._ERROR_CODE_MAP
get_code_value = result._get_code_value
get_code_message = result._get_code_message

MODULES = {"codes": codes, "handler": handler, "result": result, "registry": registry, "exceptions": exceptions}
# The function objects of the three modules, by qualified name, but for the
# property getters (PROPERTY_GETTERS below).
FUNCTIONS = {
    "get_error_message": get_error_message,
    "raise_for_error": raise_for_error,
    "register_error_code": register_error_code,
    "_get_code_value": get_code_value,
    "_get_code_message": get_code_message,
    "ServiceResult.__init__": vars(ServiceResult)["__init__"],
    "ServiceResult.__bool__": vars(ServiceResult)["__bool__"],
    "ServiceResult.__repr__": vars(ServiceResult)["__repr__"],
    "ServiceResult.to_dict": vars(ServiceResult)["to_dict"],
    **{f"ServiceResult.{f}": vars(ServiceResult)[f].__func__ for f in ("success", "fail", "from_exception")},
}
PROPERTIES = {
    "ErrorCode.code": (ErrorCode, "code"),
    "ErrorCode.msg": (ErrorCode, "msg"),
    **{f"ServiceResult.{p}": (ServiceResult, p) for p in ("is_success", "code", "msg", "data", "exception")},
}
# Held weakly: a getter that hostile code replaces while it runs must be able
# to die then, or nobody would ever see what happens in that case.
PROPERTY_GETTERS = {name: weakref.ref(vars(cls)[attr].fget) for name, (cls, attr) in PROPERTIES.items()}
PRIVATE = ("_is_success", "_code", "_msg", "_data", "_exception")


# ---- traceback entries ------------------------------------------------------------------------


def entries(exc: BaseException) -> list[tuple[str, str]]:
    """The (file, name) pairs of an exception's traceback, outermost first."""
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(exc.__traceback__)]


def palvin_entries(exc: BaseException) -> list[str]:
    """The names of the traceback entries that palvin's functions added."""
    return [name for filename, name in entries(exc) if filename.startswith("palvin/")]


# ---- web frameworks ------------------------------------------------------------------------------


def client_for(app, *, framework="starlette", **kwargs):
    """The test client of Starlette (or FastAPI's, which is the same) for an
    app. Importing it warns that the httpx it runs on is to be replaced by
    httpx2, which this environment lacks; the warning says nothing about
    palvin."""
    import importlib
    import warnings

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*httpx2")
        module = importlib.import_module(f"{framework}.testclient")
    return module.TestClient(app, **kwargs)


# ---- hostile objects ---------------------------------------------------------------------------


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


# ---- snapshots and restorers ---------------------------------------------------------------------


def same_items(table, items):
    """Whether `table` holds exactly `items`, by identity and in order."""
    if len(table) != len(items):
        return False
    return all(k is k2 and v is v2 for (k, v), (k2, v2) in zip(table.items(), items))


def restore_table(table, items):
    """Puts back a dictionary's entries, by identity and in their order."""
    if same_items(table, items):
        return
    if len(table) == len(items) and all(k is k2 for k, (k2, _) in zip(table, items)):
        # Only values were rebound: put them back without emptying the table
        # (it may be sys.modules or the builtins) even for a moment.
        for key, value in items:
            if table[key] is not value:
                table[key] = value
        return
    table.clear()
    table.update(items)


def restore_dict(namespace, saved):
    """Puts back a namespace as it was saved (dict(namespace)): the same names
    bound to the same objects in the same order, whatever was deleted, added or
    rebound meanwhile (some checks read the order of a module's names)."""
    restore_table(namespace, list(saved.items()))


class Snapshot:
    """Everything hostile code or a test may change in the toolkit, taken now
    and put back exactly by `restore`."""

    def __init__(self):
        self.namespaces = {m: dict(vars(m)) for m in (*MODULES.values(), palvin)}
        self.sys_modules = {k: v for k, v in sys.modules.items() if k == "palvin" or k.startswith("palvin.")}
        self.builtins = dict(vars(builtins))
        self.messages = list(MESSAGES.items())
        self.code_map = list(CODE_MAP.items())
        getters = [ref() for ref in PROPERTY_GETTERS.values()]
        # Weakly, for the getters' sake (see PROPERTY_GETTERS).
        self.names = [(weakref.ref(f), f.__name__, f.__qualname__)
                      for f in (*FUNCTIONS.values(), *getters) if f is not None]

    def tables_unchanged(self) -> bool:
        """Whether the tables loaded with the modules, whatever their names are
        bound to now, still hold the same entries in the same order."""
        return same_items(MESSAGES, self.messages) and same_items(CODE_MAP, self.code_map)

    def restore(self):
        for module, saved in self.namespaces.items():
            restore_dict(vars(module), saved)
        for key in [k for k in sys.modules if (k == "palvin" or k.startswith("palvin.")) and k not in self.sys_modules]:
            del sys.modules[key]
        for key, value in self.sys_modules.items():
            if sys.modules.get(key) is not value:
                sys.modules[key] = value
        restore_dict(vars(builtins), self.builtins)
        restore_table(MESSAGES, self.messages)
        restore_table(CODE_MAP, self.code_map)
        for ref, name, qualname in self.names:
            function = ref()
            if function is not None and (function.__name__ is not name or function.__qualname__ is not qualname):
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


MISSING = object()


@contextlib.contextmanager
def rebound(namespace, name, value=MISSING):
    """Rebinds (or, without a value, deletes) `name` in a module or a dict for
    the block, then restores the dict exactly, order included."""
    namespace = namespace if isinstance(namespace, dict) else vars(namespace)
    saved = dict(namespace)
    if value is MISSING:
        namespace.pop(name, None)
    else:
        namespace[name] = value
    try:
        yield
    finally:
        restore_dict(namespace, saved)


# ---- the public call paths ------------------------------------------------------------------------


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
