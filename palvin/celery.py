"""palvin for Celery: exceptions and results that cross the broker as JSON.

::

    app = Celery("images", broker="redis://...", backend="redis://...")
    install(app)  # in the worker and in the caller, before the app first uses its result backend

    @app.task
    def generate(prompt: str) -> ServiceResult[dict[str, str]]:
        raise_for_error(ErrorCode.PROMPT_BANNED, extra_data={"prompt": prompt}, request_id="r1")

    generate.delay("...").get()  # raises PromptBanError, with its extra_data and request_id

Why a backend of its own: Celery keeps a failed task's exception as a
dictionary of its class name, module and ``args`` (JSON cannot hold an
exception), and the caller rebuilds ``cls(*args)`` from the class it finds by
those names. A palvin exception's ``args`` are its message alone, so it came
back without ``extra_data`` or context keywords, and as a stand-in class
made by Celery wherever ``palvin.exceptions`` was not imported. Celery 5.6
has no hook for that dictionary, so ``install`` makes the app build its result
backend from a subclass of the class its URL names (Redis, a database, ...),
by giving the app its own ``_get_backend``: the one method through which a
Celery 5.6 app makes its backends, for every thread. The subclass overrides
the two methods that turn an exception into that dictionary and back:

- ``prepare_exception`` adds a ``"palvin"`` member to Celery's dictionary:
  the code's plain value (as in ``to_dict``), ``error_msg``, ``extra_data``
  and the context keywords. Celery's own members stay, so a caller without
  ``install`` still gets what Celery alone would give it.
- ``exception_to_python`` rebuilds from that member, by calling the class
  the way ``raise_for_error`` does: ``cls(error_msg, extra_data=...,
  **context)`` (which also refuses context that would replace an attribute
  of the class). The class is found among the subclasses of ``PalvinError``
  that this process already defines, by module and qualified name (the
  latest defined, if two match); no module named by a payload is imported or
  even looked up. A payload whose class is not known here, whose code is not
  that class's code, or whose fields have the wrong types (a ``bool`` code, an
  ``extra_data`` that is not a dictionary) comes back as the stand-in Celery
  makes for a class it cannot find: an ``Exception`` subclass of that name,
  holding the payload's ``args``. Any other exception is left to Celery.

``ServiceResult`` is registered with kombu's JSON encoder (a ``{"__type__":
"palvin.ServiceResult", "__value__": ...}`` envelope), so a result crosses
as JSON wherever kombu writes one: returned by a task, or handed to the next
task of a chain. It comes back as a ``ServiceResult`` (the same subclass
when this process defines it) with its success flag, code (an ``ErrorCode``
member, or an equal ``CustomErrorCode`` with the same message, status and
English message), message and data. Its exception comes back rebuilt as
above when it is a ``PalvinError``; any other exception stays in the worker,
and the result comes back with ``exception`` None (its text is still the
message of a result made by ``from_exception``). The registration is kombu's
and so holds for the whole process, once any app is installed. An envelope
that does not read as a result makes the whole message or result fail to
decode (kombu's ``DecodeError``), never a wrong result.

What JSON cannot carry: kombu's JSON keeps ``str``, ``int``, ``float``,
``bool``, ``None``, lists and string-keyed dictionaries, and its own envelopes
bring back ``datetime``, ``date``, ``time``, ``Decimal``, ``UUID`` and
``bytes`` as themselves; tuples come back as lists, and integer, float,
boolean and None keys as strings. In an exception's ``extra_data`` and
context, any other value (a set, an object of your own, a circular
reference) is replaced by its ``repr``, value by value, as Celery does with
an exception's ``args``; a value nested deeper than the interpreter's stack
allows is cut short there, with a note of it. A result's ``data`` is encoded
like any value a task returns: one JSON cannot carry fails the task as
Celery fails it.

Jobs: ``submit(task, args, kwargs, **options)`` sends a task as a job
(``palvin.jobs``) and ``job_for(task_id, app)`` reads the job back, queued,
running, or done with its result (the README's Jobs section says how).

The serializer stays what the app configures (JSON by default): ``install``
changes no setting, never adds pickle to what the app accepts, and with a
serializer that pickles exceptions itself it leaves them to Celery.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Final, Protocol, cast

from ._celery_jobs import JOB_HEADER, JOB_POLL_AFTER, JOB_TIME_LIMIT, connect_jobs, job_for, submit
from ._facts import UnknownErrorCode, code_value
from .codes import ErrorCode
from .exceptions import PalvinError
from .registry import CustomErrorCode
from .result import ServiceResult

if TYPE_CHECKING:
    from celery import Celery  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]

__all__ = ["EXCEPTION_KEY", "JOB_HEADER", "JOB_POLL_AFTER", "JOB_TIME_LIMIT", "RESULT_TYPE", "install", "job_for", "submit"]

EXCEPTION_KEY: Final[str] = "palvin"
"""The member of Celery's exception dictionary that holds a palvin exception's fields."""

RESULT_TYPE: Final[str] = "palvin.ServiceResult"
"""The ``__type__`` of the kombu JSON envelope that holds a ``ServiceResult``."""


# Celery and kombu have no type information: the few members used here are
# reached through these typed views, so that nothing untyped spreads.
class _Conf(Protocol):
    @property
    def result_backend(self) -> object: ...


class _App(Protocol):
    @property
    def conf(self) -> _Conf: ...
    @property
    def loader(self) -> object: ...
    @property
    def backend_cls(self) -> object: ...


_by_url = cast(
    Callable[[object, object], tuple[type[Any], "str | None"]],
    getattr(importlib.import_module("celery.app.backends"), "by_url"),
)
_unpickle_backend = cast(
    Callable[[type[Any], tuple[object, ...], dict[str, object]], object],
    getattr(importlib.import_module("celery.backends.base"), "unpickle_backend"),
)
_kombu_json = importlib.import_module("kombu.utils.json")
_json_dumps = cast(Callable[[object], str], getattr(_kombu_json, "dumps"))
_register_type = cast(
    Callable[[type, str, Callable[[Any], object], Callable[[Any], object]], None],
    getattr(_kombu_json, "register_type"),
)

if TYPE_CHECKING:

    class _CeleryBackend:
        """The methods of Celery's backend base class that palvin's override or call."""

        def prepare_exception(self, exc: BaseException, serializer: str | None = None) -> object: ...
        def exception_to_python(self, exc: object) -> BaseException | None: ...
        def encode(self, data: object) -> object: ...
        def __reduce__(self) -> tuple[Any, ...]: ...

else:
    _CeleryBackend = object


class _PalvinBackend(_CeleryBackend):
    """Mixed into the app's backend class: palvin exceptions in and out of JSON."""

    __slots__ = ()
    _palvin_base: type[Any]

    def prepare_exception(self, exc: BaseException, serializer: str | None = None) -> object:
        prepared = super().prepare_exception(exc, serializer)
        # A serializer that can hold the exception itself got it unchanged.
        if isinstance(exc, PalvinError) and isinstance(prepared, dict):
            fields = _exception_fields(exc, self._encodes)
            return {**cast(dict[str, object], prepared), EXCEPTION_KEY: fields}
        return prepared

    def exception_to_python(self, exc: object) -> BaseException | None:
        stored = cast(dict[str, object], exc) if _is_str_keyed(exc) else {}
        if EXCEPTION_KEY not in stored:
            return super().exception_to_python(exc)
        rebuilt = _rebuild_exception(stored)
        if rebuilt is not None:
            return rebuilt
        # Celery's stand-in for a class it cannot find. Without a module it
        # makes one at once, instead of looking the payload's module up.
        return super().exception_to_python({**stored, "exc_module": None})

    def _encodes(self, value: object) -> bool:
        try:
            self.encode(value)
        except Exception:
            return False
        return True

    def __reduce__(self) -> tuple[Any, ...]:
        # Pickled (as an AsyncResult pickles its backend) by the class it
        # extends, which pickle can name; unpickled, it is palvin's again.
        _, (_, args, kwargs) = super().__reduce__()
        return (_unpickle, (self._palvin_base, args, kwargs))


