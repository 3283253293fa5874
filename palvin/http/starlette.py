"""palvin for Starlette: a response for results, and exception handlers.

::

    app = Starlette(routes=[Route("/images", generate, methods=["POST"])])
    install(app)  # a PalvinError answers with its code's status, anything else with a redacted 500

    async def generate(request: Request) -> Response:
        return ResultResponse(ServiceResult.success(data={"url": "..."}))

This module imports Starlette; ``palvin.http`` itself imports no framework.
"""

from __future__ import annotations

import inspect
import json
import traceback
from collections.abc import Awaitable, Callable, Iterable, Mapping
from typing import Any, Final, Protocol, Unpack, cast
from urllib.parse import quote

from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.middleware.errors import ServerErrorMiddleware
from starlette.requests import ClientDisconnect, Request
from starlette.responses import JSONResponse, PlainTextResponse, Response
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from palvin._context import SERVING
from palvin._facts import DEFAULT_LANGUAGE, loggable
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError
from palvin.jobs import Job
from palvin.result import ServiceResult

from ._boundary import (
    DEFAULT_OPTIONS,
    LOGGER,
    FAILURE_VARY,
    JSON_MEDIA_TYPE,
    PROBLEM_MEDIA_TYPE,
    RENDER_ERRORS,
    REQUEST_ID_HEADER,
    SUCCESS_VARY,
    AnsweredFailure,
    InstallOptions,
    Options,
    answer_parts,
    exception_text,
    failure_answered,
    failure_json,
    hook_failed,
    job_answered,
    job_reply,
    joined_vary,
    negotiate,
    new_request_id,
    sendable_parts,
    sent_delay,
    usable_request_id,
)
from ._framework import framework_result

__all__ = [
    "EXPOSE_STATE",
    "OPTIONS_STATE",
    "PROBLEM_TYPE_BASE_STATE",
    "REQUEST_ID_HEADER",
    "RESPONSE_CLASS_STATE",
    "REQUEST_ID_STATE",
    "AnswerExceptions",
    "FailureHook",
    "JobResponse",
    "ResultResponse",
    "handle_exception",
    "handle_http_exception",
    "install",
    "request_id",
]

OPTIONS_STATE: Final[str] = "palvin_options"
"""The attribute of ``app.state`` where ``install`` records the app's
``Options``, which every failure's answer reads as it is then: assign a new
record (``dataclasses.replace``) to change a setting while serving."""

EXPOSE_STATE: Final[str] = "palvin_expose_internal_errors"
"""The attribute of ``app.state`` where ``install`` also records whether the
app exposes internal errors, for whoever reads it (answers read
``OPTIONS_STATE``)."""

PROBLEM_TYPE_BASE_STATE: Final[str] = "palvin_problem_type_base"
"""The attribute of ``app.state`` where ``install`` also records the base URI
of its custom codes' problem types (answers read ``OPTIONS_STATE``)."""

RESPONSE_CLASS_STATE: Final[str] = "palvin_response_class"
"""The attribute of ``app.state`` where ``install`` records the
``ResultResponse`` class its handlers answer with (FastAPI's own renders
with Pydantic)."""

REQUEST_ID_STATE: Final[str] = "palvin_request_id"
"""The key of the request id in the ASGI scope's ``"state"`` dictionary
(``request.state.palvin_request_id`` in an endpoint)."""

# The id of the exception whose answer was sent (see AnswerExceptions); an
# id, since the exception itself in the scope would close a reference cycle
# through the traceback's frames, which hold the scope.
_ANSWERED_STATE: Final = "palvin_answered_exception"
_VARY: Final = b"vary"
_JSON_TYPE: Final = JSON_MEDIA_TYPE.encode("latin-1")
_SUCCESS_VARY: Final = SUCCESS_VARY.encode("latin-1")
_FAILURE_VARY: Final = FAILURE_VARY.encode("latin-1")
# JSONResponse's rendering, with the encoder made once rather than per answer.
_ENCODER: Final = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))
_BODY_HEADERS: Final = frozenset({b"content-length", b"content-type"})
# Those a service's own replace (Vary: joins), rather than add to.
_PALVIN_HEADERS: Final = frozenset({_VARY, b"retry-after", b"x-request-id"})


