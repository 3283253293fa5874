"""Jobs: work that outlives the request that asked for it.

Image generation takes seconds to minutes, so a service answers
``POST /images`` with 202 and a job, and its client polls the job until it
is done. A job's failure belongs to the job, not to the poll: reading a
failed job succeeds (200), and the job's body says which code failed it,
whether submitting the same work again may help, and when::

    Job(id="5f0c...", state=JobState.FAILED, result=ServiceResult.from_exception(exc)).to_dict()
    # {"id": "5f0c...", "state": "failed", "done": True,
    #  "result": {"is_success": False, "code": 1003, "msg": "...", "data": None},
    #  "retryable": True, "retry_after": 120}

``palvin.celery.submit`` and ``job_for`` make jobs of Celery tasks;
``palvin.http.job_from_body`` reads a job's body back, and
``palvin.http.wait_for_job`` polls one until it is done.

This module sits above ``palvin.http``: a job's result is written exactly as
``palvin.http.reply_for`` writes a result's body.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from enum import StrEnum
from typing import Any, Final, TypedDict, cast

from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error
from palvin.http import DEFAULT_LANGUAGE, RETRY_AFTER_LIMIT, Language, reply_for
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult
from palvin.retry import retryable

__all__ = ["JOB_CANCELLED", "JOB_KEYS", "Job", "JobCancelledError", "JobDict", "JobState"]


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
