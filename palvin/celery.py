"""palvin for Celery: exceptions and results that cross the broker as JSON.

::

    app = Celery("images", broker="redis://...", backend="redis://...")
    install(app)  # in the worker and in the caller, before the app makes its tasks or its result backend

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
  ``install`` still gets what Celery alone would give it. A task stopped by
  its soft or hard time limit is stored as the ``ServiceTimeoutError`` (the
  class ``raise_for_error`` raises for SERVICE_TIMEOUT).
- ``exception_to_python`` rebuilds from that member: the class is found
  among the subclasses of ``PalvinError`` that this process already
  defines, by module and qualified name (the latest defined, if two match);
  no module named by a payload is imported or even looked up. The instance
  is made as pickle makes one, without calling the class's constructor, and
  given its message, ``extra_data`` and context back; context that would
  replace an attribute of the class is refused. A payload whose class is
  not known here, whose code is not that class's code, or whose fields have
  the wrong types (a ``bool`` code, an ``extra_data`` that is not a
  dictionary) comes back as the stand-in Celery makes for a class it cannot
  find: an ``Exception`` subclass of that name, holding the payload's
  ``args``. Any other exception is left to Celery. A palvin exception stored
  without the member (by a worker without ``install``) comes back as Celery
  alone rebuilds it, and a ``NotInstalledWarning`` says why, once per app.

Why a task class of its own: a worker does not hand the backend the
exception its task raised. Celery 5.6 first makes sure the exception
survives pickle (for the pool's pipe and its own log), and replaces one that
does not (a value of its ``extra_data`` or context is a lock, a lambda, a
list nested too deeply) by one rebuilt from its ``args``: the message alone.
So ``install`` also makes the app's base task class (``app.Task``, which
every task of the app derives from unless it names a ``base`` of its own) a
subclass that, when a worker runs the task (not when it is called as a
function), raises in place of such an exception its portable twin: the same
class, code, message and traceback, with each value replaced as the backend
would store it. The class adds ``PalvinError`` to the task's ``throws``: a
palvin failure is an outcome the service expects, which Celery logs at INFO
without a traceback instead of at ERROR. Sending a task whose broker cannot
be reached raises ``ServiceError`` (SERVICE_ERROR), as does waiting on a
result store that cannot be reached.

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
an exception's ``args``; lists, tuples and dictionaries nested deeper than
``NESTING_LIMIT`` levels are cut there, with a note of it. The work is
linear in the value's size. A result's ``data`` is encoded like any value a
task returns: one JSON cannot carry fails the task as Celery fails it.

Jobs: ``submit(task, args, kwargs, **options)`` sends a task as a job
(``palvin.jobs``) and ``job_for(task_id, app)`` reads the job back, queued,
running, or done with its result (the README's Jobs section says how).
With ``install(app, webhooks=True, ...)``, ``submit(..., webhook_url=...)``
has the worker deliver the job's body there, signed, when it ends
(``WEBHOOK_TASK``; the README's Webhooks section).

The serializer stays what the app configures (JSON by default): ``install``
changes no setting, never adds pickle to what the app accepts, and with a
serializer that pickles exceptions itself it leaves them to Celery.
"""

from __future__ import annotations

import importlib
import logging
import re
import warnings
import weakref
from collections.abc import Callable, Generator
from contextlib import AbstractContextManager, contextmanager
from contextvars import Token
from typing import TYPE_CHECKING, Any, Final, Protocol, cast

from ._context import SERVING, usable_request_id
from ._celery_jobs import JOB_HEADER, JOB_POLL_AFTER, JOB_TIME_LIMIT, connect_jobs, job_for, submit
from ._celery_webhooks import WEBHOOK_TASK
from ._facts import UnknownErrorCode, code_value
from .codes import ErrorCode
from .exceptions import PalvinError, repr_with_user_data
from .handler import raise_for_error
from .log import ContextFilter
from .registry import CustomErrorCode
from .result import ServiceResult

if TYPE_CHECKING:
    from celery import Celery  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]

__all__ = [
    "EXCEPTION_KEY",
    "JOB_HEADER",
    "LANGUAGE_HEADER",
    "JOB_POLL_AFTER",
    "JOB_TIME_LIMIT",
    "LOGGER",
    "NESTING_LIMIT",
    "REQUEST_ID_HEADER",
    "RESULT_TYPE",
    "WEBHOOK_TASK",
    "NotInstalledWarning",
    "install",
    "job_for",
    "submit",
]

