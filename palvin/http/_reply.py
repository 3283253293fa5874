"""What leaves the process: the status, headers and body a client gets.

The body is always a result's dictionary form. Its message is the one the
service chose, with two exceptions: a code's default message is sent in the
client's language, and a message that is the text of an exception palvin did
not raise (what ``ServiceResult.from_exception`` makes of a ``RuntimeError``,
say) is internal: the client gets the code's default message instead, unless
the service exposes internal errors on purpose, while developing. The
exception's ``extra_data`` and keyword context never leave; ``log_failure``
writes them, and the traceback of a foreign exception, to the log.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Mapping
from dataclasses import dataclass
from http import HTTPStatus
from typing import Any, Final

from palvin.codes import get_error_message
from palvin.exceptions import PalvinError
from palvin.result import ServiceResult

from ._backend import RETRY_AFTER_LIMIT
from ._language import DEFAULT_LANGUAGE, Language, message_for
from ._status import status_for

__all__ = ["LOGGER", "Reply", "log_failure", "reply_for"]

LOGGER: Final[logging.Logger] = logging.getLogger("palvin.http")
"""Where failures are logged: a foreign exception at ERROR with its
traceback, a PalvinError at WARNING (5xx) or INFO (4xx) with its context."""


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


def log_failure(result: ServiceResult[object], *, request: str = "") -> None:
    """Log the exception a failed result carries; ``request`` (such as
    "POST /images") says where it happened."""
    exc = result.exception
    if result.is_success or exc is None:
        return
    where = f"{request}: " if request else ""
    status = _failure_status(result)
    if isinstance(exc, PalvinError):
        # An expected failure: its context, no traceback.
        level = logging.WARNING if status >= 500 else logging.INFO
        LOGGER.log(level, "%sanswered %s for %r", where, status, exc)
    else:
        level = logging.ERROR if status >= 500 else logging.INFO
        LOGGER.log(level, "%sanswered %s for %s", where, status, type(exc).__qualname__, exc_info=exc)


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
