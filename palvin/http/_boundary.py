"""What every framework adapter shares at the boundary, whatever its framework.

An adapter (``palvin.http.starlette``, ``.fastapi``, ``.django``) is glue:
it reads a request's headers, makes its framework's response from
``answer_parts`` and tells this module of each failure it answered. What the
answer must be is decided here, once:

- the request's id (``request_id_for``): the client's ``X-Request-ID`` when it
  is usable as it is, else a new one;
- negotiation (``negotiate``): the language of the message, and whether a
  failure goes out as problem+json;
- the answer's parts (``answer_parts``: status, body, Retry-After) and
  ``Vary``: which request headers the answer depends on (``SUCCESS_VARY``,
  ``FAILURE_VARY``), joined with a service's own (``joined_vary``);
- an answer that cannot be rendered as JSON (``sendable_parts``): what is
  sent instead, the same rule for every adapter;
- the app's settings, one ``Options`` record per installed app;
- one record of an answered failure (``AnsweredFailure``), which every sink
  receives in that one shape: the log line, OpenTelemetry's span and
  counter (``failure_answered``), and the service's ``on_failure`` hook,
  which the adapter calls once its answer is sent (its fault: ``hook_failed``);
- the answer to a poll of a job (``job_reply``) and its one DEBUG line
  (``job_answered``), which no failure sink hears of.

Adding an option means adding it to ``Options`` and ``InstallOptions``; an
adapter's ``install`` takes them as keywords and stores one record.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Awaitable, Callable, Mapping
from dataclasses import dataclass
from types import MappingProxyType
from typing import Any, Final, NotRequired, TypedDict
from urllib.parse import quote

from palvin._context import new_request_id, request_id_for, usable_request_id
from palvin._context import request_id as served_request_id
from palvin._facts import DEFAULT_LANGUAGE, Language, code_value, identify, loggable
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, repr_with_user_data
from palvin.result import ServiceResult

from ._jobs import Job
from ._negotiation import negotiate_language, prefers_problem
from ._observe import failure_answered as tell_telemetry
from ._reply import (
    CUSTOM_PROBLEM_TYPE_BASE,
    FAILURE_VARY,
    JSON_MEDIA_TYPE,
    PROBLEM_MEDIA_TYPE,
    SUCCESS_VARY,
    Reply,
    answer_parts,
    exception_text,
    failure_json,
    failure_status,
    sendable_text,
    sent_delay,
)

__all__ = [
    "CUSTOM_PROBLEM_TYPE_BASE",
    "DEFAULT_OPTIONS",
    "FAILURE_VARY",
    "JSON_MEDIA_TYPE",
    "LOGGER",
    "PROBLEM_MEDIA_TYPE",
    "RENDER_ERRORS",
    "REQUEST_ID_HEADER",
    "SUCCESS_VARY",
    "AnsweredFailure",
    "FailureHookFunction",
    "InstallOptions",
    "Options",
    "answer_parts",
    "exception_text",
    "failure_answered",
    "failure_fields",
    "failure_json",
    "failure_status",
    "hook_failed",
    "job_answered",
    "job_reply",
    "joined_vary",
    "log_failure",
    "negotiate",
    "new_request_id",
    "request_id_for",
    "sendable_parts",
    "usable_request_id",
    "sent_delay",
]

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


# -- the request's id ----------------------------------------------------------

REQUEST_ID_HEADER: Final[str] = "X-Request-ID"
"""The header a request id comes in with, and a failure goes out with."""

# -- negotiation and Vary ------------------------------------------------------

def negotiate(accept_language: str | None, accept: str | None, *, failed: bool) -> tuple[Language, bool]:
    """The language of the answer and whether it is a problem (only a
    failure can be), for a request's Accept-Language and Accept."""
    language = DEFAULT_LANGUAGE if accept_language is None else negotiate_language(accept_language)
    return language, failed and accept is not None and prefers_problem(accept)


def joined_vary(own: str, value: str) -> str:
    """The ``Vary`` value ``own`` with the fields of ``value`` it does not
    name yet, in the order given."""
    fields = [field.strip() for field in own.split(",") if field.strip()]
    known = {field.lower() for field in fields}
    for field in value.split(","):
        field = field.strip()
        if field and field.lower() not in known:
            fields.append(field)
            known.add(field.lower())
    return ", ".join(fields)