def request_id(scope: Scope) -> str | None:
    """The id ``AnswerExceptions`` gave the request of ``scope``, if any."""
    try:
        found: object = scope["state"][REQUEST_ID_STATE]
    except (KeyError, TypeError):  # no state, or none AnswerExceptions filled
        return None
    return found if isinstance(found, str) else None


class ResultResponse(JSONResponse):
    """The answer for a ``ServiceResult``: the status of its code, Retry-After
    when known, and its dictionary form as UTF-8 JSON.

    The body is rendered again as the response is sent, since only then are
    the request (its Accept-Language and Accept) and the app (whether it
    exposes internal errors) known; until then ``body`` holds the Chinese
    rendering with internal errors held back. Sending a failure also logs it
    (``palvin.http.log_failure``); a client that prefers
    ``application/problem+json`` gets the failure in that form.

    ``status`` replaces a failure's status (a framework's answer keeps its
    own). ``headers`` are added to the answer: palvin's ``Vary`` is joined
    with theirs, and theirs win otherwise. Once sent, the response lets go
    of the result's exception when that was raised: the frames of its
    traceback may hold the response.
    """

    media_type = JSON_MEDIA_TYPE

    def __init_subclass__(cls, *, renders_failures_as_palvin: bool = False, **kwargs: Any) -> None:
        """A subclass whose ``render`` renders a failure without data as
        this class does says so (``renders_failures_as_palvin=True``), so
        that the answers to such failures may be kept and sent again; any
        other subclass's ``render`` is called for every answer."""
        super().__init_subclass__(**kwargs)
        if renders_failures_as_palvin:
            _OWN_RENDERS.add(cls.render)

    frames_may_hold: bool = True
    """Whether the frames of the traceback of the result's exception may
    hold this response, so that it lets go of the exception once sent. An
    adapter that answers an exception where no frame of its traceback ever
    sees the response (FastAPI's route wrapper) sets it False."""
    # Rendered again as the response is sent; JSON renders to bytes.
    body: bytes

    def __init__(
        self,
        result: ServiceResult[object] | Job[object],
        *,
        success_status: int = 200,
        status: int | None = None,
        headers: Mapping[str, str] | None = None,
        background: BackgroundTask | None = None,
    ) -> None:
        if type(result) is not ServiceResult and isinstance(result, Job):
            # A poll of a job is answered as JobResponse answers it: this
            # response becomes one (the two keep the same attributes).
            self.__class__ = JobResponse  # type: ignore[assignment]  # pyright: ignore[reportAttributeAccessIssue]
            JobResponse.__init__(cast("JobResponse", self), result, headers=headers, background=background)
            return
        self._answer(result, success_status, status, headers, background)

    def _answer(
        self,
        result: ServiceResult[object],
        success_status: int,
        status: int | None,
        headers: Mapping[str, str] | None,
        background: BackgroundTask | None,
    ) -> None:
        """What ``__init__`` does, called with its arguments in place (a
        subclass's ``__init__`` calls it too: one call with keywords less
        per answer)."""
        self.result: ServiceResult[object] = result
        self.success_status: int = success_status
        self.failure_status: int | None = status
        self.background = background
        render = type(self).render
        answer = None
        if type(result) is ServiceResult and render in _OWN_RENDERS:
            # palvin's own record, read past its properties: they cost five
            # times as much, and return these attributes as they are once msg
            # and the exception pass the checks repeated here.
            code, msg, exc = result._code, result._msg, result._exception
            if (not result._is_success and type(code) is ErrorCode and result._data is None
                    and (exc is None or isinstance(exc, PalvinError)) and (msg is None or type(msg) is str)):
                # The few failures a service answers over and over: each
                # one's answer is the same every time, but for the delay its
                # exception carries now, so it is made once and kept.
                delay = sent_delay(exc)
                key = (code, msg, status, delay, render)
                answer = _PREPARED.get(key)
                if answer is None:
                    answer = self._prepare(result, success_status, status)
                    if self.result is result:  # not one answered in its place (sendable_parts)
                        if len(_PREPARED) >= PREPARED_KEPT:
                            _PREPARED.clear()  # a message may be anything: the memory stays bounded
                        _PREPARED[key] = answer
        if answer is None:
            answer = self._prepare(result, success_status, status)
        sent, self.body, raw = answer
        self.status_code: int = sent
        self.raw_headers: list[tuple[bytes, bytes]] = list(raw)
        if sent < 200 or sent in _BODYLESS:  # a success answered 204 or 304, say (inline: every answer asks)
            self.body = b""
            self.raw_headers = [(name, value) for name, value in self.raw_headers if name != b"content-length"]
        if headers:
            self.add_headers((name.lower().encode("latin-1"), value.encode("latin-1")) for name, value in headers.items())

    def _prepare(
        self, result: ServiceResult[object], success_status: int, status: int | None
    ) -> tuple[int, bytes, tuple[tuple[bytes, bytes], ...]]:
        """The status, body and headers of the answer in the default
        language: what Response.__init__ would make, with the headers known
        to be few and palvin's own."""
        # A msg its property refuses (one that is not a str) is refused here,
        # before any of it is sent: the body takes the stored one. The
        # exception goes through its property in answer_parts.
        _ = result.msg
        try:
            sent, content, delay, _ = answer_parts(result, success_status=success_status, status=status)
            body = self.render(content)
        except RENDER_ERRORS as error:
            result, sent, body, delay, _ = sendable_parts(
                result, error, self._render_as, success_status=success_status, status=status)
            self.result = result
        raw: tuple[tuple[bytes, bytes], ...] = (
            (b"content-length", str(len(body)).encode("latin-1")),
            (b"content-type", _JSON_TYPE),
            (_VARY, _SUCCESS_VARY if result.is_success else _FAILURE_VARY),
        )
        if delay is not None:
            raw += ((b"retry-after", str(delay).encode("latin-1")),)
        return sent, body, raw

    def render(self, content: Any) -> bytes:
        return failure_json(content) or _ENCODER.encode(content).encode("utf-8")

    def _render_as(self, result: ServiceResult[object], content: dict[str, Any]) -> bytes:
        """``render`` for the answer to ``result``, which may be one that
        ``sendable_parts`` answers in place of the response's own."""
        self.result = result
        return self.render(content)

    def add_headers(self, raw: Iterable[tuple[bytes, bytes]]) -> None:
        """Adds raw (lower-case name, value) header pairs, as ``headers``
        are added: ``Vary`` joined with palvin's, a header palvin set
        (Retry-After, X-Request-ID) replaced, any other added, so that
        several cookies stay several. The body's own (Content-Length,
        Content-Type) stay palvin's."""
        _add_raw_headers(self.raw_headers, raw)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        result = self.result
        if type(result) is ServiceResult:  # read as _answer reads it
            failed, exc = not result._is_success, result._exception
            if exc is not None and not isinstance(exc, PalvinError):
                exc = result.exception  # through the property's check
        else:
            failed, exc = not result.is_success, result.exception
        language, problem = negotiate(*_negotiating_headers(scope), failed=failed)
        # Only a failure's answer depends on what install recorded.
        options = _options(scope) if failed else DEFAULT_OPTIONS
        # Only the text of an exception palvin did not raise is held back.
        expose = exc is not None and not isinstance(exc, PalvinError) and options.expose_internal_errors
        if (language != "zh" or expose or problem) and _allows_body(self.status_code):
            try:
                _, body, _, _ = answer_parts(
                    result, language=language, expose_internal_errors=expose, success_status=self.success_status,
                    problem=problem, problem_type_base=options.problem_type_base, status=self.failure_status,
                )
                self.body = self.render(body)
            except RENDER_ERRORS as error:
                prepared = result
                result, self.status_code, self.body, delay, problem = sendable_parts(
                    prepared, error, self._render_as, language=language, expose_internal_errors=expose,
                    success_status=self.success_status, problem=problem,
                    problem_type_base=options.problem_type_base, status=self.failure_status,
                )
                self._replaced(prepared, result, delay)
                if result is not prepared:
                    exc = result.exception
                    if not failed:  # a success whose answer could not be sent: a failure now
                        failed, options = True, _options(scope)
            self._set(b"content-length", str(len(self.body)).encode("latin-1"))
            if problem:
                self._set(b"content-type", PROBLEM_MEDIA_TYPE.encode("latin-1"))
        if not failed:
            await super().__call__(scope, receive, send)
            return
        rid = request_id(scope)
        failure = AnsweredFailure(
            result, self.status_code, str(scope.get("method", "")), str(scope.get("path", "")), rid, options)
        failure_answered(failure)
        # The frames of a raised exception's traceback may hold this
        # response: holding the exception in turn would make a reference
        # cycle. One never raised has no frames.
        raised = exc is not None and self.frames_may_hold and exc.__traceback__ is not None
        try:
            if scope["type"] == "http":  # Response.__call__'s messages, without its coroutine
                await send({"type": "http.response.start", "status": self.status_code, "headers": self.raw_headers})
                await send({"type": "http.response.body", "body": self.body})
                if self.background is not None:
                    await self.background()
            else:
                await super().__call__(scope, receive, send)
        finally:
            if raised:
                scope_state = scope.get("state")
                if isinstance(scope_state, dict):
                    scope_state[_ANSWERED_STATE] = id(exc)
                self.result = ServiceResult(False, result.code, result.msg, result.data)
        # Once the answer is sent: a slow hook never delays it. The hook gets
        # the result with its exception; this frame lets go of it on return.
        if options.on_failure is not None:
            await _run_hook(options.on_failure, Request(scope, receive), failure)

    def _set(self, name: bytes, value: bytes) -> None:
        self.raw_headers[:] = [(key, value if key == name else old) for key, old in self.raw_headers]

    def _replaced(self, prepared: ServiceResult[object], result: ServiceResult[object], delay: int | None) -> None:
        """The headers of an answer ``sendable_parts`` made for ``result`` in
        place of the ``prepared`` one: a failure's ``Vary``, and its own
        Retry-After."""
        self.result = result
        if result is prepared:  # the same answer, its messages made sendable
            return
        raw = [(key, value) for key, value in self.raw_headers if key != b"retry-after"]
        if delay is not None:
            raw.append((b"retry-after", str(delay).encode("latin-1")))
        if not result.is_success:
            raw = [(key, joined_vary(value.decode("latin-1"), FAILURE_VARY).encode("latin-1") if key == _VARY else value)
                   for key, value in raw]
        self.raw_headers[:] = raw


