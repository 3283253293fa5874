"""palvin for Django: a middleware that answers failures in palvin's form.

::

    # settings.py
    MIDDLEWARE = [
        ...,
        "palvin.http.django.PalvinMiddleware",  # last: a view's result reaches it first
    ]
    PALVIN = {"problem_type_base": "https://errors.example/"}  # optional

    # views.py
    def generate(request: HttpRequest) -> ServiceResult[dict[str, str]]:
        if request.GET.get("prompt") == "again":
            raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 30})
        return ServiceResult.success(data={"url": "..."})

A view raises palvin's exceptions or returns a ``ServiceResult``, sync or
async; either way the client gets the answer the Starlette adapter gives.
A view that returns a ``palvin.jobs.Job`` answers a poll of it, as
Starlette's ``JobResponse`` does.
Django's own failures that pass the middleware (an unknown route, a method
a view refuses, ``Http404``, ``PermissionDenied``, ``BadRequest``, a 500)
come in palvin's form too, with their status and headers.

This module imports Django; ``palvin.http`` itself imports no framework.
"""

from __future__ import annotations

import inspect
from collections.abc import Awaitable, Callable, Mapping
from contextvars import Token
from typing import Any, Final, Protocol, cast

from asgiref.sync import async_to_sync
from django.conf import settings  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]
from django.core.exceptions import (  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]
    BadRequest,
    ImproperlyConfigured,
    PermissionDenied,
    SuspiciousOperation,
)
from django.core.serializers.json import DjangoJSONEncoder  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]
from django.http import Http404, HttpRequest, HttpResponse  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]
from django.http.multipartparser import MultiPartParserError  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]
from django.utils.module_loading import import_string  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]

from palvin._context import SERVING, serving
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError
from palvin.jobs import Job
from palvin.result import ServiceResult

from ._boundary import (
    JSON_MEDIA_TYPE,
    PROBLEM_MEDIA_TYPE,
    RENDER_ERRORS,
    REQUEST_ID_HEADER,
    AnsweredFailure,
    Options,
    exception_text,
    failure_answered,
    hook_failed,
    job_answered,
    job_reply,
    joined_vary,
    negotiate,
    new_request_id,
    sendable_parts,
    usable_request_id,
)
from ._framework import framework_result
from ._reply import Reply, answer_headers, reply_for

__all__ = [
    "REQUEST_ID_ATTRIBUTE",
    "REQUEST_ID_HEADER",
    "SETTING",
    "FailureHook",
    "PalvinMiddleware",
    "request_id",
]

SETTING: Final[str] = "PALVIN"
"""The Django setting that holds the middleware's options, a dict with any of
``expose_internal_errors``, ``problem_type_base``, ``on_failure`` and
``log_user_data`` (see ``PalvinMiddleware``)."""

REQUEST_ID_ATTRIBUTE: Final[str] = "palvin_request_id"
"""The attribute of the request where the middleware keeps its id
(``request.palvin_request_id`` in a view)."""

# Django answers these itself (a 404, 403 or 400 page, logged to
# django.request or django.security as it logs them): the middleware leaves
# them to it and answers the finished page in palvin's form.
_DJANGO_ANSWERS: Final = (Http404, PermissionDenied, BadRequest, SuspiciousOperation, MultiPartParserError)
# JsonResponse's encoder (dates, decimals, UUIDs, lazy translations), with
# palvin's rendering: readable UTF-8, nothing between the tokens, no NaN.
_ENCODER: Final = DjangoJSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))
# A page's own headers that describe its body, which palvin's replaces.
_BODY_HEADERS: Final = frozenset({"content-type", "content-length", "content-encoding"})


class FailureHook(Protocol):
    """What ``PALVIN["on_failure"]`` holds: called once per failure answered,
    given the request, the result, and the status sent; a coroutine function
    too, run to its end before Django finishes the request."""

    def __call__(
        self, *, request: HttpRequest, result: ServiceResult[object], status: int
    ) -> Awaitable[None] | None: ...