# -- an answer that cannot be sent ----------------------------------------------

RENDER_ERRORS: Final = (ValueError, RecursionError)
"""What rendering an answer as JSON raises for a value JSON cannot carry: a
NaN or an infinity where the encoder refuses them, a surrogate (a
``UnicodeEncodeError``), nesting deeper than the encoder takes (a
``RecursionError``, or Pydantic's ``PydanticSerializationError``), a code
of more digits than the interpreter writes. An adapter catches these around
its rendering and hands the answer to ``sendable_parts``."""

type Render = Callable[[ServiceResult[object], dict[str, Any]], bytes]
"""An adapter's rendering of a result's answer body (``answer_parts``' body)
as bytes."""


def sendable_parts(
    result: ServiceResult[object],
    error: Exception,
    render: Render,
    *,
    language: Language = DEFAULT_LANGUAGE,
    expose_internal_errors: bool = False,
    success_status: int = 200,
    problem: bool = False,
    problem_type_base: str = CUSTOM_PROBLEM_TYPE_BASE,
    status: int | None = None,
) -> tuple[ServiceResult[object], int, bytes, int | None, bool]:
    """What to send when the answer for ``result`` (``answer_parts`` with the
    same keywords, then ``render``) raised ``error``, one of
    ``RENDER_ERRORS``: the result answered, its status, rendered body,
    Retry-After delay and whether it is a problem.

    Called only once the usual rendering failed, so an answer that can be
    sent pays nothing for it. In this order:

    - a message (a problem's ``title`` and ``detail`` too) that holds a
      surrogate is sent with U+FFFD in its place;
    - a failure whose data cannot be sent is answered with its own code,
      status and message, without the data; the drop is logged at WARNING,
      naming the code and the kind of error, never the data;
    - anything else (a success's data, a code that cannot be sent) is
      answered as UNKNOWN_ERROR, 500, the error its exception: logged with
      the failure as any internal error is.
    """
    def parts(
        candidate: ServiceResult[object], given: int | None
    ) -> tuple[ServiceResult[object], int, bytes, int | None, bool]:
        sent, body, delay, as_problem = answer_parts(
            candidate, language=language, expose_internal_errors=expose_internal_errors,
            success_status=success_status, problem=problem, problem_type_base=problem_type_base, status=given,
        )
        return candidate, sent, render(candidate, _sendable_messages(body)), delay, as_problem

    try:
        return parts(result, status)
    except RENDER_ERRORS as again:
        error = again
    if not result.is_success:
        try:
            if result.data is not None:
                bare = ServiceResult(False, result.code, result.msg, None, result.exception)
                answer = parts(bare, status)
                LOGGER.warning(
                    "dropped the data of a failure answered with %s: %s rendering it as JSON",
                    identify(bare.code)[0], type(error).__name__,
                    extra=failure_fields(bare, answer[1], served_request_id()),
                )
                return answer
        except RENDER_ERRORS as again:
            error = again
    # Its frames are palvin's and the encoder's; held by the answer, they
    # would hold the answer in turn.
    return parts(ServiceResult.fail(ErrorCode.UNKNOWN_ERROR, exception=error.with_traceback(None)), None)


def _sendable_messages(body: dict[str, Any]) -> dict[str, Any]:
    """``body`` with surrogates in its messages replaced (``sendable_text``)."""
    for key in ("msg", "title", "detail"):
        value = body.get(key)
        if type(value) is str:
            body[key] = sendable_text(value)
    return body


# -- an installed app's settings -----------------------------------------------

type FailureHookFunction = Callable[..., Awaitable[None] | None]