PREPARED_KEPT: Final = 512
"""How many failures' answers ``ResultResponse`` keeps at most."""
_PREPARED: Final[dict[tuple[object, ...], tuple[int, bytes, tuple[tuple[bytes, bytes], ...]]]] = {}
# The renderings known to render a failure without data as failure_json
# does (the FastAPI adapter adds its own): a subclass's render of its own
# is called for every answer.
_OWN_RENDERS: Final[set[Callable[..., bytes]]] = {ResultResponse.render}


class JobResponse(JSONResponse):
    """The answer to a poll of a ``Job``: 200 once it is done, whether it
    succeeded, failed or was cancelled, without Retry-After (the failure is
    the job's, not the poll's); 202 while it is not, with Retry-After from
    its ``poll_after`` (whole seconds, rounded up) when it has one.

    Always palvin's JSON, whatever the request's Accept: a job's body is not
    a problem. As for ``ResultResponse``, the result's default message is
    sent in the request's language, and an internal exception's text is held
    back unless the app exposes internal errors. A poll is logged at DEBUG
    and is no failure to count or to mark a span with: a failed job was the
    worker's to log, when it failed. ``headers`` are added (a ``Vary`` of
    the service's joins palvin's).
    """

    media_type = JSON_MEDIA_TYPE
    body: bytes

    def __init__(
        self, job: Job[object], *, headers: Mapping[str, str] | None = None, background: BackgroundTask | None = None
    ) -> None:
        self.job: Job[object] = job
        reply = job_reply(job)
        super().__init__(reply.body, reply.status, dict(reply.headers), background=background)
        if headers:
            self.add_headers((name.lower().encode("latin-1"), value.encode("latin-1")) for name, value in headers.items())

    def render(self, content: Any) -> bytes:
        return _ENCODER.encode(content).encode("utf-8")

    def add_headers(self, raw: Iterable[tuple[bytes, bytes]]) -> None:
        """Adds raw (lower-case name, value) header pairs as ``headers`` are
        added, as ``ResultResponse.add_headers`` does."""
        _add_raw_headers(self.raw_headers, raw)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        job = self.job
        language, _ = negotiate(*_negotiating_headers(scope), failed=False)  # never a problem
        exc = None if job.result is None else job.result.exception
        expose = exc is not None and not isinstance(exc, PalvinError) and _options(scope).expose_internal_errors
        if language != DEFAULT_LANGUAGE or expose:
            self.body = self.render(job.to_dict(language=language, expose_internal_errors=expose))
            self.raw_headers[:] = [(key, str(len(self.body)).encode("latin-1") if key == b"content-length" else old)
                                   for key, old in self.raw_headers]
        job_answered(job, self.status_code, str(scope.get("method", "")), str(scope.get("path", "")), request_id(scope))
        await super().__call__(scope, receive, send)


