"""palvin for FastAPI: endpoints that return a ``ServiceResult``, described
in the OpenAPI document, and the exception handlers of the Starlette adapter.

::

    app = FastAPI()
    install(app)  # before the routes: they are made as ResultRoute

    @app.post("/images")
    async def generate(prompt: Prompt) -> ServiceResult[Image]:
        return ServiceResult.success(data=Image(url="..."))

The framework's own answers (an unknown route, a wrong method, a request
that fails validation, an ``HTTPException``) come in palvin's form too, and
every failure as problem+json to a client that prefers it.

This module imports FastAPI and Pydantic; ``palvin.http`` itself imports no
framework.
"""

from __future__ import annotations

import annotationlib
import functools
import inspect
import typing
from collections.abc import Callable, Iterable, Mapping
from http import HTTPStatus
from typing import Annotated, Any, ClassVar, Final, Literal, Unpack, cast

from fastapi import FastAPI
from fastapi.datastructures import DefaultPlaceholder
from fastapi.exception_handlers import http_exception_handler, request_validation_exception_handler
from fastapi.exceptions import RequestValidationError
from fastapi.routing import APIRoute
from pydantic import BaseModel, Field, TypeAdapter, WithJsonSchema, create_model
from pydantic_core import to_json
from starlette.background import BackgroundTask
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import Response

from palvin._facts import code_value, registered_classes
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError
from palvin.jobs import Job
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

from . import CUSTOM_CODE_STATUS, RESPONSE_STATUSES, status_for
from . import starlette as _starlette
from ._boundary import InstallOptions, failure_json
from ._framework import NOT_FOUND, VALIDATION_STATUS, field_errors

__all__ = [
    "FailureBody",
    "FieldError",
    "JobBody",
    "JobResponse",
    "ResultBody",
    "ResultResponse",
    "ResultRoute",
    "ValidationFailureData",
    "failure_responses",
    "handle_validation_error",
    "install",
]


class ResultBody[T](BaseModel):
    """The dictionary form of a successful ``ServiceResult`` whose payload
    is a ``T`` (``FailureBody`` is a failure's)."""

    is_success: bool = Field(
        description="true for a success, false for a failure", json_schema_extra={"const": True})
    code: int | str = Field(
        description="0 for a success; else the error code: a number, or a custom code's name",
        json_schema_extra={"const": 0})
    msg: str | None = Field(description="the message for the user, in the language the request asked for")
    data: T | None = Field(description="the payload; null for a failure")


class FailureBody(ResultBody[None]):
    """The dictionary form of a failed ``ServiceResult``: no payload, but
    what the failure carries (field errors, a back end's data passed on)."""

    is_success: bool = Field(
        description="true for a success, false for a failure", json_schema_extra={"const": False})
    code: int | str = Field(description="0 for a success; else the error code: a number, or a custom code's name")
    data: Any = Field(
        description="null, or what the failure carries: field errors, or a back end's data passed on")


class FieldError(BaseModel):
    """One reason a request failed validation: where, and what is wrong;
    never the value the client sent."""

    loc: list[int | str] = Field(description="where: the part of the request, then the path to the field")
    msg: str = Field(description="what is wrong, in English")
    type: str = Field(description="the kind of error, for programs")


class ValidationFailureData(BaseModel):
    """The data of a 422 answer: why the request failed validation."""

    errors: list[FieldError]


class JobBody[T](BaseModel):
    """A ``Job``'s dictionary form whose success carries a ``T``: answered
    200 once the job is done (succeeded, failed or cancelled), 202 while
    it is not."""

    id: str = Field(description="the job's id")
    state: Literal["queued", "running", "succeeded", "failed", "cancelled"] = Field(
        description="where the job is: waiting, being worked on, or done in one of three ways")
    done: bool = Field(description="whether the job has ended: succeeded, failed or cancelled")
    result: ResultBody[T] | FailureBody | None = Field(
        description="null until the job is done; then its result, a success or a failure, as any result is written")
    retryable: bool | None = Field(
        description="for a failed job, whether submitting the same work again may succeed; else null")
    retry_after: int | None = Field(
        description="for a failure that said how long to wait before trying again, that delay in seconds; else null")


