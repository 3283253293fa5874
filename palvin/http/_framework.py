"""The web framework's own answers as results: an unknown route, a wrong
method, a request that fails validation, an ``HTTPException``.

A client then reads one body form whatever answered it. Each status keeps
its meaning: the code is the built-in one that means the same (a 429 is
RATE_LIMIT), else one of palvin's own custom codes named after the status
(NOT_FOUND, METHOD_NOT_ALLOWED, FORBIDDEN, ...). None of these answers
carries an exception: they are expected, and logging each would let anyone
probing for routes flood the log.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from functools import cache
from http import HTTPStatus
from types import MappingProxyType
from typing import Any, Final

from palvin.codes import ErrorCode
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

__all__ = [
    "FRAMEWORK_CODES",
    "METHOD_NOT_ALLOWED",
    "NOT_FOUND",
    "VALIDATION_STATUS",
    "field_errors",
    "framework_code",
    "framework_result",
]

NOT_FOUND: Final[CustomErrorCode] = CustomErrorCode(
    "NOT_FOUND", "请求的资源不存在", http_status=404, msg_en="Not found")
"""An unknown route, or a resource the service says is not there."""

METHOD_NOT_ALLOWED: Final[CustomErrorCode] = CustomErrorCode(
    "METHOD_NOT_ALLOWED", "不支持该请求方法", http_status=405, msg_en="Method not allowed")
"""A route that exists, asked with a method it does not serve (the answer
keeps its ``Allow`` header)."""

VALIDATION_STATUS: Final[int] = int(HTTPStatus.UNPROCESSABLE_CONTENT)
"""A request that fails validation keeps 422, the status FastAPI documents
and its clients expect, with the code INVALID_PARAMS: its code says what a
400 would, its status that the request was well-formed but not valid."""

FRAMEWORK_CODES: Final[Mapping[int, ErrorCode | CustomErrorCode]] = MappingProxyType({
    400: ErrorCode.INVALID_PARAMS,
    401: ErrorCode.AUTHENTICATION_ERROR,
    402: ErrorCode.QUOTA_EXCEEDED,
    404: NOT_FOUND,
    405: METHOD_NOT_ALLOWED,
    422: ErrorCode.INVALID_PARAMS,
    429: ErrorCode.RATE_LIMIT,
    500: ErrorCode.UNKNOWN_ERROR,
    502: ErrorCode.SERVICE_ERROR,
    503: ErrorCode.SERVICE_BUSY,
    504: ErrorCode.SERVICE_TIMEOUT,
})
"""The code of a framework's answer with each status; any other failure
status gets a custom code named after it (``framework_code``)."""


@cache
def _named_after(status: int) -> CustomErrorCode:
    try:
        known = HTTPStatus(status)
    except ValueError:
        return CustomErrorCode(f"HTTP_{status}", f"HTTP {status}", http_status=status)
    return CustomErrorCode(known.name, known.phrase, http_status=status, msg_en=known.phrase)


def framework_code(status: int) -> ErrorCode | CustomErrorCode:
    """The code of a framework's failure answered with ``status`` (400 to
    599): ``FRAMEWORK_CODES``, else a custom code named after the status
    (403 is ``CustomErrorCode("FORBIDDEN", "Forbidden", http_status=403)``)."""
    code = FRAMEWORK_CODES.get(status)
    return _named_after(status) if code is None else code


def framework_result(status: int, detail: object = None) -> ServiceResult[Any]:
    """The failure for a framework's answer with ``status`` (400 to 599).

    A text ``detail`` (an ``HTTPException``'s) is the message, unless it is
    only the status phrase, the framework's default: then the code's own
    default message is sent, in the client's language. Any other detail
    that is not None (FastAPI allows a JSON value) becomes the data.
    """
    code = framework_code(status)
    if isinstance(detail, str):
        message = None if _is_phrase(status, detail) else detail
        return ServiceResult.fail(code, message)
    return ServiceResult(False, code, None, detail)


def _is_phrase(status: int, detail: str) -> bool:
    try:
        return HTTPStatus(status).phrase == detail
    except ValueError:
        return False


def field_errors(errors: Iterable[Mapping[str, Any]]) -> list[dict[str, Any]]:
    """Pydantic's validation errors as the client is sent them: where
    (``loc``), what (``msg``) and its kind (``type``), never the input."""
    return [
        {"loc": list(error.get("loc", ())), "msg": str(error.get("msg", "")), "type": str(error.get("type", ""))}
        for error in errors
    ]