def request_id(request: HttpRequest) -> str | None:
    """The id ``PalvinMiddleware`` gave ``request``, if any."""
    found: object = getattr(request, REQUEST_ID_ATTRIBUTE, None)
    return found if isinstance(found, str) else None


class PalvinMiddleware:
    """Django middleware (sync and async) that answers every failure of the
    views below it as the Starlette adapter does.

    - A view's ``PalvinError`` answers with its code's status, body and
      Retry-After; any other exception a view raises with UNKNOWN_ERROR's
      500, its text held back (``process_exception``; the others'
      ``process_exception`` do not see it).
    - A view may return a ``ServiceResult``; it becomes the response on its
      way out of the middleware (``__call__``). Django does not look at
      what a view returns beyond refusing None, so no middleware may stand
      between the view and this one: put it last in ``MIDDLEWARE``.
    - A view may return a ``Job`` the same way: the answer to a poll of it,
      200 once it is done (succeeded, failed or cancelled) and 202 with
      Retry-After from ``poll_after`` while it is not, always JSON, logged
      at DEBUG and no failure to count, trace or hand ``on_failure``.
    - An answer with a failure status (400 to 599) whose body is not JSON is
      Django's own page (an unknown route, ``Http404``, a view's 405 with
      ``Allow``, ``PermissionDenied``, ``BadRequest``, a 500, and with
      ``DEBUG`` the technical pages) and is answered in palvin's form with
      the same status, its headers and cookies kept (``framework_result``).
      A JSON answer a view made itself, and a streamed one, stay as they are.

    Each request gets an id (``request.palvin_request_id``): its own
    ``X-Request-ID`` when that is 1 to 128 visible ASCII characters, else a
    new one. Every answer carries it in ``X-Request-ID`` (a view's own
    stays), a failure on its log line in ``palvin.http``'s ``LOGGER`` and to
    OpenTelemetry, and whatever runs inside the request reads it
    (``palvin.request_id()``), as in the other adapters.

    Options come from the ``PALVIN`` setting, read once per instance into
    ``options``, the record every adapter keeps: ``expose_internal_errors``
    (sends the text of exceptions palvin did not raise: development only),
    ``problem_type_base`` (an absolute URI, where the custom codes' problem
    types live), ``on_failure`` (a callable or its dotted path, see
    ``FailureHook``) and ``log_user_data`` (log lines carry a
    ``PalvinError``'s ``extra_data`` and context). Django has no hook
    after an answer is sent: ``on_failure`` runs when Django closes the
    response, which a server does once the body is sent, before
    ``request_finished``.
    """

    sync_capable: Final = True
    async_capable: Final = True

    def __init__(self, get_response: Callable[[HttpRequest], Any]) -> None:
        self.get_response = get_response
        self.options: Options = _options()
        self._async = inspect.iscoroutinefunction(get_response)
        if self._async:
            inspect.markcoroutinefunction(self)

    def __call__(self, request: HttpRequest) -> HttpResponse | Awaitable[HttpResponse]:
        if self._async:
            return self._acall(request)
        token = _serve(request)
        try:
            return self._finish(request, self.get_response(request))
        finally:
            SERVING.reset(token)

    async def _acall(self, request: HttpRequest) -> HttpResponse:
        token = _serve(request)
        try:
            return self._finish(request, await self.get_response(request))
        finally:
            SERVING.reset(token)

    def process_exception(self, request: HttpRequest, exception: Exception) -> HttpResponse | None:
        """The answer for an exception a view raised; None for those Django
        answers itself, whose page ``__call__`` then answers in palvin's
        form."""
        if isinstance(exception, _DJANGO_ANSWERS):
            return None
        return self._answer(request, _result_of(exception))

    def _finish(self, request: HttpRequest, response: object) -> HttpResponse:
        """The response on its way out: a view's result made an answer,
        Django's own failure page answered in palvin's form, and every
        answer saying which request it was (a service's own id stays)."""
        if isinstance(response, (ServiceResult, Job)):
            try:
                if isinstance(response, Job):
                    answer = self._poll(request, cast("Job[object]", response))
                else:
                    answer = self._answer(request, cast("ServiceResult[object]", response))
            except Exception as exc:  # a payload JSON cannot carry
                answer = self._answer(request, _result_of(exc))
        else:
            answer = cast(HttpResponse, response)
            if _is_framework_failure(answer):
                answer = self._answer(request, framework_result(answer.status_code), answer)
        rid = request_id(request)
        if rid is not None and REQUEST_ID_HEADER not in answer:
            answer[REQUEST_ID_HEADER] = rid
        return answer

    def _answer(
        self, request: HttpRequest, result: ServiceResult[object], page: HttpResponse | None = None
    ) -> HttpResponse:
        """palvin's answer for ``result``; for a Django ``page``, with its
        status, headers and cookies."""
        failed = not result.is_success
        options = self.options
        language, problem = negotiate(_header(request, "Accept-Language"), _header(request, "Accept"), failed=failed)
        answering: dict[str, Any] = {
            "language": language, "expose_internal_errors": options.expose_internal_errors, "problem": problem,
            "problem_type_base": options.problem_type_base, "status": None if page is None else page.status_code,
        }
        try:
            reply = reply_for(result, **answering)
            status, response = reply.status, _response(reply)
        except RENDER_ERRORS as error:
            result, status, body, delay, problem = sendable_parts(result, error, _render, **answering)
            failed = not result.is_success
            media_type = PROBLEM_MEDIA_TYPE if problem else JSON_MEDIA_TYPE
            response = _sent(status, body, answer_headers(failed, delay), media_type)
        if page is not None:
            _keep(response, page)
        if not failed:
            return response
        failure = AnsweredFailure(result, status, str(request.method), request.path, request_id(request), options)
        failure_answered(failure)
        if options.on_failure is not None:
            response.failure = (request, failure)
        return response

    def _poll(self, request: HttpRequest, job: Job[object]) -> HttpResponse:
        """The answer to a poll of ``job``: never a problem, whatever the
        Accept, and never a failure, whatever the job's state."""
        language, _ = negotiate(_header(request, "Accept-Language"), None, failed=False)
        reply = job_reply(job, language=language, expose_internal_errors=self.options.expose_internal_errors)
        response = _response(reply)
        job_answered(job, reply.status, str(request.method), request.path, request_id(request))
        return response