_ANY_BODY: TypeAdapter[ResultBody[Any]] = TypeAdapter(ResultBody[Any])
_NOT_GIVEN = DefaultPlaceholder(None)
# How a route's response_model_* options are named as serialisation options.
_DATA_OPTIONS: Final = {
    "response_model_include": "include",
    "response_model_exclude": "exclude",
    "response_model_exclude_unset": "exclude_unset",
    "response_model_exclude_defaults": "exclude_defaults",
    "response_model_exclude_none": "exclude_none",
}
_KEYS: Final = ("is_success", "code", "msg", "data")


# Renders a failure without data as the Starlette adapter does, so that its
# answers may be kept.
class ResultResponse(_starlette.ResultResponse, renders_failures_as_palvin=True):
    """The Starlette adapter's ``ResultResponse``, a success's body
    serialised by Pydantic as ``body_type`` (by default ``ResultBody[Any]``),
    so a payload may be a model, and a declared payload type filters what is
    sent, as a FastAPI response model does. ``data_options`` (a route's
    ``response_model_include``, ``exclude``, ``exclude_none``, ...) apply to
    the payload only, never to the four keys.

    ``service_response`` is the ``Response`` FastAPI gives an endpoint that
    asks for one: the headers and cookies set on it are sent too, and a
    success takes its status when it set one.
    """

    def __init__(
        self,
        result: ServiceResult[object],
        *,
        body_type: TypeAdapter[Any] | None = None,
        data_options: Mapping[str, Any] | None = None,
        success_status: int = 200,
        status: int | None = None,
        headers: Mapping[str, str] | None = None,
        background: BackgroundTask | None = None,
        service_response: Response | None = None,
    ) -> None:
        self._route_answer(result, body_type, data_options, success_status, status, headers, background, service_response)

    def _route_answer(
        self,
        result: ServiceResult[object],
        body_type: TypeAdapter[Any] | None,
        data_options: Mapping[str, Any] | None,
        success_status: int,
        status: int | None,
        headers: Mapping[str, str] | None,
        background: BackgroundTask | None,
        service_response: Response | None,
    ) -> None:
        """What ``__init__`` does, called with its arguments in place: a
        route's wrapper makes every answer with it, since a class called
        with keywords costs the interpreter about twice as much."""
        self.body_type: TypeAdapter[Any] = _ANY_BODY if body_type is None else body_type
        self.data_options: Mapping[str, Any] = data_options or {}
        if service_response is not None and service_response.status_code and result.is_success:
            success_status = service_response.status_code
        self._answer(result, success_status, status, headers, background)
        if service_response is not None and service_response.raw_headers:  # most endpoints set none
            self.add_headers(service_response.raw_headers)

    def render(self, content: Any) -> bytes:
        if not self.result.is_success:
            # A failure has no payload type to follow: its data is the
            # framework's (field errors) or the service's, sent as it is.
            return failure_json(content) or to_json(content, inf_nan_mode="null")
        body = self.body_type.validate_python(content)
        if not self.data_options:
            return self.body_type.dump_json(body, by_alias=True)
        options = dict(self.data_options)
        include, exclude = options.pop("include", None), options.pop("exclude", None)
        data = body.model_dump(
            mode="json", by_alias=options.pop("by_alias", True), include={"data": True if include is None else include},
            exclude=None if exclude is None else {"data": exclude}, **options,
        ).get("data")
        # NaN and infinities as null, as dump_json sends them: JSON has no such numbers.
        return to_json({key: (data if key == "data" else getattr(body, key)) for key in _KEYS}, inf_nan_mode="null")


