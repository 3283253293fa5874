"""What leaves the process: the status, headers and body a client gets.

The body is always a result's dictionary form. Its message is the one the
service chose, with two exceptions: a code's default message is sent in the
client's language, and a message that is the text of an exception palvin did
not raise (what ``ServiceResult.from_exception`` makes of a ``RuntimeError``,
say) is internal: the client gets the code's default message instead, unless
the service exposes internal errors on purpose, while developing. The
exception's ``extra_data`` and keyword context never leave; ``log_failure``
writes the traceback of a foreign exception to the log, and the context too
when the service opts in.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Mapping
from dataclasses import dataclass
from http import HTTPStatus
from types import MappingProxyType
from typing import Any, Final

from palvin.codes import get_error_message
from palvin.exceptions import PalvinError
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

from ._backend import RETRY_AFTER_LIMIT
from ._language import DEFAULT_LANGUAGE, Language, message_for
from ._observe import failure_answered, identify
from ._status import status_for

__all__ = ["LOGGER", "Reply", "log_failure", "reply_for"]

LOGGER: Final[logging.Logger] = logging.getLogger("palvin.http")
"""Where failures are logged (``log_failure``).

A foreign exception is logged at ERROR with its traceback, a PalvinError at
WARNING, a failure without an exception at WARNING, each when answered with
a 5xx. For a 4xx, the client's doing, only a PalvinError is logged at INFO;
the rest (the framework's answers to unknown routes or invalid input, a
failure the endpoint returned) at DEBUG, so that scanners cannot flood the
log.