@dataclass(frozen=True, slots=True)
class Options:
    """What a service chose for an app when installing palvin in it.

    ``expose_internal_errors=True``, for development only, sends the text of
    exceptions that are not a ``PalvinError`` instead of the default
    message. ``problem_type_base``, an absolute URI, is where the problem
    types of the service's custom codes live (the code's string follows
    it). ``on_failure`` is called once per failure answered, after the
    answer; if it raises, that is logged and the answer stays as it was.
    ``log_user_data=True`` lets the log lines of failures carry a
    ``PalvinError``'s ``extra_data`` and keyword context, which often hold
    prompts, user ids or e-mail addresses and are left out by default.
    """

    expose_internal_errors: bool = False
    problem_type_base: str = CUSTOM_PROBLEM_TYPE_BASE
    on_failure: FailureHookFunction | None = None
    log_user_data: bool = False

    def __post_init__(self) -> None:
        base = self.problem_type_base
        if ":" not in base or not base.split(":", 1)[0].isalpha():
            raise ValueError(f"problem_type_base must be an absolute URI, not {base!r}")


class InstallOptions[H](TypedDict):
    """``Options``' fields as the keywords of an adapter's ``install``, its
    ``on_failure`` hook of the type ``H`` that the adapter calls."""

    expose_internal_errors: NotRequired[bool]
    problem_type_base: NotRequired[str]
    on_failure: NotRequired[H | None]
    log_user_data: NotRequired[bool]


DEFAULT_OPTIONS: Final[Options] = Options()
"""The settings of an app where palvin was not installed."""


# -- a failure as it is answered -----------------------------------------------

@dataclass(slots=True)
class AnsweredFailure:
    """A failure, as it was answered: what every sink receives.

    ``method`` and ``path`` are the request's, as the client sent them
    (``path`` not yet percent-encoded), ``status`` what was answered, and
    ``request_id`` which request it was (None when unknown)."""

    result: ServiceResult[object]
    status: int
    method: str
    path: str
    request_id: str | None
    options: Options

    @property
    def request(self) -> str:
        """"METHOD /path" for a log line: the path percent-encoded, as the
        client sent it, since decoded a line feed in it would start a
        forged line of the log; the method escaped where a server let
        through more than a token."""
        return f"{loggable(self.method)} {quote(self.path)}".strip()


# -- a job's poll --------------------------------------------------------------

def job_reply(
    job: Job[object], *, language: Language = DEFAULT_LANGUAGE, expose_internal_errors: bool = False
) -> Reply:
    """The answer to a poll of ``job``: 200 once it is done, whether it
    succeeded, failed or was cancelled, without Retry-After, since the
    failure is the job's and not the poll's (its own delay is in the body);
    202 while it is not, with Retry-After from its ``poll_after`` (whole
    seconds, rounded up) when it has one.

    Always palvin's JSON, whatever the request's Accept, since a job's body
    is not a problem: the caller negotiates the language alone, and ``Vary``
    names only Accept-Language. The body is ``job.to_dict`` with
    ``language`` and ``expose_internal_errors``."""
    headers = {"Vary": SUCCESS_VARY}
    if not job.done and job.poll_after is not None:
        headers["Retry-After"] = str(math.ceil(job.poll_after))
    body = job.to_dict(language=language, expose_internal_errors=expose_internal_errors)
    return Reply(200 if job.done else 202, headers, body)


def job_answered(job: Job[object], status: int, method: str, path: str, request_id: str | None) -> None:
    """Log that a poll of ``job`` was answered with ``status``, at DEBUG, and
    nothing more: a poll is no failure to count, to mark a span with or to
    hand the ``on_failure`` hook, whatever the job's state. A failed job is
    its worker's to log, once, when it fails.

    ``method`` and ``path`` are the request's, as the client sent them
    (``path`` is percent-encoded here, as for a failure's line)."""
    if not LOGGER.isEnabledFor(logging.DEBUG):
        return
    where = f"{method} {quote(path)}".strip()
    LOGGER.debug("%s%s: answered %s for job %s, %s", where, "" if request_id is None else f" [{request_id}]",
                 status, job.id, job.state.value, extra={"palvin_request_id": request_id, "palvin_http_status": status})


def failure_answered(failure: AnsweredFailure) -> None:
    """Tell the sinks that do not need the framework of a failure answered:
    OpenTelemetry's current span and ``palvin.failures`` counter, and the
    line in ``LOGGER`` (only when its level is enabled). The adapter runs
    the ``on_failure`` hook itself, once the answer is sent."""
    result = failure.result
    level = _observe(result.code, result.exception, failure.status, failure.request_id)
    if level is not None:
        _write_line(result, level, request=failure.request, status=failure.status,
                    request_id=failure.request_id, log_user_data=failure.options.log_user_data)