# One subclass per backend class, so that every backend of a kind is of one class.
_backend_classes: dict[type[Any], type[Any]] = {}


def _backend_class(base: type[Any]) -> type[Any]:
    if issubclass(base, _PalvinBackend):
        return base
    if base not in _backend_classes:
        namespace: dict[str, object] = {"__slots__": (), "__module__": __name__, "_palvin_base": base}
        _backend_classes[base] = type(f"Palvin{base.__name__}", (_PalvinBackend, base), namespace)
    return _backend_classes[base]


def _unpickle(base: type[Any], args: tuple[object, ...], kwargs: dict[str, object]) -> object:
    return _unpickle_backend(_backend_class(base), args, kwargs)


def install(app: Celery) -> None:
    """Make palvin's exceptions and results survive ``AsyncResult.get()``.

    Call it in the worker and in the caller (the module that defines the app
    is imported by both), before the app first uses its result backend.
    Calling it again does nothing. No setting of the app changes. In the
    worker it also records when a task sent by ``submit`` starts.

    Raises ``RuntimeError`` when the app has already made its result backend
    in this thread, since that backend would go on storing exceptions as
    Celery alone does.
    """
    view = cast(_App, app)
    _register_result_type()
    connect_jobs(app)  # a job's start, recorded by the worker (see submit)
    if getattr(getattr(app, "_get_backend", None), "_palvin", False):
        return
    if getattr(app, "_backend", None) is not None:
        raise RuntimeError("palvin.celery.install(app) must run before the app first uses its result backend")

    # What Celery's own app does to make a backend (for each thread, or once
    # when the backend is thread safe), with palvin's subclass of the class.
    def make_backend() -> object:
        base, url = _by_url(view.backend_cls or view.conf.result_backend, view.loader)
        return _backend_class(base)(app=app, url=url)

    setattr(make_backend, "_palvin", True)
    setattr(app, "_get_backend", make_backend)


