"""Celery tasks as jobs: ``submit`` one, and read its ``Job`` back by id.

Re-exported by ``palvin.celery``, whose ``install`` connects the worker's
side (``connect_jobs``).

Celery answers PENDING for an id it knows nothing of, forever, so a task id
alone cannot tell a queued job from one never submitted or long expired.
``submit`` therefore writes a record of its own beside the task's result,
under the result's key with ``.palvin-job`` appended, before it publishes
the task: the same backend, the same expiry (``result_expires``). The
record holds the job's time limit; when the task starts, the worker
replaces it with the start and the deadline (start plus the limit), which
is how palvin knows a job is running without ``task_track_started``. When
a task retries later (a countdown or an eta), the worker puts the record
back to queued: the wait for the retry is no part of the time limit.

``job_for`` reads Celery's result first: a ready one (SUCCESS, FAILURE,
REVOKED) decides, whatever the record says. Otherwise the record does:
none is no job (None), a started one is running until its deadline and
failed with SERVICE_TIMEOUT after it, whoever ran it having died; anything
else is queued.

The record lives in a key-value result backend: Redis (tested), and
Celery's others built on its key-value base (memcached and the in-memory
cache, Consul, Couchbase, CouchDB, ArangoDB, Cosmos DB, Azure Blob, S3,
GCS, the file system). The database, MongoDB, Elasticsearch and Cassandra
backends keep results in their own tables, and ``rpc://`` keeps none at
all: ``submit`` and ``job_for`` refuse them with a ``TypeError``.

The record is written and read as JSON by palvin itself, whatever the
app's result serializer: nothing read from it is ever unpickled.

A job submitted with a ``webhook_url`` carries where its webhook goes in a
message header (``WEBHOOK_HEADER``) and in its record. When the job ends,
the worker process that learns of it queues the delivery
(``palvin._celery_webhooks``) with the job's body as ``job_for`` then reads
it: on ``task_success`` and ``task_failure`` in the pool process that ran
the task, on ``task_failure`` in the worker's main process when the pool
ended the run (its time limit) or lost it (a process killed), and on
``task_revoked`` in the worker that held the message (revoked, expired, or
terminated while running). The main process has no request at hand, so
there the record says where the webhook goes.
"""

from __future__ import annotations

import importlib
import json
import math
import time
import uuid
import weakref
from collections.abc import Callable, Mapping
from datetime import datetime
from typing import TYPE_CHECKING, Any, Final, Protocol, cast

from palvin._context import accept_language
from palvin._facts import Language
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError
from palvin.http import negotiate_language
from palvin.jobs import JOB_CANCELLED, Job, JobState
from palvin.result import ServiceResult
from palvin.webhooks import LOGGER

from ._celery_webhooks import WEBHOOK_HEADER, enable_webhooks, send_webhook, webhook_id, webhook_target

if TYPE_CHECKING:
    from celery import Celery  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]

__all__ = ["JOB_HEADER", "JOB_POLL_AFTER", "JOB_TIME_LIMIT", "connect_jobs", "job_for", "submit"]

JOB_TIME_LIMIT: Final[float] = 3600.0
"""The time limit, in seconds, of a job whose task names none (neither
``time_limit=`` given to ``submit``, nor the task's ``time_limit``, nor the
app's ``task_time_limit``). ``submit`` sends it as the task's hard time
limit, so that the prefork pool ends a run that takes longer: a job that
reads as failed at its deadline is never still running."""

JOB_POLL_AFTER: Final[float] = 2.0
"""The ``poll_after`` of a job not yet done, in seconds, unless ``job_for``
is given another."""

JOB_HEADER: Final[str] = "palvin_job"
"""The message header ``submit`` marks a job's task with: its time limit in
seconds. The worker records a task's start only for a task so marked."""

_RECORD_SUFFIX: Final = ".palvin-job"
# The message a revoked task's stored error has when it was never started
# because its own `expires` had passed.
_EXPIRED: Final = "expired"


