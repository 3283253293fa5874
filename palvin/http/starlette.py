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
from collections.abc import Awaitable, Mapping
from typing import Final, Protocol, cast

from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.concurrency import run_in_threadpool
from starlette.datastructures import Headers
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from palvin.exceptions import PalvinError
from palvin.result import ServiceResult

from . import DEFAULT_LANGUAGE, LOGGER, log_failure, negotiate_language, reply_for
from ._reply import failure_fields

__all__ = ["EXPOSE_STATE", "AnswerExceptions", "FailureHook", "ResultResponse", "handle_exception", "install"]

EXPOSE_STATE: Final[str] = "palvin_expose_internal_errors"
"""The attribute of ``app.state`` where ``install`` records whether the app
exposes internal errors."""

# Where install records the rest of what it is given, beside EXPOSE_STATE.
_ON_FAILURE: Final = "palvin_on_failure"
_LOG_USER_DATA: Final = "palvin_log_user_data"
# The key of the request id in the scope's state.
_REQUEST_ID: Final = "palvin_request_id"


class ResultResponse(JSONResponse):
    """The answer for a ``ServiceResult``: the status of its code, Retry-After
    when known, and its dictionary form as UTF-8 JSON.

    The body is rendered again as the response is sent, since only then are
    the request (its Accept-Language) and the app (whether it exposes
    internal errors) known; until then ``body`` holds the Chinese rendering
    with internal errors held back. Sending also logs the failure
    (``palvin.http.log_failure``).
    """

    media_type = "application/json; charset=utf-8"
    # Rendered again as the response is sent; JSON renders to bytes.
    body: bytes

    def __init__(
        self,
        result: ServiceResult[object],
        *,
        success_status: int = 200,
        headers: Mapping[str, str] | None = None,
        background: BackgroundTask | None = None,
    ) -> None:
        self.result: ServiceResult[object] = result
        self.success_status: int = success_status
        reply = reply_for(result, success_status=success_status)
        super().__init__(reply.body, reply.status, {**reply.headers, **(headers or {})}, background=background)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        headers = Headers(scope=scope)
        language = negotiate_language(", ".join(headers.getlist("accept-language")) or None)
        expose = getattr(getattr(scope.get("app"), "state", None), EXPOSE_STATE, False) is True
        if language != DEFAULT_LANGUAGE or expose:
            reply = reply_for(
                self.result, language=language, expose_internal_errors=expose, success_status=self.success_status
            )
            self.body = self.render(reply.body)
            self.headers["content-length"] = str(len(self.body))
        if self.result.is_success:
            await super().__call__(scope, receive, send)
            return
        state = getattr(scope.get("app"), "state", None)
        request_id = _request_id(scope)
        log_failure(
            self.result, request=f"{scope.get('method', '')} {scope.get('path', '')}".strip(),
            status=self.status_code, request_id=request_id,
            log_user_data=getattr(state, _LOG_USER_DATA, False) is True,
        )
        await super().__call__(scope, receive, send)
        # Once the answer is sent: a slow hook never delays it.
        hook = getattr(state, _ON_FAILURE, None)
        if hook is not None:
            await _run_hook(hook, Request(scope, receive), self.result, self.status_code, request_id)


def _request_id(scope: Scope) -> str | None:
    state: object = scope.get("state")
    if not isinstance(state, dict):
        return None
    request_id = cast(dict[str, object], state).get(_REQUEST_ID)
    return request_id if isinstance(request_id, str) else None


async def _run_hook(
    hook: FailureHook, request: Request, result: ServiceResult[object], status: int, request_id: str | None
) -> None:
    try:
        if inspect.iscoroutinefunction(hook) or inspect.iscoroutinefunction(getattr(hook, "__call__", None)):
            outcome = hook(request=request, result=result, status=status)
        else:
            outcome = await run_in_threadpool(hook, request=request, result=result, status=status)
        if inspect.isawaitable(outcome):
            await outcome
    except Exception:
        # The answer is already sent; the hook's fault is the operator's.
        LOGGER.exception("on_failure hook %s failed", _name(hook), extra=failure_fields(result, status, request_id))


def _name(hook: object) -> str:
    name = getattr(hook, "__qualname__", None)
    return name if isinstance(name, str) else type(hook).__qualname__


async def handle_exception(request: Request, exc: Exception) -> Response:
    """The exception handler ``install`` sets: a ``PalvinError`` answers as
    its result, any other exception as UNKNOWN_ERROR with its default
    message (and is logged with its traceback)."""
    return ResultResponse(ServiceResult.from_exception(exc))


class AnswerExceptions:
    """ASGI middleware that answers an exception no handler took, as
    ``handle_exception`` does.

    Starlette gives the handler for ``Exception`` to its outermost
    middleware, which re-raises after answering, so that the server logs
    the exception a second time and drops the client's connection. Inside
    the app, this middleware answers and is done.
    """

    def __init__(self, app: ASGIApp) -> None:
        self.app: ASGIApp = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        started = False

        async def sending(message: Message) -> None:
            nonlocal started
            started = started or message["type"] == "http.response.start"
            await send(message)

        try:
            await self.app(scope, receive, sending)
        except Exception as exc:
            if started:  # too late for an answer of its own
                raise
            response = await handle_exception(Request(scope, receive), exc)
            await response(scope, receive, send)


class FailureHook(Protocol):
    """What ``install(app, on_failure=...)`` calls once per failure answered:
    a plain function (run in the thread pool, as Starlette runs plain
    endpoints) or an async one, given the request, the result, and the
    status sent."""

    def __call__(
        self, *, request: Request, result: ServiceResult[object], status: int
    ) -> Awaitable[None] | None: ...


def install(
    app: Starlette,
    *,
    expose_internal_errors: bool = False,
    on_failure: FailureHook | None = None,
    log_user_data: bool = False,
) -> None:
    """Answer every exception of ``app`` with a result.

    ``expose_internal_errors=True``, for development only, sends the text of
    exceptions that are not a ``PalvinError`` instead of the default message.
    ``on_failure`` is called once per failure answered, after the answer is
    sent; if it raises, that is logged and the answer stays as it was.
    ``log_user_data=True`` lets the log lines of failures carry a
    ``PalvinError``'s ``extra_data`` and keyword context, which often hold
    prompts, user ids or e-mail addresses and are left out by default.
    Call it while setting the app up, before it serves: a handler of the
    app's own for a more specific exception class still wins, and so does
    Starlette's for ``HTTPException``.
    """
    setattr(app.state, EXPOSE_STATE, expose_internal_errors)
    setattr(app.state, _ON_FAILURE, on_failure)
    setattr(app.state, _LOG_USER_DATA, log_user_data)
    app.add_exception_handler(PalvinError, handle_exception)
    app.add_middleware(AnswerExceptions)
    # For what fails in middleware added later, outside AnswerExceptions.
    app.add_exception_handler(Exception, handle_exception)