# ---- exceptions ------------------------------------------------------------------------------


def _exception_fields(exc: PalvinError, encodes: Callable[[object], bool]) -> dict[str, object]:
    return {
        "code": code_value(exc.error_code),
        "error_msg": _portable(exc.error_msg, encodes),
        "extra_data": _portable(exc.extra_data, encodes),
        "context": {name: _portable(value, encodes) for name, value in vars(exc).items()},
    }


def _exception_record(exc: PalvinError, encodes: Callable[[object], bool]) -> dict[str, object]:
    """The dictionary of an exception held by a result: Celery's names and palvin's member."""
    cls = type(exc)
    return {"exc_type": cls.__qualname__, "exc_module": cls.__module__, EXCEPTION_KEY: _exception_fields(exc, encodes)}


def _rebuild_exception(stored: dict[str, object]) -> PalvinError | None:
    """The exception a stored dictionary describes, or None when this process
    cannot rebuild it in full."""
    name, module, fields = stored.get("exc_type"), stored.get("exc_module"), stored.get(EXCEPTION_KEY)
    if not (isinstance(name, str) and isinstance(module, str) and isinstance(fields, dict)):
        return None
    cls = _known_class(PalvinError, module, name)
    if cls is None:
        return None
    fields = cast(dict[str, object], fields)
    code, message = fields.get("code"), fields.get("error_msg")
    extra_data, context = fields.get("extra_data"), fields.get("context")
    expected = code_value(cls.error_code)
    # bool is an int, and True == 1: the type must match as well as the value.
    if type(code) is not type(expected) or code != expected:
        return None
    if not (message is None or isinstance(message, str)):
        return None
    if not (extra_data is None or _is_str_keyed(extra_data)) or not _is_str_keyed(context):
        return None
    try:
        return cls(message, extra_data=cast("dict[str, Any] | None", extra_data), **cast(dict[str, Any], context))
    except Exception:
        # Its constructor takes something else, or the context would
        # replace one of the class's own attributes.
        return None


def _is_str_keyed(value: object) -> bool:
    return isinstance(value, dict) and all(isinstance(key, str) for key in cast(dict[object, object], value))


def _known_class[T](base: type[T], module: str, qualname: str) -> type[T] | None:
    """The newest class named so among ``base`` and its subclasses, if any."""
    found: type[T] | None = None
    seen: set[type] = set()
    pending: list[type] = [base]
    while pending:
        cls = pending.pop(0)
        if cls in seen:
            continue
        seen.add(cls)
        if cls.__module__ == module and cls.__qualname__ == qualname:
            found = cast(type[T], cls)
        pending.extend(cls.__subclasses__())
    return found