def _add_raw_headers(own: list[tuple[bytes, bytes]], raw: Iterable[tuple[bytes, bytes]]) -> None:
    """``ResultResponse.add_headers`` and ``JobResponse``'s: ``raw`` added to
    the response's ``own``."""
    for name, value in raw:
        if name in _BODY_HEADERS:
            continue
        if name in _PALVIN_HEADERS:
            for index, (key, old) in enumerate(own):
                if key == name:
                    own[index] = (name, joined_vary(old.decode("latin-1"), value.decode("latin-1")).encode("latin-1") if name == _VARY else value)
                    break
            else:
                own.append((name, value))
        else:
            own.append((name, value))


async def _run_hook(hook: Callable[..., object], request: Request, failure: AnsweredFailure) -> None:
    try:
        if inspect.iscoroutinefunction(hook) or inspect.iscoroutinefunction(getattr(hook, "__call__", None)):
            outcome = hook(request=request, result=failure.result, status=failure.status)
        else:
            outcome = await run_in_threadpool(hook, request=request, result=failure.result, status=failure.status)
        if inspect.isawaitable(outcome):
            await outcome
    except Exception:
        hook_failed(hook, failure)


def _options(scope: Scope) -> Options:
    """The options ``install`` recorded for the app of ``scope``, as they
    are now; the defaults where it recorded none."""
    options = getattr(getattr(scope.get("app"), "state", None), OPTIONS_STATE, None)
    return options if isinstance(options, Options) else DEFAULT_OPTIONS


