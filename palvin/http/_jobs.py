"""Jobs at the HTTP boundary: the job record and its body, that body read
back, and waiting on a job until it is done.

A service that hands long work to a worker answers with a job (``Job``,
public as ``palvin.jobs``): 202 while it is not done, 200 once it is,
whether it succeeded or failed. Its body is written here because a job's
result is written exactly as ``reply_for`` writes any result's body.
``job_from_body`` reads such a body back into a ``Job``; ``wait_for_job``
(``await_job`` for an async client) polls a job's URL, honouring the 202's
Retry-After, and returns the result or raises the failure as
``raise_for_response`` would have raised it.
"""

from __future__ import annotations

import asyncio
import math
import reprlib
import time
from collections.abc import Mapping
from dataclasses import dataclass
from enum import StrEnum
from typing import Any, Final, Protocol, TypedDict, cast

from palvin._facts import DEFAULT_LANGUAGE, LANGUAGES, RETRY_AFTER_LIMIT, Language, message_for, retry_after
from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult
from palvin.retry import retryable

from ._backend import Headers, parse_retry_after
from ._client import Credentials, UnreadableBodyError, backend_errors, outgoing_headers, raise_for_response, result_from_body
from ._framework import NOT_FOUND
from ._observe import failure_received
from ._reply import fail_with_retry_after, reply_for
from ._status import status_for

__all__ = [
    "FIRST_POLL_INTERVAL",
    "JOB_CANCELLED",
    "JOB_KEYS",
    "MAX_POLL_INTERVAL",
    "AsyncPollClient",
    "Job",
    "JobCancelledError",
    "JobDict",
    "JobState",
    "NotFoundError",
    "PollClient",
    "PollResponse",
    "await_job",
    "job_from_body",
    "wait_for_job",
]


# -- the job record --------------------------------------------------------------

class JobState(StrEnum):
    """Where a job is: waiting for a worker, being worked on, or done in
    one of three ways."""

    QUEUED = "queued"
    RUNNING = "running"
    SUCCEEDED = "succeeded"
    FAILED = "failed"
    CANCELLED = "cancelled"

    @property
    def done(self) -> bool:
        """Whether the job has ended: succeeded, failed or cancelled."""
        return self in _DONE


_DONE: Final = frozenset({JobState.SUCCEEDED, JobState.FAILED, JobState.CANCELLED})

JOB_CANCELLED: Final[CustomErrorCode] = CustomErrorCode(
    "JOB_CANCELLED", "任务已取消", http_status=409, msg_en="The job was cancelled")
"""The code of a cancelled job's result.

409 Conflict, should the failure ever be answered as itself (a service that
waits for a job and passes its failure on): the work the request asked for
was stopped on purpose, so it is neither the service's fault (5xx) nor a
wait that may cure it (429, 503); 410 Gone would be wrong as well, since
caches may keep a 410. A job's poll answers it with 200, as any done job."""


class JobCancelledError(PalvinError):
    """The exception of ``JOB_CANCELLED``: what ``palvin.http.wait_for_job``
    raises for a cancelled job.

    Not registered for the code with ``register_error_code``: registered
    custom codes are described on every FastAPI route, and only a job's
    poll ever carries this one. A service that raises it by code registers
    it itself: ``register_error_code(JOB_CANCELLED, JobCancelledError)``."""

    error_code: ErrorCode | CustomErrorCode = JOB_CANCELLED


JOB_KEYS: Final[tuple[str, ...]] = ("id", "state", "done", "result", "retryable", "retry_after")
"""The keys of a job's dictionary form, in order."""


class JobDict(TypedDict):
    """A job's dictionary form, made by ``Job.to_dict()``: a job's body."""

    id: str
    state: str
    """A ``JobState`` value."""
    done: bool
    result: dict[str, Any] | None
    """The result's dictionary form as ``reply_for`` writes it; None until done."""
    retryable: bool | None
    """For a failed job, whether submitting the same work again may succeed
    (``palvin.retry.retryable`` of its code); None otherwise."""
    retry_after: int | None
    """For a failure that said how long to wait, that delay in whole seconds
    (the Retry-After its own answer would carry); None otherwise."""