def _portable(value: object, encodes: Callable[[object], bool], _path: frozenset[int] = frozenset()) -> object:
    """``value``, with each part the serializer cannot encode replaced by its repr."""
    if encodes(value):
        return value
    if id(value) in _path:
        return f"<circular reference to {type(value).__qualname__}>"
    inner = _path | {id(value)}
    kind = type(value).__qualname__
    try:
        if isinstance(value, dict):
            items = cast(dict[object, object], value).items()
            return {key if isinstance(key, str) else _describe(key): _portable(item, encodes, inner) for key, item in items}
        if isinstance(value, (list, tuple)):
            return [_portable(item, encodes, inner) for item in cast(list[object] | tuple[object, ...], value)]
    except RecursionError:
        # Kept down to where the interpreter's stack allows: the exception
        # must still be stored, not replaced by this error.
        return f"<{kind} nested too deeply to store>"
    return _describe(value)


def _describe(value: object) -> str:
    try:
        return repr(value)
    except Exception:
        return f"<{type(value).__qualname__} object with a failing repr>"


# ---- results ---------------------------------------------------------------------------------


def _encodes_json(value: object) -> bool:
    try:
        _json_dumps(value)
    except Exception:
        return False
    return True


def _encode_result(result: ServiceResult[object]) -> dict[str, object]:
    code = result.code
    custom = (
        {"msg": code.msg, "http_status": code.http_status, "msg_en": code.msg_en, "retryable": code.retryable}
        if isinstance(code, CustomErrorCode)
        else None
    )
    exc = result.exception
    cls = type(result)
    return {
        "type": cls.__qualname__,
        "module": cls.__module__,
        "is_success": result.is_success,
        "code": code_value(code),
        "custom_code": custom,
        "msg": result.msg,
        "data": result.data,
        "exception": _exception_record(exc, _encodes_json) if isinstance(exc, PalvinError) else None,
    }


def _decode_result(value: object) -> ServiceResult[object]:
    if not _is_str_keyed(value):
        raise ValueError(f"a {RESULT_TYPE} must be a dictionary")
    fields = cast(dict[str, object], value)
    is_success, raw_code, msg = fields.get("is_success"), fields.get("code"), fields.get("msg")
    if not isinstance(is_success, bool):
        raise ValueError(f"a {RESULT_TYPE}'s is_success must be a bool")
    if not (msg is None or isinstance(msg, str)):
        raise ValueError(f"a {RESULT_TYPE}'s msg must be a string or null")
    code = _decode_code(raw_code, fields.get("custom_code"))
    stored_exception = fields.get("exception")
    exception = _rebuild_exception(cast(dict[str, object], stored_exception)) if _is_str_keyed(stored_exception) else None
    name, module = fields.get("type"), fields.get("module")
    cls = ServiceResult
    if isinstance(name, str) and isinstance(module, str):
        cls = _known_class(ServiceResult, module, name) or ServiceResult
    return cls(is_success, code, msg, fields.get("data"), exception)


def _decode_code(raw: object, custom: object) -> ErrorCode | CustomErrorCode:
    if isinstance(raw, int) and not isinstance(raw, bool):
        try:
            return ErrorCode(raw)
        except ValueError:
            # A code no member has, as a back end's body may bring: kept as
            # result_from_body keeps it, so the result goes on unchanged.
            return cast(ErrorCode, UnknownErrorCode(raw))
    if isinstance(raw, str) and _is_str_keyed(custom):
        fields = cast(dict[str, Any], custom)
        try:
            return CustomErrorCode(raw, fields.get("msg"), http_status=fields.get("http_status"),
                                   msg_en=fields.get("msg_en"), retryable=fields.get("retryable", False))
        except TypeError as exc:
            raise ValueError(str(exc)) from None
    raise ValueError(f"a {RESULT_TYPE}'s code must be an ErrorCode value or a custom code's string with its fields")


def _register_result_type() -> None:
    _register_type(ServiceResult, RESULT_TYPE, _encode_result, _decode_result)
