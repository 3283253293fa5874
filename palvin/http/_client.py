"""The client side: a back end's answer, or its silence, as a palvin failure.

A back end that runs palvin answers a failure with a body that names its
code: palvin's four-key dictionary form, or problem+json (RFC 9457) with the
code as the extension member ``code``. ``result_from_body`` reads either back
into a ``ServiceResult``; ``raise_for_response`` lets that code win over the
status table; ``backend_errors`` turns the failures that come with no answer
at all (timeouts, refused connections, a body that cannot be read) into the
exceptions of their codes. ``retry_after`` and ``backend_status`` read back,
typed, what these functions put into an exception's ``extra_data``.
"""

from __future__ import annotations

import json
import re
import reprlib
import sys
from collections.abc import Generator, Mapping
from contextlib import contextmanager
from typing import Any, Final, Literal, NamedTuple, cast

from palvin._context import accept_language, request_id
from palvin._facts import (
    LANGUAGES,
    UnknownErrorCode,  # also where pickles made before it moved to palvin._facts look for it
    code_value,
    is_status,
    message_for,
    registered_classes,
    registered_code,
)
from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

from ._backend import BACKEND_DEFAULT_CODE, BackendResponse, code_for_status, parse_retry_after
from ._observe import failure_received
from ._reply import sendable_text

__all__ = [
    "CREDENTIAL_CODES",
    "outgoing_headers",
    "TRANSPORT_ERRORS",
    "Credentials",
    "TransportErrorRow",
    "UnreadableBodyError",
    "backend_errors",
    "raise_for_response",
    "result_from_body",
]


def outgoing_headers() -> dict[str, str]:
    """The headers to send to the back end for the request being served:
    its ``X-Request-ID``, so that the back end's log lines carry the same
    id, and the client's ``Accept-Language``, so that a back end running
    palvin answers in the client's language. Empty outside a request (or a
    task a worker runs for one)::

        httpx.post(url, json=payload, headers=outgoing_headers())
    """
    headers: dict[str, str] = {}
    served = request_id()
    if served is not None:
        headers["X-Request-ID"] = served
    language = accept_language()
    if language is not None:
        headers["Accept-Language"] = language
    return headers


class UnreadableBodyError(ValueError):
    """A body that is neither palvin's dictionary form nor problem+json, one
    that contradicts itself (a success with a failure's code, a problem
    without a code or a status), or one whose code could not be passed on
    as it is. Inside ``backend_errors`` it becomes a ``ServiceError``: the
    back end answered something nobody can act on."""


type _Code = ErrorCode | CustomErrorCode
type _AnyCode = ErrorCode | CustomErrorCode | UnknownErrorCode

# What marks a mapping as a problem (RFC 9457): any of its standard members,
# or palvin's extension member. A framework's own {"detail": ...} is one too.
_PROBLEM_MEMBERS: Final = ("type", "title", "status", "detail", "instance", "code")
_PALVIN_KEYS: Final = ("is_success", "code", "msg", "data")

# A custom code goes into log lines, metric labels and answers as it is:
# one that could start a line (a control character, a line or paragraph
# separator) or that UTF-8 cannot carry (a surrogate) is not a code.
_UNSENDABLE_CODE: Final = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\ud800-\udfff]")
# An int code with more digits than the json module reads and writes by
# default could be neither logged nor answered: not a code either.
_CODE_DIGITS: Final = 4300
_CODE_LIMIT: Final = 10**_CODE_DIGITS
# What an error message shows of a value from the body: never all of it,
# since a body may be nested or long beyond what a message (or repr()'s
# recursion) can take.
_SHOWN: Final = reprlib.Repr(maxlevel=1, maxstring=40, maxlong=40, maxother=40)
_SHOWN_TYPES: Final = frozenset({str, int, float, bool, type(None)})


