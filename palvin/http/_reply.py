"""What leaves the process: the status, headers and body a client gets.

The body is always a result's dictionary form. Its message is the one the
service chose, with two exceptions: a code's default message is sent in the
client's language, and a message that is the text of an exception palvin did
not raise (what ``ServiceResult.from_exception`` makes of a ``RuntimeError``,
say) is internal: the client gets the code's default message instead, unless
the service exposes internal errors on purpose, while developing. The
exception's ``extra_data`` and keyword context never leave.

A client that prefers ``application/problem+json`` (RFC 9457) to
``application/json`` gets a failure in that form instead (``prefers_problem``
reads its Accept header): the same code, status and message, under the
standard member names, with the code as the extension member ``code``.

``reply_for`` is the whole answer for any framework; an adapter renders its
own response from ``answer_parts`` (see ``palvin.http._boundary``).
"""

from __future__ import annotations

import math
import re
from collections.abc import Mapping
from dataclasses import dataclass
from http import HTTPStatus
from json.encoder import encode_basestring as _json_string
from typing import Any, Final, cast
from urllib.parse import quote

from palvin._facts import (
    DEFAULT_LANGUAGE,
    RETRY_AFTER_LIMIT,
    Language,
    delay_value,
    message_for,
    retry_after,
)
from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

from ._status import RESPONSE_STATUSES, status_for

__all__ = [
    "CUSTOM_PROBLEM_TYPE_BASE",
    "FAILURE_BODIES_KEPT",
    "FAILURE_VARY",
    "JSON_MEDIA_TYPE",
    "PROBLEM_MEDIA_TYPE",
    "PROBLEM_TYPE_PREFIX",
    "SUCCESS_VARY",
    "Reply",
    "answer_headers",
    "answer_parts",
    "exception_text",
    "fail_with_retry_after",
    "failure_json",
    "failure_status",
    "problem_type",
    "reply_for",
    "sendable_text",
    "sent_delay",
]

JSON_MEDIA_TYPE: Final[str] = "application/json; charset=utf-8"
"""The content type of palvin's dictionary form."""

PROBLEM_MEDIA_TYPE: Final[str] = "application/problem+json"
"""The content type of a failure as a problem (RFC 9457)."""

PROBLEM_TYPE_PREFIX: Final[str] = "urn:palvin:error:"
"""The ``type`` of a built-in code's problem is this and the code's name
(``urn:palvin:error:RATE_LIMIT``): absolute and fixed, without claiming a
web host the project does not have."""

CUSTOM_PROBLEM_TYPE_BASE: Final[str] = "urn:palvin:custom-error:"
"""The base of a custom code's problem ``type`` when the service sets none
of its own: the code's string, percent-encoded, follows it."""


SUCCESS_VARY: Final[str] = "Accept-Language"
"""A success's message may depend on the language."""
FAILURE_VARY: Final[str] = "Accept-Language, Accept"
"""A failure's form depends on Accept too (problem+json)."""


@dataclass(frozen=True, slots=True)
class Reply:
    """An HTTP answer for a result, independent of any web framework."""

    status: int
    headers: Mapping[str, str]
    body: Mapping[str, Any]
    media_type: str = JSON_MEDIA_TYPE


def reply_for(
    result: ServiceResult[object],
    *,
    language: Language = DEFAULT_LANGUAGE,
    expose_internal_errors: bool = False,
    success_status: int = 200,
    problem: bool = False,
    problem_type_base: str = CUSTOM_PROBLEM_TYPE_BASE,
    status: int | None = None,
) -> Reply:
    """The answer to send for ``result``.

    A success gets ``success_status``; a failure ``status`` when given (a
    framework's own answer keeps its status), else the status of its code
    (``status_for``), never one below 400. ``Retry-After`` comes from the
    ``"retry_after"`` of the exception's ``extra_data`` when it is a delay in
    seconds. ``Vary: Accept-Language`` is always set, since the message may
    depend on it, and a failure adds ``Accept``, since ``problem=True`` (the
    client prefers it: ``prefers_problem``) sends it as problem+json, its
    custom code's ``type`` under ``problem_type_base``.
    """
    sent, body, delay, problem = answer_parts(
        result, language=language, expose_internal_errors=expose_internal_errors, success_status=success_status,
        problem=problem, problem_type_base=problem_type_base, status=status,
    )
    failed = not result.is_success
    return Reply(sent, answer_headers(failed, delay), body, PROBLEM_MEDIA_TYPE if problem else JSON_MEDIA_TYPE)