class JobResponse(_starlette.JobResponse):
    """The Starlette adapter's ``JobResponse``, a succeeded job's result
    serialised by Pydantic as ``body_type`` (by default ``ResultBody[Any]``),
    so that its payload may be a model and is sent as its declared type.
    ``service_response`` is the ``Response`` FastAPI gives an endpoint that
    asks for one: the headers and cookies set on it are sent too."""

    def __init__(
        self,
        job: Job[object],
        *,
        body_type: TypeAdapter[Any] | None = None,
        headers: Mapping[str, str] | None = None,
        background: BackgroundTask | None = None,
        service_response: Response | None = None,
    ) -> None:
        self.body_type: TypeAdapter[Any] = _ANY_BODY if body_type is None else body_type
        super().__init__(job, headers=headers, background=background)
        if service_response is not None and service_response.raw_headers:
            self.add_headers(service_response.raw_headers)

    def render(self, content: Any) -> bytes:
        result = content["result"]
        if isinstance(result, Mapping) and cast(Mapping[str, object], result).get("is_success") is True:
            body = self.body_type.validate_python(result)
            content = {**content, "result": self.body_type.dump_python(body, mode="json", by_alias=True)}
        return to_json(content, inf_nan_mode="null")


def _known_codes(extra: Iterable[ErrorCode | CustomErrorCode] = ()) -> list[ErrorCode | CustomErrorCode]:
    """Every code an answer may carry: the built-in failures, the custom
    codes registered with a class, and ``extra``."""
    codes: list[ErrorCode | CustomErrorCode] = [code for code in RESPONSE_STATUSES if code is not ErrorCode.SUCCESS]
    for code in [*registered_classes(), *extra]:
        if isinstance(code, CustomErrorCode) and code not in codes:
            codes.append(code)
    return codes


def _label(code: ErrorCode | CustomErrorCode) -> str:
    return code.code if isinstance(code, CustomErrorCode) else f"{code.name} ({code.value})"


@functools.cache
def _failure_model(status: int, values: tuple[int | str, ...]) -> type[FailureBody]:
    """``FailureBody`` with ``code`` one of ``values``, for answers with
    ``status``."""
    return create_model(f"Failure{status}", __base__=FailureBody, __module__=__name__, code=_code_field(values))


def _code_field(values: Iterable[int | str]) -> Any:
    """A ``code`` field documented with ``values`` (``_code_schema``)."""
    return (Annotated[int | str, WithJsonSchema(_code_schema(values))], ...)


def _code_schema(values: Iterable[int | str]) -> dict[str, Any]:
    """The schema of a failure's ``code``: the codes known to come with its
    status listed as ``examples``, and any other int or string admitted,
    since a back end's code passed on may be one nobody here registered,
    and every body sent must validate against the document."""
    schema: dict[str, Any] = {
        "anyOf": [{"type": "integer"}, {"type": "string"}],
        "description": "the error code: one of the examples, or another code passed on from a back end",
    }
    known = list(values)
    if known:
        schema["examples"] = known
    return schema


_HEADERS: Final = {
    "Retry-After": {
        "description": "sent when the failure says how long to wait before trying again: whole seconds",
        "schema": {"type": "integer", "minimum": 0},
    },
    "X-Request-ID": {
        "description": "the request's id, as on the service's log line: the client's own when it sent a usable one",
        "schema": {"type": "string"},
    },
}


def _problem_schema(status: int, values: list[int | str]) -> dict[str, Any]:
    properties: dict[str, Any] = {
        "type": {"type": "string", "format": "uri", "description": "the code's problem type"},
        "title": {"type": "string", "description": "the code's default message"},
        "status": {"type": "integer", "const": status},
        "detail": {"type": "string", "description": "the message for the user"},
        "code": _code_schema(values),
    }
    if status == VALIDATION_STATUS:
        properties["errors"] = {"type": "array", "items": FieldError.model_json_schema()}
    return {"type": "object", "required": ["type", "status", "code"], "properties": properties}