EXCEPTION_KEY: Final[str] = "palvin"
"""The member of Celery's exception dictionary that holds a palvin exception's fields."""

RESULT_TYPE: Final[str] = "palvin.ServiceResult"
"""The ``__type__`` of the kombu JSON envelope that holds a ``ServiceResult``."""

REQUEST_ID_HEADER: Final[str] = "palvin_request_id"
"""The task message header that carries the id of the request (or task)
that sent it; the worker serves the task with it (``palvin.request_id()``)."""

LANGUAGE_HEADER: Final[str] = "palvin_accept_language"
"""The task message header that carries the Accept-Language of the client
whose request sent it, for ``palvin.http.outgoing_headers()`` in the task."""

NESTING_LIMIT: Final[int] = 100
"""How many levels of lists, tuples and dictionaries an exception's
``extra_data`` (itself the first) or a context value (itself the first) keeps
when it is stored; a deeper one is replaced by a note. Far below what JSON's
encoder and decoder take, so that both ends read what was written."""

LOGGER: Final = logging.getLogger("palvin.celery")
"""Where a worker installed with ``log_user_data=True`` writes the values of
a palvin failure that left a task (INFO)."""


class NotInstalledWarning(RuntimeWarning):
    """A worker stored a palvin failure, or failed to store a returned
    ``ServiceResult``, without ``palvin.celery.install``: what it stored
    lacks the exception's ``extra_data`` and context."""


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
    @property
    def finalized(self) -> bool: ...


def _celery(module: str, name: str) -> Any:
    return getattr(importlib.import_module(module), name)


_by_url = cast(Callable[[object, object], tuple[type[Any], "str | None"]], _celery("celery.app.backends", "by_url"))
_unpickle_backend = cast(Callable[[type[Any], tuple[object, ...], dict[str, object]], object],
                         _celery("celery.backends.base", "unpickle_backend"))
_kombu_json = importlib.import_module("kombu.utils.json")
_json_dumps = cast(Callable[[object], str], getattr(_kombu_json, "dumps"))
_register_type = cast(
    Callable[[type, str, Callable[[Any], object], Callable[[Any], object]], None],
    getattr(_kombu_json, "register_type"),
)
# What a task over its time limits gets: the soft limit raises the first in
# the task, the hard limit makes the pool store the second for it.
_TIME_LIMITS = cast(tuple[type[BaseException], ...], (_celery("celery.exceptions", "SoftTimeLimitExceeded"),
                                                      _celery("celery.exceptions", "TimeLimitExceeded")))
# What publishing a message raises once kombu has given up on the broker.
_BROKER_LOST = cast(type[Exception], _celery("kombu.exceptions", "OperationalError"))

if TYPE_CHECKING:

    class _CeleryBackend:
        """The members of Celery's backend base class that palvin's override or call."""

        app: Any
        connection_errors: tuple[type[BaseException], ...]

        def prepare_exception(self, exc: BaseException, serializer: str | None = None) -> object: ...
        def exception_to_python(self, exc: object) -> BaseException | None: ...
        def get_task_meta(self, task_id: str, cache: bool = True) -> object: ...
        def encode(self, data: object) -> object: ...
        def __reduce__(self) -> tuple[Any, ...]: ...

    class _CeleryConsumer:
        """The member of Celery's result consumer that palvin's overrides."""

        backend: _CeleryBackend

        def reconnect_on_error(self) -> AbstractContextManager[None]: ...

else:
    _CeleryBackend = object
    _CeleryConsumer = object


class _PalvinBackend(_CeleryBackend):
    """Mixed into the app's backend class: palvin exceptions in and out of JSON."""

    __slots__ = ()
    _palvin_base: type[Any]

    def prepare_exception(self, exc: BaseException, serializer: str | None = None) -> object:
        if isinstance(exc, _TIME_LIMITS):
            exc = _failure(ErrorCode.SERVICE_TIMEOUT)
        prepared = super().prepare_exception(exc, serializer)
        # A serializer that can hold the exception itself got it unchanged.
        if isinstance(exc, PalvinError) and isinstance(prepared, dict):
            fields = _exception_fields(exc, self._encodes)
            return {**cast(dict[str, object], prepared), EXCEPTION_KEY: fields}
        return prepared

    def exception_to_python(self, exc: object) -> BaseException | None:
        stored = cast(dict[str, object], exc) if _is_str_keyed(exc) else {}
        if EXCEPTION_KEY not in stored:
            _warn_if_stored_without_install(self.app, stored)
            return super().exception_to_python(exc)
        rebuilt = _rebuild_exception(stored)
        if rebuilt is not None:
            return rebuilt
        # Celery's stand-in for a class it cannot find. Without a module it
        # makes one at once, instead of looking the payload's module up.
        return super().exception_to_python({**stored, "exc_module": None})

    def get_task_meta(self, task_id: str, cache: bool = True) -> object:
        with _reached(self):
            return super().get_task_meta(task_id, cache)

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