# Celery has no type information: the few members used are reached through
# these typed views, so that nothing untyped spreads.
class _Backend(Protocol):
    expires: float | None

    def get(self, key: bytes) -> object: ...
    def set(self, key: bytes, value: str) -> object: ...
    def delete(self, key: bytes) -> object: ...
    def get_key_for_task(self, task_id: str, key: str = "") -> bytes: ...
    def get_task_meta(self, task_id: str) -> Mapping[str, object]: ...


class _Conf(Protocol):
    @property
    def task_time_limit(self) -> float | None: ...


class _App(Protocol):
    @property
    def backend(self) -> _Backend: ...
    @property
    def conf(self) -> _Conf: ...


class _Task(Protocol):
    @property
    def app(self) -> _App: ...
    @property
    def name(self) -> str: ...
    @property
    def ignore_result(self) -> bool: ...
    @property
    def time_limit(self) -> float | None: ...
    def apply_async(self, args: object = None, kwargs: object = None, **options: object) -> object: ...


class _Request(Protocol):
    @property
    def id(self) -> str: ...
    def get(self, key: str, default: object = None) -> object: ...


def _member(module: str, name: str) -> Any:
    return getattr(importlib.import_module(module), name)


_KEY_VALUE_BACKEND: Final[type] = _member("celery.backends.base", "BaseKeyValueStoreBackend")
_signals = importlib.import_module("celery.signals")
_states = importlib.import_module("celery.states")
_READY: Final[frozenset[str]] = _states.READY_STATES
_PENDING: Final[str] = _states.PENDING
_SUCCESS: Final[str] = _states.SUCCESS
_REVOKED: Final[str] = _states.REVOKED
_FAILURE: Final[str] = _states.FAILURE
_TIME_LIMIT_EXCEEDED: Final[type] = _member("celery.exceptions", "TimeLimitExceeded")

# The apps install() has seen in this process: submit needs the worker's
# side connected, and the same install in the caller is the sign of it.
_installed: weakref.WeakSet[object] = weakref.WeakSet()


def connect_jobs(
    app: Celery, *, webhooks: bool = False, webhook_secret: str | None = None, webhook_allow_private: bool | None = None
) -> None:
    """Record in the worker when a job's task starts, and when it waits for a
    retry (``palvin.celery.install`` calls it, passing its keywords on).
    With ``webhooks``, register the delivery task and queue it, in the
    worker, as a job with a webhook ends. Changes no setting."""
    if webhooks:
        enable_webhooks(app, secret=webhook_secret, allow_private=webhook_allow_private)
    elif webhook_secret is not None or webhook_allow_private is not None:
        raise ValueError("webhook_secret and webhook_allow_private are for install(app, webhooks=True)")
    _installed.add(app)
    receivers: list[tuple[Any, Callable[..., None]]] = [(_signals.task_prerun, _started), (_signals.task_retry, _retrying)]
    if webhooks:
        receivers += [(_signals.task_success, _succeeded), (_signals.task_failure, _failed),
                      (_signals.task_revoked, _revoked)]
    for signal, receiver in receivers:
        connect = cast(Callable[..., None], signal.connect)
        connect(receiver, weak=False, dispatch_uid=f"palvin.jobs.{receiver.__name__.lstrip('_')}")


