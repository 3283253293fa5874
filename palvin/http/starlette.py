"""palvin for Starlette: a response for results, and exception handlers.

::

    app = Starlette(routes=[Route("/images", generate, methods=["POST"])])
    install(app)  # a PalvinError answers with its code's status, anything else with a redacted 500

    async def generate(request: Request) -> Response:
        return ResultResponse(ServiceResult.success(data={"url": "..."}))

This module imports Starlette; ``palvin.http`` itself imports no framework.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Final

from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.datastructures import Headers
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from palvin.exceptions import PalvinError
from palvin.result import ServiceResult

from . import DEFAULT_LANGUAGE, log_failure, negotiate_language, reply_for

__all__ = ["EXPOSE_STATE", "AnswerExceptions", "ResultResponse", "handle_exception", "install"]

EXPOSE_STATE: Final[str] = "palvin_expose_internal_errors"
"""The attribute of ``app.state`` where ``install`` records whether the app
exposes internal errors."""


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
        log_failure(self.result, request=f"{scope.get('method', '')} {scope.get('path', '')}".strip())
        await super().__call__(scope, receive, send)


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


def install(app: Starlette, *, expose_internal_errors: bool = False) -> None:
    """Answer every exception of ``app`` with a result.

    ``expose_internal_errors=True``, for development only, sends the text of
    exceptions that are not a ``PalvinError`` instead of the default message.
    Call it while setting the app up, before it serves: a handler of the
    app's own for a more specific exception class still wins, and so does
    Starlette's for ``HTTPException``.
    """
    setattr(app.state, EXPOSE_STATE, expose_internal_errors)
    app.add_exception_handler(PalvinError, handle_exception)
    app.add_middleware(AnswerExceptions)
    # For what fails in middleware added later, outside AnswerExceptions.
    app.add_exception_handler(Exception, handle_exception)