def failure_responses(
    *statuses: int, codes: Iterable[ErrorCode | CustomErrorCode] = ()
) -> dict[int | str, dict[str, Any]]:
    """The OpenAPI ``responses`` of failures: for every status the built-in
    codes, the registered custom codes and ``codes`` answer with (or only
    ``statuses``), a body whose ``code`` is one of that status's codes, as
    JSON and as problem+json, with the headers a failure may carry.

    A route that names some of these itself (``responses=failure_responses(
    429, 503)``) declares only those."""
    by_status: dict[int, list[ErrorCode | CustomErrorCode]] = {}
    for code in _known_codes(codes):
        by_status.setdefault(status_for(code), []).append(code)
    wanted = set(statuses) if statuses else set(by_status)
    responses: dict[int | str, dict[str, Any]] = {}
    for status in sorted(wanted):
        members = by_status.get(status, [])
        values = [code_value(code) for code in members]
        labels = ", ".join(_label(code) for code in members)
        if status == int(CUSTOM_CODE_STATUS):
            labels += ", a custom code without a status of its own"
        phrase = _phrase(status)
        responses[status] = {
            "model": _failure_model(status, tuple(values)),
            "description": f"{phrase}: {labels.removeprefix(', ')}",
            "headers": _HEADERS,
            "content": {"application/problem+json": {"schema": _problem_schema(status, values)}},
        }
    return responses


def _phrase(status: int) -> str:
    """The reason phrase of ``status``, or the number where HTTP names none."""
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return str(status)


def _validation_response() -> dict[str, Any]:
    """The 422 of a route whose request can fail validation."""
    value = int(ErrorCode.INVALID_PARAMS)
    model = create_model(
        "ValidationFailure", __base__=FailureBody, __module__=__name__, code=_code_field([value]),
        data=(ValidationFailureData, Field(description="why the request is not valid")),
    )
    return {
        "model": model,
        "description": "Unprocessable Content: the request failed validation, INVALID_PARAMS (2001)",
        "headers": {"X-Request-ID": _HEADERS["X-Request-ID"]},
        "content": {"application/problem+json": {"schema": _problem_schema(VALIDATION_STATUS, [value])}},
    }


_VALIDATION_RESPONSE: Final = _validation_response()


class ResultRoute(APIRoute):
    """A route whose endpoint may return a ``ServiceResult``.

    It is answered as a ``ResultResponse`` (the route's ``status_code`` for
    a success). An endpoint annotated ``-> ServiceResult[T]`` is documented
    with ``ResultBody[T]`` for its success and ``failure_responses()`` for
    its failures (only those it names, when its ``responses`` hold some),
    and its payload is sent as a ``T``. One annotated ``-> Job[T]`` is
    answered as a ``JobResponse`` (202 while the job is not done, 200 once it
    is) and documented with ``JobBody[T]`` for both, NOT_FOUND among its
    failures. A request that can fail validation
    is documented with palvin's 422. Use it for a whole app (``install``) or
    router (``APIRouter(route_class=ResultRoute)``).
    """

    responses: dict[int | str, dict[str, Any]]

    codes: ClassVar[tuple[ErrorCode | CustomErrorCode, ...]] = ()
    """Custom codes to describe beside the registered ones (``install``'s)."""
    answers_validation: ClassVar[bool] = False
    """Whether the app answers a request that fails validation in palvin's
    form (``install``), so that the route documents that 422."""

    def __init__(self, path: str, endpoint: Callable[..., Any], **kwargs: Any) -> None:
        payload = _payload_type(endpoint)
        job_payload = None if payload is not None else _payload_type(endpoint, Job)
        if job_payload is not None:
            if isinstance(kwargs.get("response_model", _NOT_GIVEN), DefaultPlaceholder):
                kwargs["response_model"] = _job_model(job_payload)
            own = dict(kwargs.get("responses") or {})
            narrowed = any(_is_failure(response) for response in own.values())
            failures = {} if narrowed else failure_responses(codes=(*self.codes, NOT_FOUND))
            kwargs["responses"] = {202: _pending_response(job_payload), **failures, **own}
        elif payload is not None:
            # A response model the route names itself (None included) stays.
            if isinstance(kwargs.get("response_model", _NOT_GIVEN), DefaultPlaceholder):
                kwargs["response_model"] = _body_model(payload)
            own = dict(kwargs.get("responses") or {})
            narrowed = any(_is_failure(response) for response in own.values())
            kwargs["responses"] = own if narrowed else {**failure_responses(codes=self.codes), **own}
        # Other callables (instances with __call__) are left as they are.
        catching = _Catching()
        if inspect.isroutine(inspect.unwrap(endpoint)):
            body_type = _body_type(kwargs.get("response_model")) if job_payload is None else \
                TypeAdapter(_body_model(job_payload))
            options = {
                option: kwargs[name] for name, option in _DATA_OPTIONS.items() if kwargs.get(name)
            }
            if kwargs.get("response_model_by_alias") is False:  # FastAPI's default: by alias
                options["by_alias"] = False
            endpoint = _answering_results(endpoint, body_type, options, kwargs.get("status_code") or 200, catching)
        super().__init__(path, endpoint, **kwargs)
        catching.enabled = not _has_exit_code(self.dependant)
        if self.answers_validation and (self.dependant.query_params or self.dependant.path_params or self.dependant.header_params
                or self.dependant.cookie_params or self.body_field) and not {"422", 422} & set(self.responses):
            self.responses = {**self.responses, VALIDATION_STATUS: _VALIDATION_RESPONSE}
            self.response_fields[VALIDATION_STATUS] = self._field_for(_VALIDATION_RESPONSE["model"])

    def _field_for(self, model: type[BaseModel]) -> Any:
        from fastapi.utils import create_model_field

        return create_model_field(
            name=f"Response_{VALIDATION_STATUS}_{self.unique_id}", type_=model, mode="serialization")


