"""Whether a failed call to the back end is worth sending again, and when.

palvin is not a retry library: stamina and tenacity are. This module gives
them the two answers only the error codes know: ``retryable(exc)``, from a
table with a reason per row, and the delay the back end asked for
(``Retry-After``, read by ``retry_after``)::

    stamina.retry(on=backoff, attempts=3)              # stamina
    tenacity.retry(retry=tenacity.retry_if_exception(retryable),
                   wait=wait_retry_after(tenacity.wait_exponential()),
                   stop=tenacity.stop_before_delay(30))  # tenacity

Neither library is imported here.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Final, Protocol

from palvin._facts import RETRYABLE, RetryRow, retry_after
from palvin.exceptions import PalvinError
from palvin.registry import CustomErrorCode

__all__ = [
    "BACKOFF_CAP",
    "RETRYABLE",
    "RetryOutcome",
    "RetryRow",
    "RetryState",
    "backoff",
    "retryable",
    "wait_retry_after",
]


BACKOFF_CAP: Final[float] = 30.0
"""The longest Retry-After, in seconds, that ``backoff`` waits for by
default: beyond it the caller is better served by the failure now than by a
request that hangs (stamina's own timeout, 45 s, is checked only after the
sleep)."""


def retryable(exc: BaseException) -> bool:
    """Whether sending the same request again may succeed: the ``RETRYABLE``
    row of a palvin exception's code, or its custom code's ``retryable``.
    False for any other exception: palvin knows nothing of it."""
    if not isinstance(exc, PalvinError):
        return False
    code = exc.error_code
    if isinstance(code, CustomErrorCode):
        return code.retryable
    row = RETRYABLE.get(code)
    return row is not None and row.retryable


def backoff(exc: BaseException, *, cap: float = BACKOFF_CAP) -> bool | float:
    """stamina's ``on=`` hook: whether to retry ``exc``, and how long to wait.

    False when the failure is not ``retryable``, or when the back end asks
    for a longer wait than ``cap`` seconds; the Retry-After delay (a float,
    which stamina sleeps exactly, without jitter) when it asks for one; else
    True, for stamina's own exponential backoff. For another cap:
    ``on=functools.partial(backoff, cap=5)``.
    """
    if not retryable(exc):
        return False
    delay = retry_after(exc)
    if delay is None:
        return True
    return delay if delay <= cap else False


class RetryOutcome(Protocol):
    """What a retry library knows of the last attempt (tenacity's Future)."""

    @property
    def failed(self) -> bool: ...
    def exception(self, timeout: float | None = None) -> BaseException | None: ...


class RetryState(Protocol):
    """A retry library's state between attempts (tenacity's RetryCallState)."""

    @property
    def outcome(self) -> RetryOutcome | None: ...


def wait_retry_after[S: RetryState](fallback: Callable[[S], float]) -> Callable[[S], float]:
    """tenacity's ``wait=``: the Retry-After delay of the failure when it has
    one, else what ``fallback`` (such as ``tenacity.wait_exponential()``)
    says. A delay longer than the caller can wait is best stopped by
    ``stop=tenacity.stop_before_delay(...)``, which sees the coming sleep."""

    def wait(state: S) -> float:
        outcome = state.outcome
        if outcome is not None and outcome.failed:
            exc = outcome.exception()
            delay = None if exc is None else retry_after(exc)
            if delay is not None:
                return delay
        return fallback(state)

    return wait
