"""The client side of a job: its body read back, and waiting until it is done.

A service that hands long work to a worker answers with a job (see
``palvin.jobs``): 202 while it is not done, 200 once it is, whether it
succeeded or failed. ``job_from_body`` reads such a body back into a
``Job``; ``wait_for_job`` (``await_job`` for an async client) polls a job's
URL, honouring the 202's Retry-After, and returns the result or raises the
failure as ``raise_for_response`` would have raised it.

``palvin.jobs`` sits above this package (it writes a job's result with
``reply_for``), so it is imported here only when a job is first read.
"""

from __future__ import annotations

import asyncio
import math
import reprlib
import time
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Final, Protocol, cast

from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

from ._backend import RETRY_AFTER_LIMIT, Headers, parse_retry_after
from ._client import Credentials, UnreadableBodyError, backend_errors, raise_for_response, result_from_body, retry_after
from ._framework import NOT_FOUND
from ._language import LANGUAGES, message_for
from ._observe import failure_received
from ._reply import fail_with_retry_after
from ._status import status_for

if TYPE_CHECKING:
    from palvin.jobs import Job

__all__ = [
    "FIRST_POLL_INTERVAL",
    "MAX_POLL_INTERVAL",
    "AsyncPollClient",
    "NotFoundError",
    "PollClient",
    "PollResponse",
    "await_job",
    "job_from_body",
    "wait_for_job",
]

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

    def get(self, url: str) -> PollResponse: ...


class AsyncPollClient(Protocol):
    """A client that polls with ``await``: ``httpx.AsyncClient``."""

    async def get(self, url: str) -> PollResponse: ...


_JOB_STATES: Final = ("queued", "running", "succeeded", "failed", "cancelled")
_DONE_STATES: Final = frozenset({"succeeded", "failed", "cancelled"})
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
    from palvin.jobs import JOB_CANCELLED, Job, JobState

    if not isinstance(body, Mapping):
        raise UnreadableBodyError(f"a job body must be a JSON object, not {type(body).__name__}")
    fields = cast(Mapping[object, object], body)
    missing = [key for key in ("id", "state", "done", "result", "retryable", "retry_after") if key not in fields]
    if missing:
        raise UnreadableBodyError(f"a job body lacks {', '.join(missing)}")
    job_id, state, done, raw = fields["id"], fields["state"], fields["done"], fields["result"]
    if not isinstance(job_id, str) or not job_id:
        raise UnreadableBodyError(f"a job's id must be a non-empty string, not {_SHOWN.repr(job_id)}")
    if not isinstance(state, str) or state not in _JOB_STATES:
        raise UnreadableBodyError(f"a job's state must be one of {', '.join(_JOB_STATES)}, not {_SHOWN.repr(state)}")
    if not isinstance(done, bool) or done != (state in _DONE_STATES):
        raise UnreadableBodyError(f"a {state} job's done must be {str(state in _DONE_STATES).lower()}")
    retryable, delay = fields["retryable"], fields["retry_after"]
    if retryable is not None and not isinstance(retryable, bool):
        raise UnreadableBodyError(f"a job's retryable must be a bool or null, not {type(retryable).__name__}")
    if delay is not None and (isinstance(delay, bool) or not isinstance(delay, (int, float))
                              or not 0 <= delay <= RETRY_AFTER_LIMIT):
        raise UnreadableBodyError(f"a job's retry_after must be null or 0 to {RETRY_AFTER_LIMIT} seconds")
    if not done:
        if raw is not None:
            raise UnreadableBodyError(f"a {state} job has no result yet")
        return Job(id=job_id, state=JobState(state))
    if not isinstance(raw, Mapping) or "is_success" not in raw:
        raise UnreadableBodyError("a done job's result must be palvin's form of a result")
    try:
        result = result_from_body(cast(object, raw))
    except UnreadableBodyError as exc:
        raise UnreadableBodyError(f"a job's result is unreadable: {_SHOWN.repr(str(exc))}") from None
    if result.is_success != (state == "succeeded"):
        raise UnreadableBodyError(f"a {state} job's result must be a {'success' if state == 'succeeded' else 'failure'}")
    if not result.is_success:
        result = _failure(result, JOB_CANCELLED, delay)
    return Job(id=job_id, state=JobState(state), result=result)


def _failure(result: ServiceResult[Any], cancelled: Any, delay: float | None) -> ServiceResult[Any]:
    """A failure read from a job's body, with the cancelled code as this
    process knows it and the delay its body gave."""
    code: Any = result.code
    msg = result.msg
    if code == cancelled:
        # Not registered, so result_from_body made a bare code of the string.
        code = cancelled
        if any(msg == message_for(cancelled, language) for language in LANGUAGES):
            msg = None
    if delay is None:
        return ServiceResult(False, code, msg, result.data) if code is cancelled else result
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
        from palvin.jobs import JobState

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
        from palvin.jobs import JOB_CANCELLED, JobCancelledError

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
    checked between polls.
    """
    polls = _Polls(timeout, max_interval, credentials, extra_data, context)
    while True:
        with backend_errors(extra_data=extra_data, **polls.keywords()):
            outcome = polls.read(client.get(url))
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
            outcome = polls.read(await client.get(url))
        if isinstance(outcome, ServiceResult):
            return outcome
        await asyncio.sleep(outcome)