def result_from_body(
    body: object,
    *,
    status: int | None = None,
    codes: Mapping[int, _Code] | None = None,
) -> ServiceResult[Any]:
    """The result a back end's parsed JSON body describes.

    Two forms are read:

    - palvin's dictionary form, the four keys ``is_success``, ``code``,
      ``msg`` and ``data``: a success (code 0) or a failure;
    - problem+json: ``code`` (the extension member) gives the code and
      ``detail`` (else ``title``) the message. A problem without ``code``,
      such as a framework's ``{"detail": ...}``, takes its code from its
      ``status`` member, else from ``status``, through ``code_for_status``
      (``codes`` first); its text, not meant for this service's users, is
      not kept.

    A code is an int (the ``ErrorCode`` member; an ``UnknownErrorCode`` for a
    number no member has) or a non-empty string (the registered
    ``CustomErrorCode`` of that string, else a new unregistered one). Either
    way ``to_dict()`` gives back the code the body sent. A message that is a
    code's default message in any language becomes the default message, so
    the next hop sends it in its own client's language.

    A code is passed on exactly or not at all: a string holding a control
    character, a line or paragraph separator or a surrogate, and an int of
    more than 4300 digits, are no codes. A message's lone surrogates, which
    JSON text may spell but UTF-8 cannot carry, become U+FFFD.

    Raises ``UnreadableBodyError`` (a ``ValueError``) for anything else: not
    a mapping, keys missing, a bool, empty or unsendable code, an
    ``is_success`` that is not a bool, a success with a failure's code, a
    problem with no code and no status; a plain ``ValueError`` for a
    ``status`` that is no HTTP status. Nothing else, and in time bounded
    whatever the body's size or depth: its values are never walked.
    """
    if status is not None and not is_status(status):
        raise ValueError(f"status must be an HTTP status (100 to 599), not {_shown(status)}")
    if not isinstance(body, Mapping):
        raise UnreadableBodyError(f"a body must be a JSON object, not {type(body).__name__}")
    fields: Mapping[object, object] = body  # pyright: ignore[reportUnknownVariableType]
    if "is_success" in fields:
        return _from_palvin_form(fields)
    # A look-up per member, not a walk through a body's keys.
    if not any(member in fields for member in _PROBLEM_MEMBERS):
        raise UnreadableBodyError(f"a body must hold {', '.join(_PALVIN_KEYS)} or a problem's members")
    return _from_problem(fields, status, codes)


def _from_palvin_form(body: Mapping[object, object]) -> ServiceResult[Any]:
    missing = [key for key in _PALVIN_KEYS if key not in body]
    if missing:
        raise UnreadableBodyError(f"palvin's form lacks {', '.join(missing)}")
    is_success = body["is_success"]
    if not isinstance(is_success, bool):
        raise UnreadableBodyError(f"is_success must be a bool, not {type(is_success).__name__}")
    code = _code_of(body["code"])
    msg = _message_of(body["msg"], "msg")
    if is_success != (code is ErrorCode.SUCCESS):
        raise UnreadableBodyError(f"is_success is {is_success} but the code is {_shown(code_value(code))}")
    data: Any = body["data"]
    if is_success:
        return ServiceResult.success(data) if msg is None else ServiceResult.success(data, msg)
    return _failure(code, msg, data)


def _from_problem(body: Mapping[object, object], status: int | None, codes: Mapping[int, _Code] | None) -> ServiceResult[Any]:
    member = body.get("status")
    if member is not None:
        if not is_status(member):
            raise UnreadableBodyError(f"a problem's status must be an HTTP status, not {_shown(member)}")
        status = member
    if "code" in body:
        code = _code_of(body["code"])
        if code is ErrorCode.SUCCESS:
            raise UnreadableBodyError("a problem cannot report success")
        detail, title = body.get("detail"), body.get("title")
        text = detail if isinstance(detail, str) else title if isinstance(title, str) else None
        return _failure(code, None if text is None else sendable_text(text))
    if status is None:
        raise UnreadableBodyError("a problem without a code needs a status")
    fallback = code_for_status(status, codes)
    if fallback is ErrorCode.SUCCESS:
        raise UnreadableBodyError(f"a problem without a code cannot come with status {status}")
    return _failure(fallback, None)


def _failure(code: _AnyCode, msg: str | None, data: Any = None) -> ServiceResult[Any]:
    # An unknown number is made to look like a member (see UnknownErrorCode);
    # the result takes it as it takes any code, without checking its type.
    known: Any = code
    # A failure's data (palvin's own field errors, say) goes on to the next hop.
    return ServiceResult(False, known, _unless_default(code, msg), data)