def _response(reply: Reply) -> _Answer:
    """``reply`` as Django's response, its body rendered as palvin renders."""
    return _sent(reply.status, _rendered(reply.body), reply.headers, reply.media_type)


def _rendered(body: Mapping[str, Any]) -> bytes:
    """A body as palvin renders it."""
    rendered: bytes = _ENCODER.encode(body).encode("utf-8")
    return rendered


def _render(result: ServiceResult[object], body: Mapping[str, Any]) -> bytes:
    """``_rendered`` as ``sendable_parts`` calls it, for the result it answers."""
    return _rendered(body)


def _sent(status: int, body: bytes, headers: Mapping[str, str], media_type: str) -> _Answer:
    """Django's response for a rendered ``body`` and palvin's ``headers``."""
    response = _Answer(body, status=status, content_type=media_type)
    response["Content-Length"] = str(len(body))
    for name, value in headers.items():
        response[name] = value
    return response


class _Answer(HttpResponse):  # type: ignore[misc]  # pyright: ignore[reportUntypedBaseClass]
    """An answer palvin made: the middleware leaves it as it is on the way
    out, and the failure hook runs when the server closes it."""

    failure: tuple[HttpRequest, AnsweredFailure] | None = None

    def close(self) -> None:
        failure, self.failure = self.failure, None  # the result's exception is let go once closed
        try:
            if failure is not None:
                _run_hook(*failure)
        finally:
            super().close()


def _run_hook(request: HttpRequest, failure: AnsweredFailure) -> None:
    hook = failure.options.on_failure
    # The request is over, but the hook still serves it (palvin.request_id()).
    with serving(failure.request_id, _header(request, "Accept-Language")):
        try:
            outcome = None if hook is None else hook(request=request, result=failure.result, status=failure.status)
            if inspect.isawaitable(outcome):
                # close() runs in a thread of its own (Django's ASGI handler
                # and test clients call it through sync_to_async), or under
                # WSGI in the server's: either way, no event loop of this thread.
                async_to_sync(_wait)(outcome)
        except Exception:
            hook_failed(hook, failure)


