"""palvin for FastAPI: endpoints that return a ``ServiceResult``, described
in the OpenAPI document, and the exception handlers of the Starlette adapter.

::

    app = FastAPI()
    install(app)  # before the routes: they are made as ResultRoute

    @app.post("/images")
    async def generate(prompt: Prompt) -> ServiceResult[Image]:
        return ServiceResult.success(data=Image(url="..."))

This module imports FastAPI and Pydantic; ``palvin.http`` itself imports no
framework.
"""

from __future__ import annotations

import functools
import inspect
import typing
from collections.abc import Callable, Mapping
from http import HTTPStatus
from typing import Any, cast

from fastapi import FastAPI
from fastapi.datastructures import DefaultPlaceholder
from fastapi.routing import APIRoute
from pydantic import BaseModel, Field, TypeAdapter
from starlette.background import BackgroundTask

from palvin.codes import ErrorCode
from palvin.result import ServiceResult

from . import CUSTOM_CODE_STATUS, RESPONSE_STATUSES
from . import starlette as _starlette

__all__ = ["FailureBody", "ResultBody", "ResultResponse", "ResultRoute", "failure_responses", "install"]


class ResultBody[T](BaseModel):
    """The dictionary form of a ``ServiceResult`` whose payload is a ``T``."""

    is_success: bool = Field(description="true for a success, false for a failure")
    code: int | str = Field(description="0 for a success; else the error code: a number, or a custom code's name")
    msg: str | None = Field(description="the message for the user, in the language the request asked for")
    data: T | None = Field(description="the payload; null for a failure")


class FailureBody(ResultBody[None]):
    """The dictionary form of a failed ``ServiceResult``: it has no payload."""


_ANY_BODY: TypeAdapter[ResultBody[Any]] = TypeAdapter(ResultBody[Any])
_NOT_GIVEN = DefaultPlaceholder(None)


class ResultResponse(_starlette.ResultResponse):
    """The Starlette adapter's ``ResultResponse``, its body serialised by
    Pydantic as ``body_type`` (by default ``ResultBody[Any]``), so a payload
    may be a model, and a declared payload type filters what is sent, as a
    FastAPI response model does."""

    def __init__(
        self,
        result: ServiceResult[object],
        *,
        body_type: TypeAdapter[Any] | None = None,
        success_status: int = 200,
        headers: Mapping[str, str] | None = None,
        background: BackgroundTask | None = None,
    ) -> None:
        self.body_type: TypeAdapter[Any] = _ANY_BODY if body_type is None else body_type
        super().__init__(result, success_status=success_status, headers=headers, background=background)

    def render(self, content: Any) -> bytes:
        return self.body_type.dump_json(self.body_type.validate_python(content), by_alias=True)


def failure_responses() -> dict[int | str, dict[str, Any]]:
    """The OpenAPI ``responses`` of a failure: every status the built-in
    codes answer with, naming the codes, with ``FailureBody`` as body."""
    names: dict[int, list[str]] = {}
    for code, row in RESPONSE_STATUSES.items():
        if code is not ErrorCode.SUCCESS:
            names.setdefault(int(row.status), []).append(f"{code.name} ({code.value})")
    names[int(CUSTOM_CODE_STATUS)].append("a custom code without a status of its own")
    return {
        status: {"model": FailureBody, "description": f"{HTTPStatus(status).phrase}: {', '.join(codes)}"}
        for status, codes in sorted(names.items())
    }


class ResultRoute(APIRoute):
    """A route whose endpoint may return a ``ServiceResult``.

    It is answered as a ``ResultResponse`` (the route's ``status_code`` for
    a success). An endpoint annotated ``-> ServiceResult[T]`` is documented
    with ``ResultBody[T]`` for its success and ``failure_responses()`` for
    its failures, and its payload is sent as a ``T``. Use it for a whole app
    (``install``) or router (``APIRouter(route_class=ResultRoute)``).
    """

    def __init__(self, path: str, endpoint: Callable[..., Any], **kwargs: Any) -> None:
        payload = _payload_type(endpoint)
        if payload is not None:
            # A response model the route names itself (None included) stays.
            if isinstance(kwargs.get("response_model", _NOT_GIVEN), DefaultPlaceholder):
                kwargs["response_model"] = _body_model(payload)
            kwargs["responses"] = {**failure_responses(), **(kwargs.get("responses") or {})}
        # Other callables (instances with __call__) are left as they are.
        if inspect.isroutine(inspect.unwrap(endpoint)):
            body_type = _body_type(kwargs.get("response_model"))
            endpoint = _answering_results(endpoint, body_type, kwargs.get("status_code") or 200)
        super().__init__(path, endpoint, **kwargs)


def install(
    app: FastAPI,
    *,
    expose_internal_errors: bool = False,
    on_failure: _starlette.FailureHook | None = None,
    log_user_data: bool = False,
) -> None:
    """The Starlette adapter's ``install`` (exception handlers, the
    ``on_failure`` hook, whether user data is logged), and ``ResultRoute``
    for every route the app declares from now on."""
    _starlette.install(
        app, expose_internal_errors=expose_internal_errors, on_failure=on_failure, log_user_data=log_user_data
    )
    app.router.route_class = ResultRoute


def _payload_type(endpoint: Callable[..., Any]) -> Any | None:
    """T for an endpoint annotated ``-> ServiceResult[T]`` (Any when bare),
    else None."""
    try:
        returns = typing.get_type_hints(endpoint).get("return")
    except Exception:  # an annotation that does not resolve: FastAPI reports it
        return None
    if returns is ServiceResult:
        return Any
    if typing.get_origin(returns) is ServiceResult:
        return typing.get_args(returns)[0]
    return None


def _body_model(payload: Any) -> type[ResultBody[Any]]:
    """``ResultBody[payload]``, for a payload type known only at run time."""
    generic: Any = ResultBody
    model: type[ResultBody[Any]] = generic[payload]
    return model


def _body_type(response_model: object) -> TypeAdapter[Any]:
    """How the route renders a result: as its response model when that is a
    ``ResultBody``, so that what is sent is what is documented."""
    if isinstance(response_model, type) and issubclass(response_model, ResultBody):
        # A ResultBody of some payload type, which issubclass() cannot tell;
        # that it is a model is all TypeAdapter needs.
        return TypeAdapter(cast(type[BaseModel], response_model))
    return _ANY_BODY


def _answering_results(
    endpoint: Callable[..., Any], body_type: TypeAdapter[Any], success_status: int
) -> Callable[..., Any]:
    """The endpoint, with a ``ServiceResult`` it returns made a response.

    The wrapper keeps the endpoint's signature for FastAPI, and is a
    coroutine function exactly when FastAPI would await the endpoint; what
    a generator function returns passes through, to be streamed."""

    def answer(outcome: object) -> object:
        if isinstance(outcome, ServiceResult):
            # Of some payload type, which isinstance() cannot tell.
            result = cast(ServiceResult[object], outcome)
            return ResultResponse(result, body_type=body_type, success_status=success_status)
        return outcome

    if inspect.iscoroutinefunction(endpoint) or inspect.iscoroutinefunction(inspect.unwrap(endpoint)):

        @functools.wraps(endpoint)
        async def answer_awaited(*args: Any, **kwargs: Any) -> object:
            outcome = endpoint(*args, **kwargs)
            return answer(await outcome if inspect.isawaitable(outcome) else outcome)

        return answer_awaited

    @functools.wraps(endpoint)
    def answer_returned(*args: Any, **kwargs: Any) -> object:
        return answer(endpoint(*args, **kwargs))

    return answer_returned