def _code_of(value: object) -> _AnyCode:
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise UnreadableBodyError(f"a code must be an int or a non-empty string, not {type(value).__name__}")
    if isinstance(value, str):
        if not value:
            raise UnreadableBodyError("a code must be an int or a non-empty string, not ''")
        if not value.isprintable() and _UNSENDABLE_CODE.search(value):
            raise UnreadableBodyError(
                f"a code cannot hold control characters, line separators or surrogates: {_shown(value)}")
        return registered_code(value) or CustomErrorCode(value)
    if not -_CODE_LIMIT < value < _CODE_LIMIT:
        raise UnreadableBodyError(f"an int code has at most {_CODE_DIGITS} digits")
    try:
        return ErrorCode(value)
    except ValueError:
        return UnknownErrorCode(value)


def _message_of(value: object, name: str) -> str | None:
    if value is None:
        return None
    if not isinstance(value, str):
        raise UnreadableBodyError(f"{name} must be a string or null, not {type(value).__name__}")
    return sendable_text(value)


def _shown(value: object) -> str:
    """``value`` as an error message shows it: a scalar shortened, anything
    else by its type alone."""
    return _SHOWN.repr(value) if type(value) in _SHOWN_TYPES else type(value).__name__


def _unless_default(code: _AnyCode, msg: str | None) -> str | None:
    if msg is None or isinstance(code, UnknownErrorCode):
        return msg
    if any(msg == message_for(code, language) for language in LANGUAGES):
        return None
    return msg


# -- raising for a back end's answer -----------------------------------------

type Credentials = Literal["service", "client"]
"""Whose API key and balance a back end judged: the service's own (its key,
its account) or the client's, passed through."""

CREDENTIAL_CODES: Final[frozenset[ErrorCode]] = frozenset({
    ErrorCode.AUTHENTICATION_ERROR,
    ErrorCode.QUOTA_EXCEEDED,
})
"""The codes that judge credentials: by the back end's status (401, 402,
403 through ``BACKEND_CODES``) or by its body. Under ``credentials="service"``
they become ``SERVICE_ERROR``: the service's key or balance failed, which its
client can neither fix nor be blamed for."""

# A failure body is small; a larger one is not parsed for a code.
_BODY_LIMIT: Final = 1 << 20
_JSON_TYPES: Final = frozenset({"application/json", "application/problem+json"})


def raise_for_response(
    response: BackendResponse,
    *,
    body: object = None,
    codes: Mapping[int, _Code] | None = None,
    credentials: Credentials = "service",
    error_msg: str | None = None,
    extra_data: Mapping[str, object] | None = None,
    **context: Any,
) -> None:
    """Raise the exception for a back end's failed response; return for a success.

    The code: a body in palvin's form or problem+json names it, and wins
    over the status; otherwise ``code_for_status(status, codes)``. The body
    is ``body`` when given (parsed JSON, for clients whose body must be
    awaited, such as aiohttp: ``body=await response.json()``), else the
    response's own when it is JSON and already read (httpx's ``content``;
    an unread stream is left alone). A body of neither form counts as none.
    The body's message is the exception's, unless ``error_msg`` is given.

    A code this process does not know (an ``UnknownErrorCode``, a custom
    code nobody registered) cannot choose a class: the status table does,
    the body's message is kept, and the back end's code is put in
    ``extra_data["backend_code"]``.

    ``credentials`` says whose key and balance the back end judged. With
    ``"service"`` (the default: the key is the service's own) an
    ``AUTHENTICATION_ERROR`` or ``QUOTA_EXCEEDED`` becomes ``SERVICE_ERROR``
    with its default message, the original code in ``"backend_code"``: the
    client is not told its key is wrong. With ``"client"`` (the service
    passes the client's key on) they stay, so the client hears 401 or 402.

    A 2xx returns without reading the response; only a ``body`` given with
    it that says failure raises. The exception's ``extra_data`` is
    ``extra_data`` plus ``"status"`` and, when the response carries a
    usable ``Retry-After``, ``"retry_after"`` (whole seconds): read them back
    with ``backend_status`` and ``retry_after``. Further keywords become
    attributes of the exception, as with ``raise_for_error``. When the
    service uses OpenTelemetry, the current span gets an event for the
    failure (``palvin.failure_received``) and keeps its status.
    """
    if credentials not in ("service", "client"):
        raise ValueError(f"credentials must be 'service' or 'client', not {credentials!r}")
    status = _status_of(response)
    success = 200 <= status <= 299
    if body is None and not success:
        body = _read_body(response)
    failure = _failure_in(body, codes)
    if success and failure is None:
        return
    data: dict[str, Any] = {**(extra_data or {}), "status": status}
    delay = parse_retry_after(response.headers.get("Retry-After"))
    if delay is not None:
        data["retry_after"] = delay
    if failure is None:
        code: _Code = code_for_status(status, codes)
        msg = error_msg
    else:
        code, msg = _raisable(failure, status, codes, data)
        msg = msg if error_msg is None else error_msg
    if credentials == "service" and isinstance(code, ErrorCode) and code in CREDENTIAL_CODES:
        data.setdefault("backend_code", code.value)
        code, msg = ErrorCode.SERVICE_ERROR, error_msg
    failure_received(code, status)
    raise_for_error(code, msg, data, **context)