@dataclass(frozen=True, slots=True, kw_only=True)
class Job[T]:
    """A piece of work and, once it is done, its result.

    ``result`` is set exactly when the job is done: a success for a
    ``succeeded`` job, a failure for a ``failed`` or ``cancelled`` one
    (``JOB_CANCELLED``, unless the service names another code).
    ``poll_after``, while the job is not done, says in how many seconds
    polling again is worth it (None: no hint). Anything else raises
    ``ValueError`` (``TypeError`` for a value of the wrong type).
    """

    id: str
    state: JobState
    result: ServiceResult[T] | None = None
    poll_after: float | None = None

    def __post_init__(self) -> None:
        if not isinstance(self.id, str):  # pyright: ignore[reportUnnecessaryIsInstance]  # checked for callers without a type checker
            raise TypeError(f"a job's id must be a str, not {type(self.id).__name__}")
        if not self.id:
            raise ValueError("a job's id must not be empty")
        state = cast(object, self.state)
        if not isinstance(state, str):
            raise TypeError(f"a job's state must be a JobState, not {type(state).__name__}")
        try:
            state = JobState(state)
        except ValueError:
            raise ValueError(f"a job's state must be one of {', '.join(JobState)}, not {state[:40]!r}") from None
        object.__setattr__(self, "state", state)
        result: object = self.result
        if state.done:
            if not isinstance(result, ServiceResult):
                raise ValueError(f"a {state} job needs its result, a ServiceResult")
            if result.is_success != (state is JobState.SUCCEEDED):
                kind = "success" if state is JobState.SUCCEEDED else "failure"
                raise ValueError(f"a {state} job's result must be a {kind}")
        elif result is not None:
            raise ValueError(f"a {state} job has no result yet")
        if self.poll_after is not None:
            if state.done:
                raise ValueError("a done job needs no poll_after")
            object.__setattr__(self, "poll_after", _delay(self.poll_after, "poll_after"))

    @property
    def done(self) -> bool:
        """Whether the job has ended: its result is set."""
        return self.state.done

    def to_dict(self, *, language: Language = DEFAULT_LANGUAGE, expose_internal_errors: bool = False) -> JobDict:
        """The job's dictionary form, the body of its poll's answer.

        ``result`` is the body ``reply_for(result, language=...,
        expose_internal_errors=...)`` gives: a code's default message in
        ``language``, and the text of an exception palvin did not raise held
        back unless ``expose_internal_errors``. ``retryable`` and
        ``retry_after`` are described in ``JobDict``."""
        result = self.result
        body: dict[str, Any] | None = None
        delay: int | None = None
        if result is not None:
            reply = reply_for(result, language=language, expose_internal_errors=expose_internal_errors)
            body = dict(reply.body)
            sent = reply.headers.get("Retry-After")
            delay = None if sent is None else int(sent)
        return {
            "id": self.id,
            "state": self.state.value,
            "done": self.state.done,
            "result": body,
            "retryable": _retryable(result) if self.state is JobState.FAILED and result is not None else None,
            "retry_after": delay,
        }


