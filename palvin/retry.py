"""Whether a failed call to the back end is worth sending again, and when.

palvin is not a retry library: stamina and tenacity are. This module gives
them the two answers only the error codes know: ``retryable(exc)``, from a
table with a reason per row, and the delay the back end asked for
(``Retry-After``, read by ``retry_after``)::

    stamina.retry(on=backoff, attempts=3)              # stamina
    tenacity.retry(retry=tenacity.retry_if_exception(retryable),
                   wait=wait_retry_after(tenacity.wait_exponential()),
                   stop=tenacity.stop_before_delay(30))  # tenacity

and the line each retry logs: ``stamina_hook`` for
``stamina.instrumentation.set_on_retry_hooks([stamina_hook])`` and
``tenacity_before_sleep`` for ``before_sleep=``. Both name the failure's code,
the attempt and the wait, never the call's arguments nor the exception's
text: those are user data (the prompt), which the libraries' own hooks log.

Neither library is imported here.
"""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import Final, Protocol

from palvin._facts import RETRYABLE, RetryRow, code_value, identify, retry_after
from palvin.exceptions import PalvinError
from palvin.registry import CustomErrorCode

__all__ = [
    "BACKOFF_CAP",
    "LOGGER",
    "RETRYABLE",
    "RetryAction",
    "RetryOutcome",
    "RetryRow",
    "RetryState",
    "ScheduledRetry",
    "SleepingRetryState",
    "backoff",
    "retryable",
    "stamina_hook",
    "tenacity_before_sleep",
    "wait_retry_after",
]

LOGGER: Final = logging.getLogger("palvin.retry")
"""Where ``stamina_hook`` and ``tenacity_before_sleep`` write, at WARNING:
``attempt 1 failed with RATE_LIMIT; retrying in 2.00 s``, with the code's
plain value and name in ``palvin_code`` and ``palvin_code_name`` (None and
the class's name for an exception that is not palvin's)."""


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


class ScheduledRetry(Protocol):
    """What stamina tells an on-retry hook (its RetryDetails)."""

    @property
    def retry_num(self) -> int: ...
    @property
    def wait_for(self) -> float: ...
    @property
    def caused_by(self) -> BaseException: ...


class RetryAction(Protocol):
    """tenacity's decision to retry: how long it sleeps first."""

    @property
    def sleep(self) -> float: ...


class SleepingRetryState(RetryState, Protocol):
    """tenacity's RetryCallState as its ``before_sleep`` hook receives it."""

    @property
    def attempt_number(self) -> int: ...
    @property
    def next_action(self) -> RetryAction | None: ...


def stamina_hook(details: ScheduledRetry) -> None:
    """stamina's on-retry hook: ``set_on_retry_hooks([stamina_hook])`` (in
    place of stamina's own, which logs the call's arguments and the
    exception's repr). Logs one line to ``LOGGER`` per retry."""
    _log_retry(details.caused_by, details.retry_num, details.wait_for)


def tenacity_before_sleep(state: SleepingRetryState) -> None:
    """tenacity's ``before_sleep=tenacity_before_sleep``: logs one line to
    ``LOGGER`` per retry, as ``stamina_hook`` does."""
    outcome = state.outcome
    exc = outcome.exception() if outcome is not None and outcome.failed else None
    action = state.next_action
    _log_retry(exc, state.attempt_number, 0.0 if action is None else action.sleep)


def _log_retry(exc: BaseException | None, attempt: int, wait: float) -> None:
    if not LOGGER.isEnabledFor(logging.WARNING):
        return
    code, name = _code_of(exc)
    # A custom code's string may come from a back end: identify() has
    # escaped what could start a line, on the line and in the field alike.
    LOGGER.warning("attempt %d failed with %s; retrying in %.2f s", attempt, name, wait,
                   extra={"palvin_code": code, "palvin_code_name": name})


def _code_of(exc: BaseException | None) -> tuple[int | str | None, str]:
    """The plain value and the name of a palvin exception's code; for
    another exception None and its class's name, never its text."""
    if not isinstance(exc, PalvinError):
        return None, "nothing" if exc is None else type(exc).__qualname__
    name, _ = identify(exc.error_code)
    return code_value(exc.error_code), name