def submit(
    task: Any,
    args: tuple[object, ...] | list[object] = (),
    kwargs: Mapping[str, object] | None = None,
    *,
    webhook_url: str | None = None,
    webhook_language: Language | None = None,
    **options: Any,
) -> Job[Any]:
    """Send ``task`` as a job: record it, then publish it; return the queued
    ``Job`` (its id is the task's).

    The record (see the module) is written first, with the result backend's
    expiry; a publish that fails removes it again and raises. ``options`` go
    to ``apply_async``; the task's time limit is ``time_limit`` among them,
    else the task's or the app's own, else ``JOB_TIME_LIMIT``, which is
    then sent as the task's. The job's deadline is its start plus that
    limit.

    With ``webhook_url``, the job's body is delivered there, signed, once
    it succeeds, fails or is cancelled, in ``webhook_language``: by default
    the language of the request being served (its Accept-Language), else
    the default language. The URL is checked now (``check_url``); the
    address it names is checked by the worker, at each attempt.

    Raises ``ValueError`` for a task whose result is ignored (nothing would
    ever say the job is done) and for a webhook URL that cannot be delivered
    to, ``TypeError`` for an app whose result backend cannot hold the
    record, and ``RuntimeError`` when ``palvin.celery.install`` has not run
    for the app (with ``webhooks=True`` and a secret, for a webhook).
    """
    view = cast(_Task, task)
    app = view.app
    if app not in _installed:
        raise RuntimeError("palvin.celery.install(app) must run before a job is submitted (in the worker too)")
    target = None
    if webhook_url is not None:
        language = negotiate_language(accept_language()) if webhook_language is None else webhook_language
        target = webhook_target(cast(Any, app), webhook_url, language)
    if options.get("ignore_result", view.ignore_result):
        raise ValueError(f"task {view.name!r} ignores its result, so its job could never be read as done")
    backend = _backend_of(app)
    limit = _time_limit(options.get("time_limit"), view.time_limit, app.conf.task_time_limit)
    options["time_limit"] = limit
    task_id = options.pop("task_id", None) or str(uuid.uuid4())
    if not isinstance(task_id, str):
        raise TypeError(f"task_id must be a str, not {type(task_id).__name__}")
    headers = dict(cast(Mapping[str, object], options.pop("headers", None) or {}))
    headers[JOB_HEADER] = limit
    record: dict[str, object] = {"time_limit": limit}
    if target is not None:
        webhook_id(task_id)  # an id the webhook's header can carry
        headers[WEBHOOK_HEADER] = record["webhook"] = target
    key = backend.get_key_for_task(task_id, _RECORD_SUFFIX)
    backend.set(key, json.dumps(record))
    try:
        view.apply_async(args, kwargs, task_id=task_id, headers=headers, **options)
    except BaseException as exc:
        try:
            backend.delete(key)
        except Exception as cleanup:
            exc.add_note(f"palvin could not remove the job's record: {type(cleanup).__name__}")
        raise
    return Job(id=task_id, state=JobState.QUEUED, poll_after=JOB_POLL_AFTER)


def job_for(task_id: str, app: Celery, *, poll_after: float | None = JOB_POLL_AFTER) -> Job[Any] | None:
    """The job of ``task_id`` as the result backend tells it, or None when
    the backend holds nothing for it (never submitted, or expired).

    - queued: submitted and not started (or waiting for a retry);
    - running: started, until its deadline; after the deadline the worker
      that ran it is taken for dead, and the job ``failed`` with
      SERVICE_TIMEOUT;
    - succeeded: the task returned a successful ``ServiceResult`` (the job's
      result is that one) or any other value (a success with that data);
    - failed: it returned a failed ``ServiceResult``, or raised a palvin
      exception (its result), or ran out of its time limit, or was revoked
      as expired (SERVICE_TIMEOUT), or raised anything else (UNKNOWN_ERROR,
      whose text ``to_dict`` holds back);
    - cancelled: it was revoked (``JOB_CANCELLED``).

    A job not done gets ``poll_after``. Needs ``palvin.celery.install(app)``,
    so that a palvin exception comes back whole.
    """
    if not isinstance(task_id, str) or not task_id:  # pyright: ignore[reportUnnecessaryIsInstance]  # an id from a URL
        raise ValueError("a task id must be a non-empty str")
    backend = _backend_of(cast(_App, app))
    meta = backend.get_task_meta(task_id)
    status = meta.get("status")
    if isinstance(status, str) and status in _READY:
        return _finished(task_id, status, meta.get("result"))
    record = _record(backend.get(backend.get_key_for_task(task_id, _RECORD_SUFFIX)))
    if record is None:
        if status == _PENDING:
            return None
        # Celery holds a state of its own for it (STARTED, RETRY, one the
        # task set), so it was sent, though not through submit.
        return Job(id=task_id, state=JobState.RUNNING, poll_after=poll_after)
    deadline = record.get("deadline")
    if deadline is None:
        return Job(id=task_id, state=JobState.QUEUED, poll_after=poll_after)
    if time.time() > deadline:
        return Job(id=task_id, state=JobState.FAILED, result=ServiceResult.fail(ErrorCode.SERVICE_TIMEOUT))
    return Job(id=task_id, state=JobState.RUNNING, poll_after=poll_after)


