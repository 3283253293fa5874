"""The types mypy and pyright infer from palvin's stubs, line by line.

`make typecheck` holds both checkers to the type that ends each
reveal_type() line (tools/typecheck/check.py); this file is never run.
"""

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, reveal_type

import httpx
from fastapi import APIRouter, FastAPI
from starlette.applications import Starlette
from starlette.requests import Request

from palvin.codes import ERROR_CODE_MESSAGES, ErrorCode, get_error_message
from palvin.exceptions import PalvinError, RateLimitError
from palvin.handler import raise_for_error
from palvin.http import (
    BACKEND_CODES,
    RESPONSE_STATUSES,
    code_for_status,
    message_for,
    negotiate_language,
    parse_retry_after,
    raise_for_response,
    reply_for,
    status_for,
)
from palvin.http.fastapi import ResultBody, ResultRoute, failure_responses
from palvin.http.fastapi import install as install_fastapi
from palvin.http.starlette import ResultResponse, handle_exception
from palvin.http.starlette import install as install_starlette
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

# The table is private by its name: pyright's strict mode wants a use to say so.
from palvin.handler import _ERROR_CODE_MAP  # pyright: ignore[reportPrivateUsage]

if TYPE_CHECKING:
    from palvin.result import ServiceResultDict


@dataclass(frozen=True)
class Image:
    url: str


class ImageResult(ServiceResult[Image]):
    """A result type of a service's own."""


IMAGE = Image("https://images.example/cat.png")
NO_MESSAGE = CustomErrorCode("NO_MESSAGE")

# The payload type comes from the payload.
reveal_type(ServiceResult.success(data=1))  # revealed: ServiceResult[int]
reveal_type(ServiceResult.success(IMAGE, "好"))  # revealed: ServiceResult[Image]
reveal_type(ServiceResult(True, ErrorCode.SUCCESS, data=b"png"))  # revealed: ServiceResult[bytes]
reveal_type(ServiceResult[int].success(1))  # revealed: ServiceResult[int]
# Without a payload, pyright says what is there; mypy leaves the payload
# type open. Either way the result fits any ServiceResult[...].
reveal_type(ServiceResult.success())  # revealed: mypy ServiceResult[Any]; pyright ServiceResult[None]
reveal_type(ServiceResult.fail(ErrorCode.RATE_LIMIT))  # revealed: mypy ServiceResult[Any]; pyright ServiceResult[Never]
reveal_type(ServiceResult.from_exception(ValueError()))  # revealed: mypy ServiceResult[Any]; pyright ServiceResult[Never]

# A subclass gets instances of itself from every factory.
reveal_type(ImageResult.success(IMAGE))  # revealed: ImageResult
reveal_type(ImageResult.success())  # revealed: ImageResult
reveal_type(ImageResult.fail(ErrorCode.SERVICE_BUSY, "忙", RuntimeError()))  # revealed: ImageResult
reveal_type(ImageResult.from_exception(RateLimitError()))  # revealed: ImageResult
# So does an existing result, which builds one of its own class.
reveal_type(ServiceResult.success(1).fail(ErrorCode.RATE_LIMIT))  # revealed: ServiceResult[int]

# What a result holds.
result = ImageResult.success(IMAGE)
reveal_type(result.is_success)  # revealed: bool
reveal_type(result.code)  # revealed: ErrorCode | CustomErrorCode
reveal_type(result.msg)  # revealed: str | None
reveal_type(result.data)  # revealed: Image | None
reveal_type(result.exception)  # revealed: Exception | None

# Its dictionary form: four keys, each with its own type.
form: ServiceResultDict[Image] = result.to_dict()
reveal_type(form["is_success"])  # revealed: bool
reveal_type(form["code"])  # revealed: int | str
reveal_type(form["msg"])  # revealed: str | None
reveal_type(form["data"])  # revealed: Image | None


# An unparameterised annotation takes a result of any payload.
def any_result(result: ServiceResult) -> None:
    reveal_type(result)  # revealed: ServiceResult[Any]