def _is_failure(response: object) -> bool:
    if not isinstance(response, Mapping):
        return False
    model: object = cast(Mapping[str, object], response).get("model")
    return isinstance(model, type) and issubclass(model, FailureBody)


async def handle_validation_error(request: Request, exc: Exception) -> Response:
    """The handler ``install`` sets for a request that fails validation:
    INVALID_PARAMS with status 422, the field errors (``loc``, ``msg``,
    ``type``; never the input) as the data's ``errors``."""
    assert isinstance(exc, RequestValidationError)
    result = ServiceResult(False, ErrorCode.INVALID_PARAMS, None, {"errors": field_errors(exc.errors())})
    return ResultResponse(result, status=VALIDATION_STATUS)


def install(
    app: FastAPI,
    *,
    codes: Iterable[CustomErrorCode] = (),
    **options: Unpack[InstallOptions[_starlette.FailureHook]],
) -> None:
    """The Starlette adapter's ``install`` (exception handlers, FastAPI's
    own answers in palvin's form, a request id, and ``options``, the same
    keywords), and ``ResultRoute`` for every route the app declares from now
    on. ``codes``, custom codes the service answers with without registering
    a class for them, are described in the OpenAPI document with their
    statuses."""
    # FastAPI sets its own handlers for these; a handler of the app's own stays.
    for exc_class, default in ((HTTPException, http_exception_handler),
                               (RequestValidationError, request_validation_exception_handler)):
        if app.exception_handlers.get(exc_class) is default:
            del app.exception_handlers[exc_class]
    setattr(app.state, _starlette.RESPONSE_CLASS_STATE, ResultResponse)
    _starlette.install(app, **options)
    app.exception_handlers.setdefault(RequestValidationError, handle_validation_error)
    app.router.route_class = type(
        "ResultRoute", (ResultRoute,), {"codes": tuple(codes), "answers_validation": True, "__module__": __name__})


def _payload_type(endpoint: Callable[..., Any], generic: type = ServiceResult) -> Any | None:
    """T for an endpoint annotated ``-> ServiceResult[T]`` (``generic[T]``;
    Any when bare), else None. Only the return annotation is read: the
    others (a model local to a function, under ``from __future__ import
    annotations``) may not resolve, and are FastAPI's to judge."""
    function = inspect.unwrap(endpoint)
    try:
        annotations = annotationlib.get_annotations(function, format=annotationlib.Format.FORWARDREF)
    except Exception:
        return None
    returns = annotations.get("return")
    if isinstance(returns, str):
        returns = annotationlib.ForwardRef(returns, owner=function)
    if isinstance(returns, annotationlib.ForwardRef):
        try:
            returns = returns.evaluate(owner=function)
        except Exception:  # an annotation that does not resolve: FastAPI reports it
            return None
    if returns is generic:
        return Any
    if typing.get_origin(returns) is generic:
        return typing.get_args(returns)[0]
    return None


def _body_model(payload: Any) -> type[ResultBody[Any]]:
    """``ResultBody[payload]``, for a payload type known only at run time."""
    generic: Any = ResultBody
    model: type[ResultBody[Any]] = generic[payload]
    return model