class _PalvinConsumer(_CeleryConsumer):
    """Mixed into the class with which an asynchronous backend (Redis's)
    waits for results: the store lost for good is a palvin failure."""

    __slots__ = ()

    @contextmanager
    def reconnect_on_error(self) -> Generator[None]:
        with _reached(self.backend), super().reconnect_on_error():
            yield


@contextmanager
def _reached(backend: _CeleryBackend) -> Generator[None]:
    """Turns the result store's connection failures, once Celery has given
    up retrying them, into ``ServiceError``."""
    try:
        yield
    except PalvinError:
        raise
    except Exception as exc:
        errors = getattr(backend, "connection_errors", ())
        # Celery's consumers give up with a RuntimeError of their own, from the last failure.
        lost = exc.__cause__ if type(exc) is RuntimeError else exc
        if not isinstance(lost, errors):
            raise
        raise _failure(ErrorCode.SERVICE_ERROR) from exc


# One subclass per backend (and consumer) class, so that every backend of a kind is of one class.
_backend_classes: dict[type[Any], type[Any]] = {}


def _backend_class(base: type[Any]) -> type[Any]:
    if issubclass(base, _PalvinBackend):
        return base
    if base not in _backend_classes:
        namespace: dict[str, object] = {"__slots__": (), "__module__": __name__, "_palvin_base": base}
        consumer: object = getattr(base, "ResultConsumer", None)
        if isinstance(consumer, type):
            namespace["ResultConsumer"] = type(f"Palvin{consumer.__name__}", (_PalvinConsumer, consumer),
                                               {"__slots__": (), "__module__": __name__})
        _backend_classes[base] = type(f"Palvin{base.__name__}", (_PalvinBackend, base), namespace)
    return _backend_classes[base]


def _unpickle(base: type[Any], args: tuple[object, ...], kwargs: dict[str, object]) -> object:
    return _unpickle_backend(_backend_class(base), args, kwargs)


def install(
    app: Celery,
    *,
    log_user_data: bool = False,
    webhooks: bool = False,
    webhook_secret: str | None = None,
    webhook_allow_private: bool | None = None,
) -> None:
    """Make palvin's exceptions and results survive ``AsyncResult.get()``.

    Call it in the worker and in the caller (the module that defines the app
    is imported by both), before the app makes its tasks (the first
    ``@app.task`` that is used, or ``app.finalize()``) and its result
    backend. Calling it again does nothing. No setting of the app changes.
    In the worker it also records when a task sent by ``submit`` starts.

    ``log_user_data=True`` makes a worker write a palvin failure's
    ``extra_data`` and context to ``LOGGER``; Celery's own log lines and
    events never carry them.

    ``webhooks=True`` (on the first call or a later one) registers the task
    that delivers a job's webhook (``submit(..., webhook_url=...)``), signed
    with ``webhook_secret`` or else the app's setting
    ``palvin_webhook_secret``, never sent through the broker;
    ``webhook_allow_private`` (else the setting
    ``palvin_webhook_allow_private``) lets it reach addresses that are not
    public. The README's Webhooks section lists the other settings.

    Raises ``RuntimeError`` when the app has already made its tasks or, in
    this thread, its result backend: those would go on as Celery alone does.
    """
    _register_result_type()
    # A job's start, recorded by the worker (see submit), and its webhook.
    connect_jobs(app, webhooks=webhooks, webhook_secret=webhook_secret, webhook_allow_private=webhook_allow_private)
    for signal, receiver in (("after_setup_logger", _keep_context_filter),
                             ("after_setup_task_logger", _keep_context_filter),
                             ("task_prerun", _serve_task), ("task_postrun", _end_task)):
        connect = cast(Callable[..., None], getattr(_celery("celery.signals", signal), "connect"))
        connect(receiver, weak=False, dispatch_uid=f"palvin.celery.{signal}")
    if getattr(getattr(app, "_get_backend", None), "_palvin", False):
        return
    view = cast(_App, app)
    if getattr(app, "_backend", None) is not None or view.finalized:
        raise RuntimeError("palvin.celery.install(app) must run before the app makes its tasks "
                           "or first uses its result backend")
    _use_palvin_backend(app, view)
    _use_palvin_tasks(app, log_user_data)