def _failure_in(body: object, codes: Mapping[int, _Code] | None) -> ServiceResult[Any] | None:
    """The failure ``body`` names by its code, or None."""
    # Without a code, the response's status says more than a problem's own
    # status member.
    if not isinstance(body, Mapping) or "code" not in body:
        return None
    try:
        result = result_from_body(cast(object, body), codes=codes)
    except UnreadableBodyError:
        return None
    return None if result.is_success else result


def _raisable(
    failure: ServiceResult[Any], status: int, codes: Mapping[int, _Code] | None, data: dict[str, Any]
) -> tuple[_Code, str | None]:
    # A result read from a body may hold an UnknownErrorCode (see _failure).
    code = cast("_AnyCode", failure.code)
    msg = failure.msg
    if isinstance(code, ErrorCode) or (isinstance(code, CustomErrorCode) and code in registered_classes()):
        if msg is not None and msg == get_error_message(code):
            msg = None  # the default, so raise_for_error picks the current one
        return code, msg
    # Unknown here: kept for the logs, the class chosen by the status.
    data["backend_code"] = code.code
    fallback = code_for_status(status, codes)
    # A 2xx whose given body names a failure: a failure all the same.
    return (BACKEND_DEFAULT_CODE if fallback is ErrorCode.SUCCESS else fallback), msg


def _status_of(response: BackendResponse) -> int:
    status = getattr(response, "status_code", None)
    if status is None:
        status = getattr(response, "status", None)
    if not isinstance(status, int) or isinstance(status, bool):
        raise TypeError(f"a response with an int status_code or status is needed, not {type(response).__name__}")
    return int(status)


def _read_body(response: BackendResponse) -> object:
    """The response's JSON body when it is already read, else None."""
    content_type = response.headers.get("Content-Type")
    if not isinstance(content_type, str):
        return None
    media_type = content_type.split(";", 1)[0].strip().lower()
    if media_type not in _JSON_TYPES and not media_type.endswith("+json"):
        return None
    length = response.headers.get("Content-Length")
    digits = length.strip().lstrip("0") if isinstance(length, str) else ""
    if digits.isdecimal() and (len(digits) > 9 or int(digits) > _BODY_LIMIT):
        # Not even read: requests downloads a streamed body on first access.
        return None
    try:
        # httpx raises for a stream nobody has read; aiohttp's is a reader.
        content: object = getattr(response, "content", None)
    except Exception:
        return None
    if not isinstance(content, (bytes, bytearray)) or len(content) > _BODY_LIMIT:
        return None
    try:
        parsed: object = json.loads(content)
    except (ValueError, RecursionError):  # not JSON, not UTF-8, or nested too deep for the parser
        return None
    return parsed


# -- no answer at all ----------------------------------------------------------

class TransportErrorRow(NamedTuple):
    """One kind of failure without a usable answer: the class (its module
    and name, looked up only when that module is loaded) and its code."""

    module: str
    name: str
    code: ErrorCode
    reason: str