def _finished(task_id: str, status: str, value: object) -> Job[Any]:
    if status == _SUCCESS:
        if isinstance(value, ServiceResult):
            result: ServiceResult[Any] = cast(Any, value)  # of a payload type isinstance() cannot tell
            return Job(id=task_id, state=JobState.SUCCEEDED if result.is_success else JobState.FAILED, result=result)
        return Job(id=task_id, state=JobState.SUCCEEDED, result=ServiceResult.success(value))
    if status == _REVOKED:
        if isinstance(value, Exception) and value.args == (_EXPIRED,):
            return Job(id=task_id, state=JobState.FAILED, result=ServiceResult.fail(ErrorCode.SERVICE_TIMEOUT))
        return Job(id=task_id, state=JobState.CANCELLED, result=ServiceResult.fail(JOB_CANCELLED))
    return Job(id=task_id, state=JobState.FAILED, result=_failure(value))


def _failure(value: object) -> ServiceResult[Any]:
    """The result of a task that raised ``value``."""
    if isinstance(value, PalvinError):
        return ServiceResult.from_exception(value)
    if isinstance(value, _TIME_LIMIT_EXCEEDED):
        # The pool ended the run at its time limit: the deadline a dead
        # worker's job fails at too, and with the same code.
        return ServiceResult.fail(ErrorCode.SERVICE_TIMEOUT)
    if not isinstance(value, Exception):
        return ServiceResult.fail(ErrorCode.UNKNOWN_ERROR)
    try:
        return ServiceResult.from_exception(value)
    except Exception:  # its str() fails
        return ServiceResult.fail(ErrorCode.UNKNOWN_ERROR, exception=value)


def _backend_of(app: _App) -> _Backend:
    backend = app.backend
    if not isinstance(backend, _KEY_VALUE_BACKEND):
        raise TypeError(f"palvin's jobs need a key-value result backend such as Redis, not {type(backend).__name__}")
    return backend


def _time_limit(*candidates: object) -> float:
    for value in candidates:
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < math.inf:
            raise ValueError(f"a job's time limit must be a positive number of seconds, not {value!r}")
        return float(value)
    return JOB_TIME_LIMIT


def _record(raw: object) -> dict[str, float] | None:
    """The record as written, or None for none (or one no palvin wrote)."""
    if not isinstance(raw, (bytes, str)):
        return None
    try:
        record: object = json.loads(raw)
    except ValueError:
        return None
    if not isinstance(record, dict):
        return None
    fields = cast(dict[str, object], record)
    read: dict[str, float] = {}
    for name in ("time_limit", "started", "deadline"):
        value = fields.get(name)
        if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
            read[name] = float(value)
    return read


def _limit_of(request: _Request) -> float | None:
    """The time limit a job's message carries, or None for another task."""
    value = request.get(JOB_HEADER)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < math.inf:
        return None
    return float(value)