def _use_palvin_backend(app: Celery, view: _App) -> None:
    # What Celery's own app does to make a backend (for each thread, or once
    # when the backend is thread safe), with palvin's subclass of the class.
    def make_backend() -> object:
        base, url = _by_url(view.backend_cls or view.conf.result_backend, view.loader)
        return _backend_class(base)(app=app, url=url)

    setattr(make_backend, "_palvin", True)
    setattr(app, "_get_backend", make_backend)


# ---- tasks -----------------------------------------------------------------------------------


def _use_palvin_tasks(app: Celery, log_user_data: bool) -> None:
    """Makes the app's base task class palvin's subclass of it (Celery's
    documented way to give every task of an app a base class)."""
    base = cast(type[Any], getattr(app, "Task"))
    expected = cast(tuple[type[BaseException], ...], tuple(getattr(base, "throws", ()) or ()))

    class Task(base):  # type: ignore[misc,valid-type]  # pyright: ignore[reportUntypedBaseClass]
        # Expected outcomes: logged at INFO without a traceback, not at ERROR.
        throws = (*expected, PalvinError)

        def __call__(self, *args: Any, **kwargs: Any) -> Any:
            run = cast(Callable[..., Any], getattr(super(), "__call__"))
            request: Any = getattr(self, "request")
            if request.called_directly:
                return run(*args, **kwargs)
            try:
                return run(*args, **kwargs)
            except PalvinError as exc:
                failure = exc
            served = SERVING.get()  # what _serve_task set for this run
            if served is not None and served[0] is not None and not hasattr(failure, "request_id"):
                vars(failure)["request_id"] = served[0]  # as if raised with request_id=
            if log_user_data:
                LOGGER.info("Task %s[%s] raised %s", getattr(self, "name"), request.id, _with_values(failure))
            encodes = cast(Callable[[object], bool], getattr(getattr(self, "backend"), "_encodes", _encodes_json))
            twin = _portable_twin(failure, encodes)
            if twin is failure:
                raise failure
            # Raised outside the except clause: the original is not chained
            # to the twin, which carries its traceback and chain instead.
            raise twin

        def apply_async(self, *args: Any, **kwargs: Any) -> Any:
            send = cast(Callable[..., Any], getattr(super(), "apply_async"))
            served = SERVING.get()
            if served is not None:
                # The request (or task) sending it: its id and its client's
                # language go with the message, beside any headers given.
                headers: dict[str, object] = dict(kwargs.get("headers") or {})
                for name, value in zip((REQUEST_ID_HEADER, LANGUAGE_HEADER), served):
                    if value is not None:
                        headers.setdefault(name, value)
                kwargs["headers"] = headers
            try:
                return send(*args, **kwargs)
            except _BROKER_LOST as exc:
                raise _failure(ErrorCode.SERVICE_ERROR) from exc

    Task._palvin_serves = True  # pyright: ignore[reportAttributeAccessIssue]
    Task.__module__, Task.__qualname__ = __name__, "Task"
    setattr(app, "Task", Task)


def _serve_task(task: object = None, task_id: object = None, **_: object) -> None:
    """Before a task of an installed app runs in a worker: serve it with the
    request id and language its message carried, until ``_end_task``, so
    that Celery's own lines about the run (its failure's too) carry them."""
    if not getattr(type(task), "_palvin_serves", False) or not isinstance(task_id, str):
        return
    request: Any = getattr(task, "request", None)
    if request is not None and not request.called_directly:
        _SERVING_TASKS[task_id] = SERVING.set(_served_by(request))


def _end_task(task_id: object = None, **_: object) -> None:
    """After the run, once Celery has logged and stored its outcome."""
    token = _SERVING_TASKS.pop(task_id, None) if isinstance(task_id, str) else None
    if token is not None:
        SERVING.reset(token)