def _job_model(payload: Any) -> type[JobBody[Any]]:
    """``JobBody[payload]``, for a payload type known only at run time."""
    generic: Any = JobBody
    model: type[JobBody[Any]] = generic[payload]
    return model


def _pending_response(payload: Any) -> dict[str, Any]:
    """The 202 of a route that answers with a job."""
    return {
        "model": _job_model(payload),
        "description": "Accepted: the job is not done yet; poll again after Retry-After",
        "headers": {"Retry-After": {
            "description": "when polling again is worth it: whole seconds", "schema": {"type": "integer", "minimum": 0}}},
    }


def _body_type(response_model: object) -> TypeAdapter[Any]:
    """How the route renders a result: as its response model when that is a
    ``ResultBody``, so that what is sent is what is documented."""
    if isinstance(response_model, type) and issubclass(response_model, ResultBody):
        # A ResultBody of some payload type, which issubclass() cannot tell;
        # that it is a model is all TypeAdapter needs.
        return TypeAdapter(cast(type[BaseModel], response_model))
    return _ANY_BODY


# The names under which the wrapper asks FastAPI for the Response it lets
# endpoints set headers and cookies on, and for the request, when the
# endpoint does not ask for them itself.
_SERVICE_RESPONSE: Final = "palvin_service_response"
_REQUEST: Final = "palvin_request"


class _Catching:
    """Whether a route's wrapper answers a ``PalvinError`` its endpoint
    raises itself, known once the route has read its dependencies."""

    __slots__ = ("enabled",)

    def __init__(self) -> None:
        self.enabled = False


def _answering_results(
    endpoint: Callable[..., Any],
    body_type: TypeAdapter[Any],
    data_options: Mapping[str, Any],
    success_status: int,
    catching: _Catching,
) -> Callable[..., Any]:
    """The endpoint, with a ``ServiceResult`` it returns made a response.

    The wrapper keeps the endpoint's signature for FastAPI, adding
    parameters for FastAPI's ``Response`` and the ``Request`` when the
    endpoint has none: headers and cookies set on the response (by the
    endpoint or its dependencies) are sent with the result. A
    ``PalvinError`` the endpoint raises is answered right there, when the
    app's handler for it is palvin's and no dependency with ``yield`` waits
    to see it (``catching``): the same answer, without the exception's
    walk back through the framework, and with the injected response's
    headers and cookies, which the framework drops for any exception (as
    it does when a dependency with ``yield`` waits). The wrapper is a
    coroutine function exactly when FastAPI would await the endpoint; what
    a generator function returns passes through, to be streamed."""
    signature = _signature(endpoint)
    response_name = _parameter_of(signature, Response)
    request_name = _parameter_of(signature, Request)

    def answer(outcome: object, service_response: object, raised_here: bool = False) -> object:
        if isinstance(outcome, Job):
            return JobResponse(
                cast(Job[object], outcome), body_type=body_type,
                service_response=service_response if isinstance(service_response, Response) else None)
        if isinstance(outcome, ServiceResult):
            response = ResultResponse.__new__(ResultResponse)  # its __init__, without the keywords
            response._route_answer(  # pyright: ignore[reportPrivateUsage]
                outcome,  # pyright: ignore[reportUnknownArgumentType]  # of a payload type isinstance() cannot tell
                body_type, data_options, success_status, None, None, None,
                service_response if isinstance(service_response, Response) else None,
            )
            # Nothing up the traceback of an exception answered here sees
            # the response: it need not let go of the exception once sent.
            response.frames_may_hold = not raised_here
            return response
        return outcome

    if inspect.iscoroutinefunction(endpoint) or inspect.iscoroutinefunction(inspect.unwrap(endpoint)):
        # A coroutine function's call is awaitable for certain; a wrapper of
        # one may return anything.
        surely_awaitable = inspect.iscoroutinefunction(endpoint)

        @functools.wraps(endpoint)
        async def answer_awaited(*args: Any, **kwargs: Any) -> object:
            service_response = kwargs[response_name] if response_name else kwargs.pop(_SERVICE_RESPONSE, None)
            request = kwargs[request_name] if request_name else kwargs.pop(_REQUEST, None)
            try:
                outcome = endpoint(*args, **kwargs)
                if surely_awaitable or inspect.isawaitable(outcome):
                    outcome = await outcome
            except PalvinError as exc:
                # Re-raised from here, so that no frame of the traceback
                # holds the exception in a local of its own (a cycle).
                if not (catching.enabled and _answered_by_palvin(request, exc)):
                    raise
                return answer(_result_of(exc), service_response, raised_here=True)
            return answer(outcome, service_response)

        wrapper: Callable[..., Any] = answer_awaited
    else:

        @functools.wraps(endpoint)
        def answer_returned(*args: Any, **kwargs: Any) -> object:
            service_response = kwargs[response_name] if response_name else kwargs.pop(_SERVICE_RESPONSE, None)
            request = kwargs[request_name] if request_name else kwargs.pop(_REQUEST, None)
            try:
                outcome = endpoint(*args, **kwargs)
            except PalvinError as exc:
                if not (catching.enabled and _answered_by_palvin(request, exc)):
                    raise  # from here, as above
                return answer(_result_of(exc), service_response, raised_here=True)
            return answer(outcome, service_response)

        wrapper = answer_returned
    parameters = list(signature.parameters.values())
    position = next((i for i, p in enumerate(parameters) if p.kind is inspect.Parameter.VAR_KEYWORD), len(parameters))
    for name, given, annotation in ((_SERVICE_RESPONSE, response_name, Response), (_REQUEST, request_name, Request)):
        if given is None:
            parameters.insert(position, inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, annotation=annotation))
    wrapper.__signature__ = signature.replace(parameters=parameters)  # type: ignore[attr-defined]
    return wrapper