# The statuses of 200 and above whose answers HTTP gives no body.
_BODYLESS: Final = frozenset({204, 304})


def _allows_body(status: int) -> bool:
    """Whether HTTP lets an answer with ``status`` carry a body."""
    return status >= 200 and status not in _BODYLESS


_NEGOTIATING: Final = frozenset({b"accept-language", b"accept"})


def _negotiating_headers(scope: Scope) -> tuple[str | None, str | None]:
    """The request's Accept-Language and Accept, repeated lines joined as
    one list; None for one it lacks."""
    languages: list[bytes] | None = None  # made only for a request that has one: most have neither
    media: list[bytes] | None = None
    for name, value in scope.get("headers", ()):
        if name not in _NEGOTIATING:  # one look-up for most lines, not two comparisons
            continue
        if name == b"accept-language":
            languages = [*(languages or ()), value]
        else:
            media = [*(media or ()), value]
    return (
        None if languages is None else b", ".join(languages).decode("latin-1"),
        None if media is None else b", ".join(media).decode("latin-1"),
    )


async def handle_exception(request: Request, exc: Exception) -> Response:
    """The exception handler ``install`` sets: a ``PalvinError`` answers as
    its result, any other exception as UNKNOWN_ERROR with its default
    message (and is logged with its traceback), even one whose ``str()``
    fails. A client that went away before its request was read is no
    failure of the service's: one DEBUG line, and an empty answer nobody
    reads."""
    if isinstance(exc, ClientDisconnect):
        LOGGER.debug("%s %s: the client disconnected before its request was read",
                     loggable(str(request.scope.get("method", ""))), quote(str(request.scope.get("path", ""))),
                     extra={"palvin_request_id": request_id(request.scope)})
        return Response(status_code=400)
    if not isinstance(exc, PalvinError) and exception_text(exc) is None:
        # from_exception would take its message from str() and fail too.
        return _response_class(request)(ServiceResult.fail(ErrorCode.UNKNOWN_ERROR, exception=exc))
    return _response_class(request)(ServiceResult.from_exception(exc))


async def handle_http_exception(request: Request, exc: Exception) -> Response:
    """The handler ``install`` sets for ``HTTPException``: the framework's
    own failures (an unknown route, a wrong method) and those an endpoint
    raises as ``HTTPException`` answer in palvin's form with their status
    and headers (``framework_result``). What is not a failure (a 304, a
    redirect) is answered as Starlette would, without a body where HTTP
    has none."""
    assert isinstance(exc, HTTPException)
    status = exc.status_code
    if status < 400 or status > 599 or request.scope.get("type") != "http":
        if status in (204, 304) or status < 200:
            return Response(status_code=status, headers=exc.headers)
        return PlainTextResponse(exc.detail, status_code=status, headers=exc.headers)
    return _response_class(request)(framework_result(status, exc.detail), status=status, headers=exc.headers)