def answer_headers(failed: bool, delay: int | None) -> dict[str, str]:
    """The headers palvin sets on an answer, given whether it is a failure's
    and the Retry-After delay ``answer_parts`` gave: ``Vary``, and a
    failure's Retry-After."""
    if not failed:
        return {"Vary": SUCCESS_VARY}
    headers = {"Vary": FAILURE_VARY}
    if delay is not None:
        headers["Retry-After"] = str(delay)
    return headers


def answer_parts(
    result: ServiceResult[object],
    *,
    language: Language = DEFAULT_LANGUAGE,
    expose_internal_errors: bool = False,
    success_status: int = 200,
    problem: bool = False,
    problem_type_base: str = CUSTOM_PROBLEM_TYPE_BASE,
    status: int | None = None,
) -> tuple[int, dict[str, Any], int | None, bool]:
    """What ``reply_for`` answers, before its headers are spelled: the
    status, the body, the Retry-After delay, and whether the body is a
    problem. A response renders its own headers from these, as bytes."""
    body = cast("dict[str, Any]", result.to_dict())
    if type(result) is not ServiceResult:  # only palvin's own to_dict is known to make a new dict
        body = dict(body)
    exc = result.exception
    # Only a foreign exception's text or another language changes the
    # message: a PalvinError's is the service's own.
    if language != DEFAULT_LANGUAGE or (exc is not None and not isinstance(exc, PalvinError)):
        body["msg"] = _message(result, body["msg"], language, expose_internal_errors)
    if result.is_success:
        return success_status, body, None, False
    sent = failure_status(result) if status is None or status < 400 else status
    if problem:
        body = _problem(result, body, sent, language, problem_type_base)
    return sent, body, sent_delay(exc), problem


def failure_json(body: Mapping[str, object]) -> bytes | None:
    """A failure's body without data (``{"is_success": false, "code": ...,
    "msg": ..., "data": null}``) as UTF-8 JSON, with nothing between the
    tokens; None for any other body (a success, a problem, a failure with
    data), which a general encoder renders the same way.

    A service answers the same few failures over and over: each rendering
    is kept, by code and message, and a general encoder's cost is paid once
    per pair. The strings are escaped by the standard library's own JSON
    string encoder."""
    if len(body) != 4 or body.get("is_success") is not False or body.get("data", False) is not None:
        return None
    code, msg = body.get("code"), body.get("msg")
    # Exact types only: their hashing and equality are the built-ins'.
    if (type(code) is not int and type(code) is not str) or (msg is not None and type(msg) is not str):
        return None
    key = (code, msg)
    rendered = _FAILURE_BODIES.get(key)
    if rendered is None:
        shown = str(code) if isinstance(code, int) else _json_string(code)  # never a bool here
        text = "null" if msg is None else _json_string(msg)
        try:
            rendered = f'{{"is_success":false,"code":{shown},"msg":{text},"data":null}}'.encode("utf-8")
        except UnicodeEncodeError:  # a lone surrogate: the general encoder says what it says of it
            return None
        if len(_FAILURE_BODIES) >= FAILURE_BODIES_KEPT:
            _FAILURE_BODIES.clear()  # a message may be anything: the memory stays bounded
        _FAILURE_BODIES[key] = rendered
    return rendered


FAILURE_BODIES_KEPT: Final = 512
"""How many renderings ``failure_json`` keeps at most."""
_FAILURE_BODIES: Final[dict[tuple[int | str, str | None], bytes]] = {}


def problem_type(code: ErrorCode | CustomErrorCode, *, base: str = CUSTOM_PROBLEM_TYPE_BASE) -> str:
    """The ``type`` of ``code``'s problem: ``PROBLEM_TYPE_PREFIX`` and the
    name of a built-in code, ``base`` and the string of a custom one, and
    "about:blank" (nothing beyond the status) for anything else."""
    if isinstance(code, CustomErrorCode):
        return base + quote(code.code, safe="")
    try:
        member = ErrorCode(code)
    except ValueError:
        return "about:blank"
    return PROBLEM_TYPE_PREFIX + member.name


def _problem(
    result: ServiceResult[object], body: Mapping[str, Any], status: int, language: Language, base: str
) -> dict[str, Any]:
    """``body``, palvin's form of a failure, as a problem. A failure's data
    that is a mapping (the field errors of a request that failed validation)
    adds its members as extension members; the standard ones stay."""
    title = message_for(result.code, language)
    problem: dict[str, Any] = {"type": problem_type(result.code, base=base)}
    if title is not None:
        problem["title"] = title
    problem["status"] = status
    if body["msg"] is not None:
        problem["detail"] = body["msg"]
    problem["code"] = body["code"]
    data: object = body["data"]
    if isinstance(data, Mapping):
        for name, value in cast(Mapping[object, object], data).items():
            if isinstance(name, str):
                problem.setdefault(name, value)
    return problem