# The token of each task being served in this process, by task id: set by
# one signal, reset by another, in the same thread and context.
_SERVING_TASKS: Final[dict[str, Token[tuple[str | None, str | None] | None]]] = {}


def _served_by(request: Any) -> tuple[str | None, str | None]:
    """The request id and language a task message carried, as the worker
    serves the task: an id only when it is one a client could have sent
    (the message may come from anyone who can publish)."""
    # A message's own headers are the request's attributes; a run by apply()
    # keeps them in its headers.
    headers: object = getattr(request, "headers", None)
    given = cast("dict[str, object]", headers) if isinstance(headers, dict) else {}
    sent: object = getattr(request, REQUEST_ID_HEADER, None) or given.get(REQUEST_ID_HEADER)
    language: object = getattr(request, LANGUAGE_HEADER, None) or given.get(LANGUAGE_HEADER)
    request_id = usable_request_id(sent) if isinstance(sent, str) else None
    usable_language = language if isinstance(language, str) and _LANGUAGE.fullmatch(language) else None
    return request_id, usable_language


# An Accept-Language as a header may hold it: short, visible ASCII and spaces.
_LANGUAGE: Final = re.compile(r"[\x20-\x7e]{1,256}", re.ASCII)


def _keep_context_filter(logger: logging.Logger, **_: object) -> None:
    """After Celery sets up a worker's logging (which replaces the root
    logger's handlers), give each handler it made a ``ContextFilter``, so
    that a format naming ``palvin_request_id`` works in the worker too."""
    for handler in logger.handlers:
        if not any(isinstance(kept, ContextFilter) for kept in handler.filters):
            handler.addFilter(ContextFilter())


def _with_values(exc: PalvinError) -> str:
    try:
        return repr_with_user_data(exc)
    except Exception:  # a value whose repr() fails
        return repr(exc)


def _portable_twin(exc: PalvinError, encodes: Callable[[object], bool]) -> PalvinError:
    """``exc`` when everything it holds can be encoded, else a copy of it
    holding what ``prepare_exception`` will store."""
    message = _portable(exc.error_msg, encodes)
    extra_data = _portable(exc.extra_data, encodes)
    context = {name: _portable(value, encodes) for name, value in vars(exc).items()}
    if message is exc.error_msg and extra_data is exc.extra_data and all(
            context[name] is value for name, value in vars(exc).items()):
        return exc
    twin = _made(type(exc), message, extra_data, context)
    twin.__traceback__ = exc.__traceback__
    twin.__cause__ = exc.__cause__
    twin.__context__ = exc.__context__
    twin.__suppress_context__ = exc.__suppress_context__
    return twin


def _failure(code: ErrorCode) -> PalvinError:
    """The exception ``raise_for_error`` raises for ``code`` (a registered class applies)."""
    try:
        raise_for_error(code)
    except PalvinError as exc:
        exc.__traceback__ = None
        return exc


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
    context = cast(dict[str, object], context)
    # Context may add attributes, never replace what the exception is made
    # of (its args, traceback, code or methods), as its constructor refuses.
    if any(hasattr(cls, attribute) for attribute in context):
        return None
    try:
        return _made(cls, message, cast("dict[str, Any] | None", extra_data), context)
    except Exception:  # a class of the service's own whose __new__ takes something else
        return None


def _made(cls: type[PalvinError], message: object, extra_data: object, context: dict[str, object]) -> PalvinError:
    """An instance of ``cls`` made as pickle makes one: without calling its
    constructor, which may take more than the message."""
    exc = cls.__new__(cls, message)
    exc.__setstate__({"error_msg": message, "extra_data": extra_data, **context})
    return exc


def _is_str_keyed(value: object) -> bool:
    return isinstance(value, dict) and all(isinstance(key, str) for key in cast(dict[object, object], value))


def _known_class[T](base: type[T], module: str | None, qualname: str) -> type[T] | None:
    """The newest class named so among ``base`` and its subclasses (in any
    module when ``module`` is None), if any."""
    found: type[T] | None = None
    seen: set[type] = set()
    pending: list[type] = [base]
    while pending:
        cls = pending.pop(0)
        if cls in seen:
            continue
        seen.add(cls)
        if cls.__qualname__ == qualname and module in (None, cls.__module__):
            found = cast(type[T], cls)
        pending.extend(cls.__subclasses__())
    return found