def _result_of(exc: PalvinError) -> ServiceResult[object]:
    """``ServiceResult.from_exception(exc)``, made by the constructor as the
    factory makes it: the factory imports palvin.exceptions again on every
    call, a third of its cost, to tell a ``PalvinError`` from the rest."""
    return ServiceResult(False, exc.error_code, exc.error_msg, None, exc)


def _parameter_of(signature: inspect.Signature, cls: type) -> str | None:
    """The name of the endpoint's parameter FastAPI fills with a ``cls``."""
    for name, parameter in signature.parameters.items():
        if isinstance(parameter.annotation, type) and issubclass(parameter.annotation, cls):
            return name
    return None


def _answered_by_palvin(request: object, exc: PalvinError) -> bool:
    """Whether the app's handler for ``exc`` is palvin's own, as the
    request (FastAPI's, when it gave one) tells."""
    if not isinstance(request, Request):
        return False
    handlers = getattr(request.scope.get("app"), "exception_handlers", None)
    if not isinstance(handlers, dict):
        return False
    for cls in type(exc).__mro__:
        if cls in handlers:
            return handlers[cls] is _starlette.handle_exception
    return False


def _has_exit_code(dependant: Any) -> bool:
    """Whether a dependency (``yield``) runs code after the endpoint, which
    should see the exception the endpoint raises."""
    for dependency in getattr(dependant, "dependencies", ()):
        call = getattr(dependency, "call", None)
        if inspect.isgeneratorfunction(call) or inspect.isasyncgenfunction(call) or _has_exit_code(dependency):
            return True
        unwrapped = inspect.unwrap(call) if callable(call) else None
        if unwrapped is not None and (inspect.isgeneratorfunction(unwrapped) or inspect.isasyncgenfunction(unwrapped)):
            return True
        dunder = getattr(call, "__call__", None)
        if inspect.isgeneratorfunction(dunder) or inspect.isasyncgenfunction(dunder):
            return True
    return False


def _signature(endpoint: Callable[..., Any]) -> inspect.Signature:
    """The endpoint's signature as FastAPI reads it: annotations evaluated,
    those that do not resolve left as FastAPI finds them."""
    try:
        return inspect.signature(endpoint, eval_str=True)
    except NameError:
        return inspect.signature(endpoint, annotation_format=annotationlib.Format.FORWARDREF)