async def _wait(outcome: Awaitable[None]) -> None:
    await outcome


def _header(request: HttpRequest, name: str) -> str | None:
    """The request's header ``name``, repeated lines joined by commas."""
    return cast("Mapping[str, str]", request.headers).get(name)


def _serve(request: HttpRequest) -> Token[tuple[str | None, str | None] | None]:
    """Gives ``request`` its id, and sets what is being served for whatever
    runs inside it (a thread Django hands a view to copies it)."""
    # Django joins a header's repeated lines with commas: one value.
    given = _header(request, REQUEST_ID_HEADER)
    usable = None if given is None else usable_request_id(given)
    rid = new_request_id() if usable is None else usable
    setattr(request, REQUEST_ID_ATTRIBUTE, rid)
    return SERVING.set((rid, _header(request, "Accept-Language")))


def _result_of(exc: Exception) -> ServiceResult[object]:
    """A ``PalvinError`` as its result, any other exception as UNKNOWN_ERROR
    carrying it, even one whose ``str()`` fails."""
    if not isinstance(exc, PalvinError) and exception_text(exc) is None:
        # from_exception would take its message from str() and fail too.
        return ServiceResult.fail(ErrorCode.UNKNOWN_ERROR, exception=exc)
    return ServiceResult.from_exception(exc)


def _is_framework_failure(response: HttpResponse) -> bool:
    """Whether ``response`` is a failure page to answer in palvin's form: a
    failure status, a body held whole, and not JSON (a view's own answer)."""
    if not 400 <= response.status_code <= 599 or isinstance(response, _Answer) or response.streaming:
        return False
    media = _headers(response).get("Content-Type", "").split(";", 1)[0].strip().lower()
    return media != "application/json" and not media.endswith("+json")


def _keep(response: HttpResponse, page: HttpResponse) -> None:
    """The headers and cookies of ``page`` on ``response``: its ``Vary``
    joined with palvin's, any other header but those of the body replacing
    palvin's (Retry-After, X-Request-ID) or added."""
    for name, value in _headers(page).items():
        lower = name.lower()
        if lower == "vary":
            response[name] = joined_vary(_headers(response)["Vary"], value)
        elif lower not in _BODY_HEADERS:
            response[name] = value
    response.cookies = page.cookies


def _headers(response: HttpResponse) -> Mapping[str, str]:
    """A response's headers (Django's case-insensitive mapping)."""
    return cast("Mapping[str, str]", response.headers)


def _options() -> Options:
    """The ``PALVIN`` setting as the app's options, checked: a wrong one
    fails as Django makes the middleware, not when the first failure comes."""
    given: object = getattr(settings, SETTING, None)
    if given is None:
        return Options()
    if not isinstance(given, Mapping):
        raise ImproperlyConfigured(f"{SETTING} must be a dict, not {type(given).__name__}")
    options = dict(cast(Mapping[str, object], given))
    for name in ("expose_internal_errors", "log_user_data"):
        if not isinstance(options.get(name, False), bool):
            raise ImproperlyConfigured(f"{SETTING}[{name!r}] must be True or False, not {options[name]!r}")
    hook = options.get("on_failure")
    if isinstance(hook, str):  # a dotted path, as Django's settings name code
        try:
            options["on_failure"] = hook = import_string(hook)
        except ImportError as exc:
            raise ImproperlyConfigured(f"{SETTING}['on_failure']: {exc}") from exc
    if hook is not None and not callable(hook):
        raise ImproperlyConfigured(f"{SETTING}['on_failure'] must be callable or its dotted path, not {hook!r}")
    try:
        return Options(**options)  # type: ignore[arg-type]
    except (TypeError, ValueError) as exc:  # an option it has not, a problem_type_base that is no URI
        raise ImproperlyConfigured(f"{SETTING}: {exc}") from exc