def _response_class(request: Request) -> type[ResultResponse]:
    """The class the app's handlers answer with: FastAPI's renders with
    Pydantic."""
    found = getattr(getattr(request.scope.get("app"), "state", None), RESPONSE_CLASS_STATE, None)
    return found if isinstance(found, type) and issubclass(found, ResultResponse) else ResultResponse


class AnswerExceptions(ServerErrorMiddleware):
    """ASGI middleware at the top of the app (``install`` puts it there): it
    gives each HTTP request its id, and answers an exception that every
    middleware of the app let through.

    The id is the request's own ``X-Request-ID`` when that is short (at most
    128 characters) and visible ASCII, else a new one; it goes into the
    scope's state (``REQUEST_ID_STATE``), onto each failure's log line and
    answer. Starlette's outermost layer, its ``ServerErrorMiddleware``,
    answers an exception, then re-raises it, so that the server would log
    it a second time and drop the client's connection. Here, an exception
    is answered and ends, unless the answer had already begun (it goes on
    then, as there is nothing left to answer with); one whose answer palvin
    has sent ends too.

    It takes the place of that ``ServerErrorMiddleware``, whose
    ``handler`` and ``debug`` it keeps for whoever reads them: one layer
    less, and one wrapper less around every message the app sends. Where
    tracing instrumentation put layers of its own just inside it, or
    rebuilds the stack around it, it goes just inside those layers instead,
    and Starlette's stays on top.
    """

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        state: dict[str, object] | None = scope.get("state")
        if state is None:
            state = scope["state"] = {}
        rid: str | None = None
        languages: list[bytes] | None = None  # made only for a request that has one
        for name, value in scope.get("headers", ()):
            if name == b"x-request-id":
                if rid is None:
                    rid = usable_request_id(value)
            elif name == b"accept-language":
                languages = [*(languages or ()), value]
        if rid is None:
            rid = new_request_id()
        state[REQUEST_ID_STATE] = rid
        # Every answer says which request it was, a success too: a 202 that
        # starts a job names the id its logs will carry.
        sent_id = (b"x-request-id", rid.encode("latin-1"))
        started = False

        # Not a coroutine function of its own: the server's send is awaited
        # as it is, one coroutine less for every message of every request.
        def sending(message: Message) -> Awaitable[None]:
            nonlocal started
            if not started and message["type"] == "http.response.start":
                started = True
                headers = message.get("headers", ())
                for name, _ in headers:
                    if name == b"x-request-id":  # the service's own stays
                        break
                else:
                    message["headers"] = [*headers, sent_id]
            return send(message)

        # What runs inside, a thread the request hands work to included,
        # reads it (palvin.request_id(), outgoing_headers, ContextFilter).
        token = SERVING.set((rid, None if languages is None else b", ".join(languages).decode("latin-1")))
        try:
            await self.app(scope, receive, sending)
        except Exception as exc:
            if state.get(_ANSWERED_STATE) != id(exc):
                if started:  # too late for an answer of its own
                    raise
                response = await handle_exception(Request(scope, receive), exc)
                await response(scope, receive, sending)
            # Answered, logged, and going no further: the finished frames of
            # its traceback can let go of what they hold, which may be the
            # exception itself (through a thread's future, say): a cycle.
            traceback.clear_frames(exc.__traceback__)
            exc.__traceback__ = None
        finally:
            SERVING.reset(token)


class FailureHook(Protocol):
    """What ``install(app, on_failure=...)`` calls once per failure answered:
    a plain function (run in the thread pool, as Starlette runs plain
    endpoints) or an async one, given the request, the result, and the
    status sent."""

    def __call__(
        self, *, request: Request, result: ServiceResult[object], status: int
    ) -> Awaitable[None] | None: ...