# The catalogue and messages. Only a custom code can lack a message.
reveal_type(ErrorCode.RATE_LIMIT.code)  # revealed: int
reveal_type(ErrorCode.RATE_LIMIT.msg)  # revealed: str
reveal_type(ERROR_CODE_MESSAGES)  # revealed: dict[ErrorCode, str]
reveal_type(get_error_message(ErrorCode.QUOTA_EXCEEDED))  # revealed: str
reveal_type(get_error_message(1004))  # revealed: str
reveal_type(get_error_message(NO_MESSAGE))  # revealed: str | None
reveal_type(get_error_message(result.code))  # revealed: str | None
reveal_type(NO_MESSAGE.code)  # revealed: str
reveal_type(NO_MESSAGE.msg)  # revealed: str | None
reveal_type(_ERROR_CODE_MAP[ErrorCode.RATE_LIMIT])  # revealed: type[PalvinError]


# raise_for_error never returns, so a function may end with it.
def refuse(prompt: str) -> ServiceResult[Image]:
    raise_for_error(ErrorCode.PROMPT_BANNED, extra_data={"prompt": prompt})


# The exception's attributes, keyword context included.
def context(exc: PalvinError) -> Any:
    reveal_type(exc.error_code)  # revealed: ErrorCode | CustomErrorCode
    reveal_type(exc.error_msg)  # revealed: str | None
    reveal_type(exc.extra_data)  # revealed: dict[str, Any] | None
    reveal_type(exc.request_id)  # revealed: Any
    return exc.request_id


# palvin.http: the status a code answers with, and why.
# mypy shows a NamedTuple as the tuple it is.
reveal_type(RESPONSE_STATUSES[ErrorCode.RATE_LIMIT])  # revealed: mypy tuple[HTTPStatus, str, fallback=StatusRow]; pyright StatusRow
reveal_type(RESPONSE_STATUSES[ErrorCode.RATE_LIMIT].status)  # revealed: HTTPStatus
reveal_type(RESPONSE_STATUSES[ErrorCode.RATE_LIMIT].reason)  # revealed: str
reveal_type(status_for(ErrorCode.SERVICE_BUSY))  # revealed: int
reveal_type(status_for(NO_MESSAGE))  # revealed: int
reveal_type(negotiate_language("en-GB, zh;q=0.5"))  # revealed: mypy Literal['zh'] | Literal['en']; pyright Literal['zh', 'en']
reveal_type(message_for(ErrorCode.RATE_LIMIT, "en"))  # revealed: str | None
reveal_type(reply_for(result))  # revealed: Reply
reveal_type(reply_for(result).status)  # revealed: int
reveal_type(reply_for(result).body)  # revealed: Mapping[str, Any]

# The back end's statuses as codes; a service's own table may add custom ones.
reveal_type(BACKEND_CODES[503])  # revealed: ErrorCode
reveal_type(code_for_status(422, {422: NO_MESSAGE}))  # revealed: ErrorCode | CustomErrorCode
reveal_type(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"))  # revealed: int | None


# Any response with a status and headers will do, httpx's among them; a
# failure raises, so what follows the call has a success in hand.
def call_backend(response: httpx.Response) -> ServiceResult[Image]:
    reveal_type(raise_for_response(response, codes={422: NO_MESSAGE}, request_id="req-7"))  # revealed: None
    return ImageResult.success(IMAGE)


# The adapters: installed by one call, on the app of their own framework.
def count_failure(*, request: Request, result: ServiceResult[object], status: int) -> None: ...


async def report_failure(request: Request, result: ServiceResult[object], status: int) -> None: ...


async def starlette_app(app: Starlette, request: Request) -> None:
    reveal_type(install_starlette(app, expose_internal_errors=True))  # revealed: None
    # A failure hook is a plain or an async function taking the three keywords.
    reveal_type(install_starlette(app, on_failure=count_failure, log_user_data=True))  # revealed: None
    reveal_type(install_starlette(app, on_failure=report_failure))  # revealed: None
    reveal_type(ResultResponse(result, success_status=201))  # revealed: ResultResponse
    reveal_type(await handle_exception(request, ValueError()))  # revealed: Response


def fastapi_app(app: FastAPI) -> APIRouter:
    reveal_type(install_fastapi(app))  # revealed: None
    reveal_type(install_fastapi(app, on_failure=report_failure, log_user_data=False))  # revealed: None
    reveal_type(ResultBody[Image](is_success=True, code=0, msg=None, data=IMAGE).data)  # revealed: Image | None
    reveal_type(failure_responses())  # revealed: dict[int | str, dict[str, Any]]
    return APIRouter(route_class=ResultRoute)