# Apps whose caller was already told that a worker runs without install.
_warned: weakref.WeakSet[object] = weakref.WeakSet()
# kombu's message when the JSON encoder meets a type it has no form for.
_UNENCODABLE = re.compile(r"Object of type (\w+) is not JSON serializable")


def _warn_if_stored_without_install(app: object, stored: dict[str, object]) -> None:
    """Says once per app that a worker without ``install`` stored what
    palvin would have kept: a palvin exception without its fields, or the
    failure to encode a returned result."""
    if app in _warned:
        return
    name, module, message = stored.get("exc_type"), stored.get("exc_module"), stored.get("exc_message")
    if not isinstance(name, str) or not isinstance(module, str):
        return
    if _known_class(PalvinError, module, name) is not None:
        what = f"a {name} without its extra_data and context"
    elif (module, name) == ("kombu.exceptions", "EncodeError") and isinstance(message, list):
        found = (_UNENCODABLE.search(part) for part in cast(list[object], message) if isinstance(part, str))
        kinds = {match.group(1) for match in found if match is not None}
        if not any(_known_class(ServiceResult, None, kind) is not None for kind in kinds):
            return
        what = "an EncodeError for the ServiceResult its task returned"
    else:
        return
    _warned.add(app)
    warnings.warn(f"a Celery worker without palvin.celery.install stored {what}: call "
                  "palvin.celery.install(app) where the worker's app is made, as the caller does",
                  NotInstalledWarning, stacklevel=2)


def _portable(value: object, encodes: Callable[[object], bool]) -> object:
    """``value``, with each part the serializer cannot encode replaced by its
    repr, and lists, tuples and dictionaries cut at ``NESTING_LIMIT`` levels;
    ``value`` itself when it needs neither."""
    if _within_limit(value) and encodes(value):
        return value
    return _converted(value, encodes, 1, set())


_CONTAINERS: Final = (dict, list, tuple)


def _is_container(value: object) -> bool:
    return isinstance(value, _CONTAINERS)


def _within_limit(value: object) -> bool:
    """Whether no list, tuple or dictionary in ``value`` is nested deeper
    than ``NESTING_LIMIT`` (a circular one always is). Without recursion, and
    without visiting more than the first levels of a deeper value."""
    if not _is_container(value):
        return True
    deepest: dict[int, int] = {}
    pending: list[tuple[object, int]] = [(value, 1)]
    while pending:
        item, depth = pending.pop()
        if depth > NESTING_LIMIT:
            return False
        # A part shared by several paths is looked into again only when
        # met deeper than before: at most NESTING_LIMIT times.
        if deepest.get(id(item), 0) >= depth:
            continue
        deepest[id(item)] = depth
        children = cast(dict[object, object], item).values() if isinstance(item, dict) else cast("list[object]", item)
        pending.extend((child, depth + 1) for child in children if _is_container(child))
    return True


def _converted(value: object, encodes: Callable[[object], bool], depth: int, path: set[int]) -> object:
    """``_portable``'s walk, part by part; ``path`` holds the containers
    around ``value``. It recurses at most ``NESTING_LIMIT`` calls deep."""
    if not _is_container(value):
        return value if _plain(value) or encodes(value) else _describe(value)
    kind, identity = type(value).__qualname__, id(value)
    if identity in path:
        return f"<circular reference to {kind}>"
    if depth > NESTING_LIMIT:
        return f"<{kind} nested deeper than {NESTING_LIMIT} levels, cut here>"
    path.add(identity)
    try:
        if isinstance(value, dict):
            items = cast(dict[object, object], value).items()
            return {_portable_key(key, encodes): _converted(item, encodes, depth + 1, path) for key, item in items}
        return [_converted(item, encodes, depth + 1, path) for item in cast("list[object] | tuple[object, ...]", value)]
    finally:
        path.discard(identity)


def _plain(value: object) -> bool:
    """Whether every serializer (JSON, msgpack, YAML, pickle) keeps ``value``
    as it is, which spares asking the serializer leaf by leaf."""
    if type(value) is str:
        try:
            value.encode()
        except UnicodeEncodeError:  # a lone surrogate
            return False
        return True
    if type(value) is int:
        return -(2**63) <= value < 2**64
    return type(value) is bool or type(value) is float or value is None


def _portable_key(key: object, encodes: Callable[[object], bool]) -> object:
    # The serializer's own form of a key it takes (JSON's "1" for 1).
    return key if isinstance(key, str) or encodes({key: None}) else _describe(key)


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