def hook_failed(hook: object, failure: AnsweredFailure) -> None:
    """Log that the ``on_failure`` hook raised for ``failure``, with its
    traceback: the answer is already sent, so the fault is the operator's."""
    name = getattr(hook, "__qualname__", None)
    LOGGER.exception(
        "on_failure hook %s failed", name if isinstance(name, str) else type(hook).__qualname__,
        extra=failure_fields(failure.result, failure.status, failure.request_id),
    )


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
    sent = failure_status(result) if status is None else status
    level = _observe(result.code, result.exception, sent, request_id)
    if level is not None:
        _write_line(result, level, request=request, status=sent, request_id=request_id, log_user_data=log_user_data)


def _observe(code: object, exc: Exception | None, status: int, request_id: str | None) -> int | None:
    """Tell OpenTelemetry of a failure answered with ``status``, and give the
    level of its log line, or None when ``LOGGER`` drops that level, so that
    the line's parts need not be made."""
    name, number = identify(code)
    tell_telemetry(name, number, status, exc, request_id, code)
    carries = "no exception" if exc is None else "PalvinError" if isinstance(exc, PalvinError) else "other exception"
    level = _LEVELS[carries][status >= 500]
    return level if LOGGER.isEnabledFor(level) else None


def _write_line(
    result: ServiceResult[object], level: int, *, request: str, status: int, request_id: str | None,
    log_user_data: bool,
) -> None:
    exc = result.exception
    name, number = identify(result.code)
    # What log_failure's caller passed may hold anything a client sent; an
    # adapter's are printable already, and pass unchanged.
    where = " ".join(part for part in (
        loggable(request), None if request_id is None else f"[{loggable(request_id)}]") if part)
    LOGGER.log(
        level, "%s%sanswered %s for %s", where, ": " if where else "", status,
        name if exc is None else _describe(exc, log_user_data),
        exc_info=None if exc is None or isinstance(exc, PalvinError) else exc,
        extra=_fields(result, name, number, status, request_id),
    )


# The level of a failure's line. A 4xx is the client's doing, so only one a
# service raised as a PalvinError rises above DEBUG: a client sending
# garbage or probing for routes cannot flood the log.
_LEVELS: Final[Mapping[str, tuple[int, int]]] = MappingProxyType({
    # what the failure carries: (its level for a 4xx, for a 5xx)
    "PalvinError": (logging.INFO, logging.WARNING),
    # A traceback the operator needs; for a 4xx it is the framework's own
    # answer (an unknown route, a wrong method, invalid input) or the
    # service's reading of bad input, which scanners can repeat at will.
    "other exception": (logging.DEBUG, logging.ERROR),
    # A failure the endpoint returned on purpose, without an exception.
    "no exception": (logging.DEBUG, logging.WARNING),
})


def failure_fields(result: ServiceResult[object], status: int, request_id: str | None) -> dict[str, object]:
    """The attributes of a record about ``result`` (see ``LOGGER``)."""
    return _fields(result, *identify(result.code), status, request_id)


def _fields(
    result: ServiceResult[object], name: str, number: int | None, status: int, request_id: str | None
) -> dict[str, object]:
    fields: dict[str, object] = {
        # A plain int, or a custom code's string.
        "palvin_code": number if number is not None else code_value(result.code),
        "palvin_code_name": name,
        "palvin_http_status": status,
        "palvin_request_id": request_id,
    }
    delay = sent_delay(result.exception)
    if delay is not None:
        fields["palvin_retry_after"] = delay
    return fields


def _describe(exc: Exception, log_user_data: bool) -> str:
    """The exception as the log line names it: a PalvinError with its
    message, and with its context only when user data may be logged."""
    name = type(exc).__qualname__
    if not isinstance(exc, PalvinError):
        return name
    if log_user_data:
        try:
            return repr_with_user_data(exc)
        except Exception:  # a context value whose repr() fails
            pass
    msg = exc.error_msg
    return f"{name}({msg!r})" if isinstance(msg, str) or msg is None else name