def _delay(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    if not (0 <= value <= RETRY_AFTER_LIMIT) or math.isnan(value):
        raise ValueError(f"{name} must be from 0 to {RETRY_AFTER_LIMIT} seconds, not {value!r}")
    return float(value)


def _retryable(result: ServiceResult[object]) -> bool:
    """What ``palvin.retry.retryable`` answers for the failure's code."""
    exc = result.exception
    code = result.code
    if isinstance(exc, PalvinError) and exc.error_code == code:
        return retryable(exc)
    if type(code) is not ErrorCode and not isinstance(code, CustomErrorCode):
        return False  # a number no member has (read from a newer service's body): nothing is known of it
    try:
        raise_for_error(code)
    except PalvinError as made:
        made.__traceback__ = None
        return retryable(made)
    return False  # pragma: no cover  # raise_for_error always raises


# -- reading a job back and waiting on it -------------------------------------

MAX_POLL_INTERVAL: Final[float] = 10.0
"""The longest ``wait_for_job`` waits between two polls by default, whatever
Retry-After the service asks for: a job may end sooner than the service
guessed."""

FIRST_POLL_INTERVAL: Final[float] = 0.5
"""How long ``wait_for_job`` waits before its second poll when the service
sends no Retry-After; the wait doubles from poll to poll, up to the cap."""


class NotFoundError(PalvinError):
    """The exception of ``NOT_FOUND``: what ``wait_for_job`` raises when the
    service does not know the job (404), and what a service raises for an id
    it does not know.

    Not registered for the code: ``raise_for_response`` keeps reading a back
    end's own 404 as the back end's failure (SERVICE_ERROR), which its
    callers are not to blame for."""

    error_code: ErrorCode | CustomErrorCode = NOT_FOUND


class PollResponse(Protocol):
    """What a poll's answer must offer: httpx's and requests' responses."""

    @property
    def status_code(self) -> int: ...
    @property
    def headers(self) -> Headers: ...
    def json(self) -> Any: ...


class PollClient(Protocol):
    """A client that polls: ``httpx.Client`` (or a ``requests.Session``)."""

    def get(self, url: str, *, headers: Mapping[str, str]) -> PollResponse: ...


class AsyncPollClient(Protocol):
    """A client that polls with ``await``: ``httpx.AsyncClient``."""

    async def get(self, url: str, *, headers: Mapping[str, str]) -> PollResponse: ...


_STATES: Final[Mapping[str, JobState]] = {state.value: state for state in JobState}
# An error's message quotes at most this much of what it found.
_SHOWN = reprlib.Repr(maxstring=40, maxother=40, maxlong=40)


def job_from_body(body: object) -> Job[Any]:
    """The job a parsed job body describes (``Job.to_dict()``'s form).

    Its ``result`` is read by ``result_from_body`` (palvin's form only); a
    failure's ``retry_after`` comes back in its exception's ``extra_data``,
    so that the job, written again, says the same. ``retryable`` is checked
    for its type and otherwise left: this process's own table answers it.
    Keys beyond the six are ignored, as a newer service may send more.

    Raises ``UnreadableBodyError`` (a ``ValueError``) for anything else, and
    nothing else: a value of the wrong type, a state that contradicts
    ``done`` or the result, a result that is not palvin's form. The work is
    bounded by the number of keys; the result's data is not walked.
    """
    try:
        return _read_job(body)
    except UnreadableBodyError:
        raise
    except Exception as exc:  # a hostile mapping, or what a result cannot be made of
        raise UnreadableBodyError(f"a job body cannot be read: {type(exc).__name__}") from None


def _read_job(body: object) -> Job[Any]:
    if not isinstance(body, Mapping):
        raise UnreadableBodyError(f"a job body must be a JSON object, not {type(body).__name__}")
    fields = cast(Mapping[object, object], body)
    missing = [key for key in JOB_KEYS if key not in fields]
    if missing:
        raise UnreadableBodyError(f"a job body lacks {', '.join(missing)}")
    job_id, state, done, raw = fields["id"], fields["state"], fields["done"], fields["result"]
    if not isinstance(job_id, str) or not job_id:
        raise UnreadableBodyError(f"a job's id must be a non-empty string, not {_SHOWN.repr(job_id)}")
    if not isinstance(state, str) or state not in _STATES:
        raise UnreadableBodyError(f"a job's state must be one of {', '.join(_STATES)}, not {_SHOWN.repr(state)}")
    if not isinstance(done, bool) or done != _STATES[state].done:
        raise UnreadableBodyError(f"a {state} job's done must be {str(_STATES[state].done).lower()}")
    retryable, delay = fields["retryable"], fields["retry_after"]
    if retryable is not None and not isinstance(retryable, bool):
        raise UnreadableBodyError(f"a job's retryable must be a bool or null, not {type(retryable).__name__}")
    if delay is not None and (isinstance(delay, bool) or not isinstance(delay, (int, float))
                              or not 0 <= delay <= RETRY_AFTER_LIMIT):
        raise UnreadableBodyError(f"a job's retry_after must be null or 0 to {RETRY_AFTER_LIMIT} seconds")
    if not done:
        if raw is not None:
            raise UnreadableBodyError(f"a {state} job has no result yet")
        return Job(id=job_id, state=_STATES[state])
    if not isinstance(raw, Mapping) or "is_success" not in raw:
        raise UnreadableBodyError("a done job's result must be palvin's form of a result")
    try:
        result = result_from_body(cast(object, raw))
    except UnreadableBodyError as exc:
        raise UnreadableBodyError(f"a job's result is unreadable: {_SHOWN.repr(str(exc))}") from None
    if result.is_success != (state == "succeeded"):
        raise UnreadableBodyError(f"a {state} job's result must be a {'success' if state == 'succeeded' else 'failure'}")
    if not result.is_success:
        result = _failure(result, delay)
    return Job(id=job_id, state=_STATES[state], result=result)


def _failure(result: ServiceResult[Any], delay: float | None) -> ServiceResult[Any]:
    """A failure read from a job's body, with the cancelled code as this
    process knows it and the delay its body gave."""
    code: Any = result.code
    msg = result.msg
    if code == JOB_CANCELLED:
        # Not registered, so result_from_body made a bare code of the string.
        code = JOB_CANCELLED
        if any(msg == message_for(JOB_CANCELLED, language) for language in LANGUAGES):
            msg = None
    if delay is None:
        return ServiceResult(False, code, msg, result.data) if code is JOB_CANCELLED else result
    with_delay = fail_with_retry_after(code, delay, msg=msg)
    return ServiceResult(False, code, with_delay.msg, result.data, with_delay.exception)


# -- waiting ------------------------------------------------------------------------------


class _Answered:
    """A failed job's failure as the service would have answered it by itself:
    its code's status, and its Retry-After."""

    __slots__ = ("headers", "status_code")

    def __init__(self, status: int, headers: dict[str, str]) -> None:
        self.status_code = status
        self.headers = headers


class _Polls:
    """What ``wait_for_job`` and ``await_job`` share: reading each answer."""

    __slots__ = ("context", "credentials", "end", "extra_data", "interval", "job_id", "max_interval")

    def __init__(self, timeout: float, max_interval: float, credentials: Credentials,
                 extra_data: Mapping[str, object] | None, context: dict[str, Any]) -> None:
        for name, value in (("timeout", cast(object, timeout)), ("max_interval", cast(object, max_interval))):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value < math.inf:
                raise ValueError(f"{name} must be a finite number of seconds, not {value!r}")
        if max_interval == 0:
            raise ValueError("max_interval must be above 0 seconds")
        self.end = time.monotonic() + timeout
        self.max_interval = float(max_interval)
        self.interval = min(FIRST_POLL_INTERVAL, self.max_interval)
        self.credentials: Credentials = credentials
        self.extra_data = extra_data
        self.context = context
        self.job_id: str | None = None

    def keywords(self) -> dict[str, Any]:
        """The context a failure is raised with: the caller's and the job's id."""
        return self.context if self.job_id is None else {**self.context, "job_id": self.job_id}

    def read(self, response: PollResponse) -> ServiceResult[Any] | float:
        """The result of a job that succeeded, or how long to wait before
        polling again; raises for anything else."""
        status = response.status_code
        if status == 404:
            failure_received(NOT_FOUND, 404)
            raise NotFoundError(get_error_message(NOT_FOUND), {**(self.extra_data or {}), "status": 404},
                                **self.keywords())
        if not 200 <= status <= 299:
            raise_for_response(response, credentials=self.credentials, extra_data=self.extra_data, **self.keywords())
        job = job_from_body(response.json())
        self.job_id = job.id
        if job.done:
            result = cast(ServiceResult[Any], job.result)
            if job.state is JobState.SUCCEEDED:
                return result
            self._raise(result)
        remaining = self.end - time.monotonic()
        if remaining <= 0:
            raise_for_error(ErrorCode.SERVICE_TIMEOUT, None, dict(self.extra_data or {}), **self.keywords())
        hint: float | None = parse_retry_after(response.headers.get("Retry-After"))
        if hint is None:
            hint, self.interval = self.interval, min(self.interval * 2, self.max_interval)
        return min(hint, self.max_interval, remaining)

    def _raise(self, result: ServiceResult[Any]) -> None:
        code = result.code
        delay = retry_after(result.exception) if result.exception is not None else None
        if code == JOB_CANCELLED:
            # As raise_for_response would raise it, were the code registered.
            status = status_for(JOB_CANCELLED)
            failure_received(JOB_CANCELLED, status)
            data: dict[str, Any] = {**(self.extra_data or {}), "status": status}
            if delay is not None:
                data["retry_after"] = delay
            raise JobCancelledError(result.msg, data, **self.keywords())
        headers = {} if delay is None else {"Retry-After": str(math.ceil(delay))}
        raise_for_response(_Answered(status_for(code), headers), body=result.to_dict(), credentials=self.credentials,
                           extra_data=self.extra_data, **self.keywords())


def wait_for_job(
    client: PollClient,
    url: str,
    *,
    timeout: float,
    max_interval: float = MAX_POLL_INTERVAL,
    credentials: Credentials = "service",
    extra_data: Mapping[str, object] | None = None,
    **context: Any,
) -> ServiceResult[Any]:
    """Poll the job at ``url`` with ``client`` (an ``httpx.Client``) until it
    is done; return a succeeded job's result.

    Between polls it waits what the 202's Retry-After asks, at most
    ``max_interval`` seconds (without one: ``FIRST_POLL_INTERVAL``, doubling).
    A failed or cancelled job's failure is raised as ``raise_for_response``
    would raise it had the service answered it by itself (the same class,
    code, message and ``extra_data``, its code's status in ``"status"`` and
    its delay in ``"retry_after"``; ``credentials`` as there), with the job's
    id as the context keyword ``job_id``; a cancelled job raises
    ``JobCancelledError``. When ``timeout`` seconds pass before the job is
    done, ``ServiceTimeoutError`` is raised, with ``job_id`` (the job goes on:
    the time is the caller's). A 404 raises ``NotFoundError``; another
    failed answer to a poll is raised by ``raise_for_response``; transport
    errors and a body that is not a job as ``backend_errors`` maps them.
    ``extra_data`` and further keywords go into every exception raised.

    One poll takes what ``client``'s own timeout allows; ``timeout`` is
    checked between polls. Inside a request being served, each poll carries
    its ``X-Request-ID`` and ``Accept-Language`` (``outgoing_headers``).
    """
    polls = _Polls(timeout, max_interval, credentials, extra_data, context)
    while True:
        with backend_errors(extra_data=extra_data, **polls.keywords()):
            outcome = polls.read(client.get(url, headers=outgoing_headers()))
        if isinstance(outcome, ServiceResult):
            return outcome
        time.sleep(outcome)


async def await_job(
    client: AsyncPollClient,
    url: str,
    *,
    timeout: float,
    max_interval: float = MAX_POLL_INTERVAL,
    credentials: Credentials = "service",
    extra_data: Mapping[str, object] | None = None,
    **context: Any,
) -> ServiceResult[Any]:
    """``wait_for_job`` for an ``httpx.AsyncClient``: the same polls and
    answers, waiting with ``asyncio.sleep``."""
    polls = _Polls(timeout, max_interval, credentials, extra_data, context)
    while True:
        with backend_errors(extra_data=extra_data, **polls.keywords()):
            outcome = polls.read(await client.get(url, headers=outgoing_headers()))
        if isinstance(outcome, ServiceResult):
            return outcome
        await asyncio.sleep(outcome)