def install(app: Starlette, **options: Unpack[InstallOptions[FailureHook]]) -> None:
    """Answer every exception of ``app`` with a result.

    The keywords are ``palvin.http.Options``' fields:
    ``expose_internal_errors=True``, for development only, sends the text of
    exceptions that are not a ``PalvinError`` instead of the default message.
    ``problem_type_base``, an absolute URI, is where the problem types of
    the service's custom codes live (the code's string follows it).
    ``on_failure`` is called once per failure answered, after the answer is
    sent; if it raises, that is logged and the answer stays as it was.
    ``log_user_data=True`` lets the log lines of failures carry a
    ``PalvinError``'s ``extra_data`` and keyword context, which often hold
    prompts, user ids or e-mail addresses and are left out by default.
    Starlette's own answers (an unknown route, a wrong method, an
    ``HTTPException``) come in palvin's form too. Call it while setting the
    app up, before it serves: a handler of the app's own for a more specific
    exception class, or for ``HTTPException``, still wins.
    """
    record = Options(**options)
    setattr(app.state, OPTIONS_STATE, record)
    setattr(app.state, EXPOSE_STATE, record.expose_internal_errors)
    setattr(app.state, PROBLEM_TYPE_BASE_STATE, record.problem_type_base)
    if not hasattr(app.state, RESPONSE_CLASS_STATE):
        setattr(app.state, RESPONSE_CLASS_STATE, ResultResponse)
    app.add_exception_handler(PalvinError, handle_exception)
    if HTTPException not in app.exception_handlers:
        app.add_exception_handler(HTTPException, handle_http_exception)
    # For what no inner handler takes: Starlette gives it to its outermost
    # middleware, ServerErrorMiddleware. AnswerExceptions answers first, in
    # its place or just inside it; where it stays (under instrumentation),
    # a fault of AnswerExceptions' own answer still gets palvin's.
    app.add_exception_handler(Exception, handle_exception)
    _wrap_middleware_stack(app)


def _wrap_middleware_stack(app: Starlette) -> None:
    """Puts AnswerExceptions into the stack the app builds when it first
    serves (``_answer_inside``), so that every middleware, one added later
    too, is inside it."""
    build: Callable[[], ASGIApp] = app.build_middleware_stack
    if getattr(build, "_palvin_wrapped", False):
        return

    def build_wrapped() -> ASGIApp:
        # Whoever wrapped the app's build after install (tracing
        # instrumentation does) gets this stack to rebuild around the
        # ServerErrorMiddleware it expects on top: that one stays.
        return _answer_inside(build(), on_top=app.build_middleware_stack is build_wrapped)

    build_wrapped._palvin_wrapped = True  # type: ignore[attr-defined]
    app.build_middleware_stack = build_wrapped  # type: ignore[method-assign]
    app.middleware_stack = None


def _answer_inside(stack: ASGIApp, *, on_top: bool) -> ASGIApp:
    """``stack`` with AnswerExceptions at its top: in place of the
    ServerErrorMiddleware Starlette puts there when that is the stack's only
    one, or around it all when it has none.

    Otherwise it goes just inside the innermost ServerErrorMiddleware
    (instrumentation puts one of its own around its layers and the app's),
    which stays. So it does too when the stack is not the app's as built
    (``on_top`` false): whoever wrapped the build after install, such as
    OpenTelemetry's instrumentation for FastAPI, rebuilds the stack around
    the ServerErrorMiddleware it expects on top, and leaves an app
    uninstrumented when it finds anything else there. When the app was
    instrumented first, the layers the instrumentation put just inside
    ServerErrorMiddleware stay outside too: one of them records every
    exception passing through on the span, which palvin does itself for
    the failures it answers.
    """
    innermost: object = None
    layer: object = stack
    while layer is not None:
        if isinstance(layer, ServerErrorMiddleware):
            innermost = layer
        layer = getattr(layer, "app", None)
    if innermost is None:
        return AnswerExceptions(stack)
    # The one detail of another package read here that no public name
    # gives: the instrumentation's layer just inside that middleware is a
    # class local to one of its functions, known only by its module. A test
    # fails loudly if a release changes that shape.
    while type(inner := getattr(innermost, "app")).__module__.startswith("opentelemetry.") and hasattr(inner, "app"):
        innermost = inner
    if innermost is stack and on_top and isinstance(stack, ServerErrorMiddleware):  # Starlette's, alone
        return AnswerExceptions(stack.app, stack.handler, stack.debug)
    setattr(innermost, "app", AnswerExceptions(getattr(innermost, "app")))
    return stack