def fail_with_retry_after(
    code: ErrorCode | CustomErrorCode,
    retry_after: float,
    *,
    msg: str | None = None,
    extra_data: Mapping[str, object] | None = None,
    **context: Any,
) -> ServiceResult[Any]:
    """A failed result whose answer carries ``Retry-After: retry_after``
    (seconds, rounded up), for an endpoint that returns its failures
    instead of raising them.

    The result holds the exception ``raise_for_error`` would raise for
    ``code`` (so a registered class applies), with ``"retry_after"`` in its
    ``extra_data``, built without being raised: it has no traceback, and
    nothing is logged until it is answered. A delay that could not be sent
    (negative, not a number, above ``RETRY_AFTER_LIMIT``) raises
    ``ValueError`` rather than silently going missing, as does ``SUCCESS``.
    The result's code is ``code`` even where no class of its own carries it
    (a custom code nobody registered raises a plain ``PalvinError``).
    """
    if delay_value(retry_after) is None:
        raise ValueError(f"retry_after must be a delay of 0 to {RETRY_AFTER_LIMIT} seconds, not {retry_after!r}")
    if code is ErrorCode.SUCCESS:
        raise ValueError("a failure needs a failure's code, not ErrorCode.SUCCESS")
    try:
        raise_for_error(code, msg, {**(extra_data or {}), "retry_after": retry_after}, **context)
    except PalvinError as exc:
        # Raised only to be built as the handler builds it: the frames of
        # this call are no part of the failure.
        exc.__traceback__ = None
        return ServiceResult.fail(code, exc.error_msg, exception=exc)
    raise AssertionError("raise_for_error returned")  # pragma: no cover


def failure_status(result: ServiceResult[object]) -> int:
    """The status a failure is answered with when nothing says otherwise:
    its code's (``status_for``), never one below 400."""
    code = result.code
    if type(code) is ErrorCode and (known := _FAILURE_STATUSES.get(code)) is not None:
        return known
    status = status_for(code)
    # A failure sent with a success status would read as a success.
    return status if status >= 400 else int(HTTPStatus.INTERNAL_SERVER_ERROR)


# What a failure of each built-in code is sent with: a look-up per answer
# rather than a walk through the rows of the status table.
_FAILURE_STATUSES: Final[dict[ErrorCode, int]] = {
    code: int(row.status) if row.status >= 400 else int(HTTPStatus.INTERNAL_SERVER_ERROR)
    for code, row in RESPONSE_STATUSES.items()
}


def _message(result: ServiceResult[object], msg: object, language: Language, expose_internal_errors: bool) -> object:
    """The message to send in place of ``msg``, the result's own."""
    exc = result.exception
    if not result.is_success and exc is not None and not isinstance(exc, PalvinError) and msg == exception_text(exc):
        if expose_internal_errors:
            return f"{type(exc).__qualname__}: {msg}"
        return message_for(result.code, language)
    if language != DEFAULT_LANGUAGE and msg == get_error_message(result.code):
        return message_for(result.code, language)
    return msg  # the default language's message is the catalogue's


def exception_text(exc: Exception) -> str | None:
    """``str(exc)``, or None when that raises."""
    try:
        return str(exc)
    except Exception:
        return None


def sent_delay(exc: Exception | None) -> int | None:
    """The Retry-After to send for ``exc``: the delay its ``extra_data``
    carries (``retry_after``), in whole seconds."""
    if not isinstance(exc, PalvinError):
        return None
    data = exc.extra_data
    if data is None:
        return None
    if type(data) is dict:  # nearly always; retry_after reads the rest
        value = data.get("retry_after")
        if value is None:
            return None
        if type(value) is int and 0 <= value <= RETRY_AFTER_LIMIT:
            return value  # whole seconds already
    delay = retry_after(exc)
    return None if delay is None else math.ceil(delay)  # retrying early would only fail again


# What UTF-8 cannot carry: a surrogate, which a JSON text may spell
# ("\ud800") and Python's parser keeps.
_SURROGATES: Final = re.compile("[\ud800-\udfff]")


def sendable_text(text: str) -> str:
    """``text`` with each surrogate, which UTF-8 cannot carry, replaced by
    U+FFFD; ``text`` itself when it has none."""
    if text.isascii() or _SURROGATES.search(text) is None:
        return text
    return _SURROGATES.sub("\ufffd", text)