def _started(sender: object = None, task_id: str | None = None, task: Any = None, **_: object) -> None:
    """task_prerun, in the worker: the job is running from now to its deadline."""
    view = cast(_Task, task)
    request = cast("_Request | None", getattr(task, "request", None))
    if request is None or task_id is None:
        return
    limit = _limit_of(request)
    if limit is None:
        return
    started = time.time()
    backend = view.app.backend
    record = _with_webhook({"time_limit": limit, "started": started, "deadline": started + limit}, request)
    backend.set(backend.get_key_for_task(task_id, _RECORD_SUFFIX), json.dumps(record))


def _retrying(sender: object = None, request: Any = None, reason: Any = None, **_: object) -> None:
    """task_retry, in the worker: a job whose task retries later is queued
    again until the retry starts."""
    view = cast(_Task, sender)
    limit = None if request is None else _limit_of(cast(_Request, request))
    when: object = getattr(reason, "when", None)
    # A retry sent for at once may already be running elsewhere: its own
    # start is recorded, and nothing here may overwrite it.
    later = isinstance(when, datetime) or (isinstance(when, (int, float)) and not isinstance(when, bool) and when > 0)
    if limit is None or not later:
        return
    backend = view.app.backend
    record = _with_webhook({"time_limit": limit}, cast(_Request, request))
    backend.set(backend.get_key_for_task(cast(_Request, request).id, _RECORD_SUFFIX), json.dumps(record))


def _with_webhook(record: dict[str, object], request: _Request) -> dict[str, object]:
    """The record, keeping where the job's webhook goes, as its message says."""
    target = request.get(WEBHOOK_HEADER)
    if isinstance(target, dict):
        record["webhook"] = target
    return record


# -- a job's end, and its webhook ---------------------------------------------------


def _succeeded(sender: Any = None, result: object = None, **_: object) -> None:
    """task_success, in the process that ran the task."""
    request = cast("_Request | None", getattr(sender, "request", None))
    if request is not None:
        _ended(sender, request.id, request.get(WEBHOOK_HEADER), _SUCCESS, result)


def _failed(sender: Any = None, task_id: str | None = None, exception: object = None, **_: object) -> None:
    """task_failure: in the process that ran the task, with its request at
    hand; or in the worker's main process, when the pool ended the run at
    its time limit or lost the process, with none: there the record tells."""
    if task_id is None:
        return
    request = cast("_Request | None", getattr(sender, "request", None))
    if request is not None and request.id == task_id:
        target = request.get(WEBHOOK_HEADER)
    else:
        target = _recorded_target(cast(_Task, sender), task_id)
    _ended(sender, task_id, target, _FAILURE, exception)


def _revoked(sender: Any = None, request: Any = None, expired: bool = False, **_: object) -> None:
    """task_revoked, in the worker that held the message: revoked before it
    ran, expired, or terminated while running."""
    if request is not None:
        view = cast(_Request, request)
        _ended(sender, view.id, view.get(WEBHOOK_HEADER), _REVOKED, Exception(_EXPIRED) if expired else None)


def _recorded_target(task: _Task, task_id: str) -> object:
    try:
        backend = task.app.backend
        raw = backend.get(backend.get_key_for_task(task_id, _RECORD_SUFFIX))
        return json.loads(raw)["webhook"] if isinstance(raw, (bytes, str)) else None
    except Exception:  # no record of palvin's, or none readable: no webhook known
        return None


def _ended(task: Any, task_id: str, target: object, status: str, value: object) -> None:
    """Queues the webhook of a job that ended, if it has one: its body as a
    poll reads it, or, should the backend not hold the end yet, as the
    signal tells it."""
    if not isinstance(target, dict):
        return  # not a job, or one without a webhook
    try:
        app = cast(_Task, task).app
        job = job_for(task_id, cast(Any, app))
        if job is None or not job.done:
            job = _finished(task_id, status, value)
        send_webhook(cast(Any, app), job, cast(dict[str, object], target))
    except Exception as exc:
        LOGGER.error("webhook of job %s not sent: %s", task_id, type(exc).__name__)