Every record about a failure carries, for structured logging, the
attributes ``palvin_code`` (an int, or a custom code's string),
``palvin_code_name``, ``palvin_http_status`` (what was answered),
``palvin_request_id`` (None when unknown), and ``palvin_retry_after`` (the
delay sent, in seconds) when a Retry-After was sent."""


@dataclass(frozen=True, slots=True)
class Reply:
    """An HTTP answer for a result, independent of any web framework."""

    status: int
    headers: Mapping[str, str]
    body: Mapping[str, Any]


def reply_for(
    result: ServiceResult[object],
    *,
    language: Language = DEFAULT_LANGUAGE,
    expose_internal_errors: bool = False,
    success_status: int = 200,
) -> Reply:
    """The answer to send for ``result``.

    A success gets ``success_status``; a failure the status of its code
    (``status_for``), never one below 400. ``Retry-After`` comes from the
    ``"retry_after"`` of the exception's ``extra_data`` when it is a delay in
    seconds. ``Vary: Accept-Language`` is always set, since the message may
    depend on it.
    """
    body = dict(result.to_dict())
    body["msg"] = _message(result, body["msg"], language, expose_internal_errors)
    headers = {"Vary": "Accept-Language"}
    if result.is_success:
        return Reply(success_status, headers, body)
    delay = _retry_after(result.exception)
    if delay is not None:
        headers["Retry-After"] = str(delay)
    return Reply(_failure_status(result), headers, body)


def log_failure(
    result: ServiceResult[object],
    *,
    request: str = "",
    status: int | None = None,
    request_id: str | None = None,
    log_user_data: bool = False,
) -> None:
    """Record a failure as it is answered: a line in ``LOGGER`` and, when the
    service uses OpenTelemetry, the current span and ``palvin.failures``.
    Call it once per answer.

    ``request`` (such as "POST /images") says where it happened, ``status``
    what was answered (by default the code's status), and ``request_id``
    which request it was. The exception's ``extra_data`` and keyword context
    are user data (prompts, user ids): they are logged only with
    ``log_user_data=True``. A foreign exception is logged with its
    traceback, which is the operator's.
    """
    if result.is_success:
        return
    sent = _failure_status(result) if status is None else status
    exc = result.exception
    name, number = identify(result.code)
    failure_answered(name, number, sent, exc)
    level = _level(exc, sent)
    if not LOGGER.isEnabledFor(level):
        return
    where = " ".join(part for part in (request, None if request_id is None else f"[{request_id}]") if part)
    LOGGER.log(
        level, "%s%sanswered %s for %s", where, ": " if where else "", sent,
        name if exc is None else _describe(exc, log_user_data),
        exc_info=None if exc is None or isinstance(exc, PalvinError) else exc,
        extra=_fields(result, name, number, sent, request_id),
    )


# The level of a failure's line. A 4xx is the client's doing, so only one a
# service raised as a PalvinError rises above DEBUG: a client sending
# garbage or probing for routes cannot flood the log.
_LEVELS: Final[Mapping[tuple[str, bool], int]] = MappingProxyType({
    # (what the failure carries, whether the status is a 5xx): level
    ("PalvinError", True): logging.WARNING,
    ("PalvinError", False): logging.INFO,
    # A traceback the operator needs; for a 4xx it is the framework's own
    # answer (an unknown route, a wrong method, invalid input) or the
    # service's reading of bad input, which scanners can repeat at will.
    ("other exception", True): logging.ERROR,
    ("other exception", False): logging.DEBUG,
    # A failure the endpoint returned on purpose, without an exception.
    ("no exception", True): logging.WARNING,
    ("no exception", False): logging.DEBUG,
})


def failure_fields(result: ServiceResult[object], status: int, request_id: str | None) -> dict[str, object]:
    """The attributes of a record about ``result`` (see ``LOGGER``)."""
    return _fields(result, *identify(result.code), status, request_id)


def _fields(
    result: ServiceResult[object], name: str, number: int | None, status: int, request_id: str | None
) -> dict[str, object]:
    code = result.code
    fields: dict[str, object] = {
        # A plain int, or a custom code's string.
        "palvin_code": number if number is not None else code.code if isinstance(code, CustomErrorCode) else code,
        "palvin_code_name": name,
        "palvin_http_status": status,
        "palvin_request_id": request_id,
    }
    delay = _retry_after(result.exception)
    if delay is not None:
        fields["palvin_retry_after"] = delay
    return fields


def _level(exc: Exception | None, status: int) -> int:
    carries = "no exception" if exc is None else "PalvinError" if isinstance(exc, PalvinError) else "other exception"
    return _LEVELS[carries, status >= 500]


def _describe(exc: Exception, log_user_data: bool) -> str:
    """The exception as the log line names it: a PalvinError with its
    message, and with its context only when user data may be logged."""
    name = type(exc).__qualname__
    if not isinstance(exc, PalvinError):
        return name
    if log_user_data:
        try:
            return repr(exc)
        except Exception:  # a context value whose repr() fails
            pass
    msg = exc.error_msg
    return f"{name}({msg!r})" if isinstance(msg, str) or msg is None else name


def _failure_status(result: ServiceResult[object]) -> int:
    status = status_for(result.code)
    # A failure sent with a success status would read as a success.
    return status if status >= 400 else int(HTTPStatus.INTERNAL_SERVER_ERROR)


def _message(result: ServiceResult[object], msg: object, language: Language, expose_internal_errors: bool) -> object:
    """The message to send in place of ``msg``, the result's own."""
    exc = result.exception
    if not result.is_success and exc is not None and not isinstance(exc, PalvinError) and msg == _text(exc):
        if expose_internal_errors:
            return f"{type(exc).__qualname__}: {msg}"
        return message_for(result.code, language)
    if msg == get_error_message(result.code):
        return message_for(result.code, language)
    return msg


def _text(exc: Exception) -> str | None:
    try:
        return str(exc)
    except Exception:
        return None


def _retry_after(exc: Exception | None) -> int | None:
    if not isinstance(exc, PalvinError) or not isinstance(exc.extra_data, dict):
        return None
    delay = exc.extra_data.get("retry_after")
    if isinstance(delay, bool) or not isinstance(delay, (int, float)):
        return None
    if not 0 <= delay <= RETRY_AFTER_LIMIT:  # NaN fails both comparisons
        return None
    return math.ceil(delay)  # retrying early would only fail again