TRANSPORT_ERRORS: Final[tuple[TransportErrorRow, ...]] = (
    # Timeouts first: httpx's and requests' are also their transport errors.
    TransportErrorRow("httpx", "TimeoutException", ErrorCode.SERVICE_TIMEOUT,
                      "connecting, sending, reading or waiting for a pooled connection took too long"),
    TransportErrorRow("requests.exceptions", "Timeout", ErrorCode.SERVICE_TIMEOUT,
                      "connecting or reading took too long"),
    TransportErrorRow("builtins", "TimeoutError", ErrorCode.SERVICE_TIMEOUT,
                      "a socket's or asyncio's timeout, aiohttp's included"),
    TransportErrorRow("celery.exceptions", "TimeoutError", ErrorCode.SERVICE_TIMEOUT,
                      "a Celery task's result did not come within AsyncResult.get's timeout"),
    TransportErrorRow("httpx", "NetworkError", ErrorCode.SERVICE_ERROR,
                      "the connection failed: refused, reset, unreachable"),
    TransportErrorRow("httpx", "RemoteProtocolError", ErrorCode.SERVICE_ERROR,
                      "the back end broke HTTP, such as closing mid-answer"),
    TransportErrorRow("httpx", "ProxyError", ErrorCode.SERVICE_ERROR, "the proxy failed"),
    TransportErrorRow("httpx", "DecodingError", ErrorCode.SERVICE_ERROR,
                      "the body's content encoding is broken"),
    TransportErrorRow("httpx", "TooManyRedirects", ErrorCode.SERVICE_ERROR, "the back end redirects in circles"),
    TransportErrorRow("requests.exceptions", "ConnectionError", ErrorCode.SERVICE_ERROR,
                      "the connection failed: refused, reset, proxy, TLS"),
    TransportErrorRow("requests.exceptions", "ChunkedEncodingError", ErrorCode.SERVICE_ERROR,
                      "the back end broke off the body"),
    TransportErrorRow("requests.exceptions", "ContentDecodingError", ErrorCode.SERVICE_ERROR,
                      "the body's content encoding is broken"),
    TransportErrorRow("aiohttp", "ClientConnectionError", ErrorCode.SERVICE_ERROR,
                      "the connection failed or broke off"),
    TransportErrorRow("aiohttp", "ClientPayloadError", ErrorCode.SERVICE_ERROR, "the body is broken"),
    TransportErrorRow("aiohttp", "ContentTypeError", ErrorCode.SERVICE_ERROR, "the body is not JSON"),
    TransportErrorRow("builtins", "ConnectionError", ErrorCode.SERVICE_ERROR,
                      "a socket's connection failed: refused, reset, broken pipe"),
    TransportErrorRow("json", "JSONDecodeError", ErrorCode.SERVICE_ERROR,
                      "the body is not JSON (requests' error for it derives from this one)"),
    TransportErrorRow("builtins", "UnicodeDecodeError", ErrorCode.SERVICE_ERROR, "the body is not text"),
    TransportErrorRow("builtins", "RecursionError", ErrorCode.SERVICE_ERROR,
                      "the body is JSON nested too deeply for the parser"),
    TransportErrorRow("palvin.http._client", "UnreadableBodyError", ErrorCode.SERVICE_ERROR,
                      "the body is JSON but neither palvin's form nor a problem"),
)
"""What ``backend_errors`` turns into which code, first match wins. A
library's row applies only once that library is imported (an exception of
it cannot exist before), so none of them is imported here. Errors that are
this service's own fault (an unsupported URL scheme, a malformed request)
are not listed and pass unchanged."""


@contextmanager
def backend_errors(*, extra_data: Mapping[str, object] | None = None, **context: Any) -> Generator[None]:
    """Around a call to the back end, turn failures without an answer into
    palvin exceptions::

        with backend_errors(request_id=rid):
            response = client.post(url, json=payload)
            raise_for_response(response)
            result = result_from_body(response.json())

    A timeout (httpx's, requests', asyncio's, sockets' and Celery's wait
    for a result) raises
    ``ServiceTimeoutError``; a connection that failed, a broken or non-JSON
    body (or JSON nested too deeply to parse), or a body of neither of
    palvin's forms raises ``ServiceError``;
    each through ``raise_for_error`` (registered classes apply), with the
    original as its ``__cause__``, the code's default message (the
    original's text may name internal hosts), ``extra_data`` and the
    further keywords as context. ``TRANSPORT_ERRORS`` lists every case.
    A palvin exception, and anything else, passes unchanged. It works the
    same inside ``async`` code, around ``await``.
    """
    try:
        yield
    except PalvinError:
        raise
    except Exception as exc:
        code = transport_code(exc)
        if code is None:
            raise
        try:
            raise_for_error(code, None, dict(extra_data or {}), **context)
        except PalvinError as error:
            raise error from exc


def transport_code(exc: BaseException) -> ErrorCode | None:
    """The code ``TRANSPORT_ERRORS`` gives ``exc``, or None."""
    for row in TRANSPORT_ERRORS:
        module = sys.modules.get(row.module)
        cls = getattr(module, row.name, None) if module is not None else None
        if isinstance(cls, type) and isinstance(exc, cls):
            return row.code
    return None
