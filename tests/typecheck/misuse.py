"""Misuses of palvin that mypy and pyright must both reject.

Each would fail or misbehave at run time. `make typecheck` runs both
checkers and requires each line that ends in a rejection marker to be
rejected with the error codes the marker names (pyright's strict mode may
add its complaints about the broken expression), and every other line to
pass (tools/typecheck/check.py); this file is never run.
"""

from dataclasses import dataclass
from http import HTTPStatus
from typing import TYPE_CHECKING

import httpx
from starlette.applications import Starlette
from starlette.requests import Request

# The package offers the names it lists, and no others.
from palvin import NoSuchName  # rejected: mypy[attr-defined] pyright[reportAttributeAccessIssue]
from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error, register_error_code
from palvin.http import RESPONSE_STATUSES, StatusRow, parse_retry_after, raise_for_response, status_for
from palvin.http.fastapi import install as install_fastapi
from palvin.http.starlette import ResultResponse, handle_exception
from palvin.http.starlette import install as install_starlette
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

if TYPE_CHECKING:
    from palvin.result import ServiceResultDict


@dataclass(frozen=True)
class Image:
    url: str


class ImageResult(ServiceResult[Image]):
    """A result type of a service's own."""


NO_MESSAGE = CustomErrorCode("NO_MESSAGE")


def arguments() -> None:
    """Arguments that the modules refuse with TypeError."""
    ServiceResult.success(data=1, msg=None)  # rejected: mypy[arg-type] pyright[reportCallIssue, reportArgumentType]
    ServiceResult.fail("RATE_LIMIT")  # rejected: mypy[arg-type] pyright[reportCallIssue, reportArgumentType]
    ServiceResult.fail(ErrorCode.RATE_LIMIT, exception="boom")  # rejected: mypy[arg-type] pyright[reportCallIssue, reportArgumentType]
    ServiceResult.from_exception(KeyboardInterrupt())  # rejected: mypy[arg-type] pyright[reportCallIssue, reportArgumentType]
    register_error_code(NO_MESSAGE, ValueError)  # rejected: mypy[arg-type] pyright[reportArgumentType]


def payloads() -> ServiceResult[str]:
    """The payload type follows the payload, through every factory."""
    ImageResult.success(data="not an image")  # rejected: mypy[arg-type] pyright[reportArgumentType]
    count = ServiceResult.success(data=1)
    count.data + "s"  # rejected: mypy[operator] pyright[reportOperatorIssue]
    return count  # rejected: mypy[return-value] pyright[reportReturnType]


def messages(result: ServiceResult[Image]) -> None:
    """A custom code made without a message has none, so neither has the result."""
    len(ServiceResult.fail(NO_MESSAGE).msg)  # rejected: mypy[arg-type] pyright[reportArgumentType]
    get_error_message(NO_MESSAGE).upper()  # rejected: mypy[union-attr] pyright[reportOptionalMemberAccess]
    result.data.url  # rejected: mypy[union-attr] pyright[reportOptionalMemberAccess]


def dictionary_form(result: ServiceResult[int]) -> None:
    """The dictionary form has four keys, each with its own type."""
    result.to_dict()["mgs"]  # rejected: mypy[typeddict-item] pyright[reportGeneralTypeIssues]
    form: ServiceResultDict[int] = result.to_dict()
    form["code"] + 1  # rejected: mypy[operator] pyright[reportOperatorIssue]
    wrong: ServiceResultDict[str] = result.to_dict()  # rejected: mypy[assignment] pyright[reportAssignmentType]
    print(wrong)


def read_only(result: ServiceResult[int], exc: PalvinError) -> None:
    """Codes and results are read-only; keyword context is read, never made up on the class."""
    ErrorCode.RATE_LIMIT.code = 1  # rejected: mypy[misc] pyright[reportAttributeAccessIssue]
    NO_MESSAGE.msg = "补上"  # rejected: mypy[misc] pyright[reportAttributeAccessIssue]
    result.is_success = False  # rejected: mypy[misc] pyright[reportAttributeAccessIssue]
    exc.error_code = 1003  # rejected: mypy[assignment] pyright[reportAttributeAccessIssue]
    PalvinError.request_id  # rejected: mypy[attr-defined] pyright[reportAttributeAccessIssue]


def http_tables() -> None:
    """The status table is read-only and looked up by code; a name finds nothing."""
    status_for("RATE_LIMIT")  # rejected: mypy[arg-type] pyright[reportArgumentType]
    RESPONSE_STATUSES[ErrorCode.RATE_LIMIT] = StatusRow(HTTPStatus.OK, "")  # rejected: mypy[index] pyright[reportIndexIssue]
    RESPONSE_STATUSES[ErrorCode.RATE_LIMIT].status = HTTPStatus.OK  # rejected: mypy[misc] pyright[reportAttributeAccessIssue]
    parse_retry_after(120)  # rejected: mypy[arg-type] pyright[reportArgumentType]


def backend(response: httpx.Response) -> None:
    """raise_for_response needs a response, with a status and headers, and
    maps statuses to codes, not to their names."""
    raise_for_response(response.status_code)  # rejected: mypy[arg-type] pyright[reportArgumentType]
    raise_for_response({"status": 429, "headers": {}})  # rejected: mypy[arg-type] pyright[reportArgumentType]
    raise_for_response(response, codes={422: "WATERMARK_REFUSED"})  # rejected: mypy[dict-item] pyright[reportArgumentType]


def hook_without_status(*, request: Request, result: ServiceResult[object]) -> None: ...


async def adapters(app: Starlette, request: Request) -> None:
    """Each adapter installs on its own framework's app and answers a result,
    not its dictionary form; an exception handler is awaited."""
    install_fastapi(app)  # rejected: mypy[arg-type] pyright[reportArgumentType]
    install_starlette(app, expose_internal_errors="yes")  # rejected: mypy[arg-type] pyright[reportArgumentType]
    install_starlette(app, on_failure=hook_without_status)  # rejected: mypy[arg-type] pyright[reportArgumentType]
    ResultResponse({"is_success": True, "code": 0, "msg": "成功", "data": None})  # rejected: mypy[arg-type] pyright[reportArgumentType]
    handle_exception(request, ValueError()).status_code  # rejected: mypy[attr-defined] pyright[reportAttributeAccessIssue]


def raising() -> None:
    # Alone in its function: both checkers know that nothing after it runs.
    raise_for_error(ErrorCode.RATE_LIMIT, extra_data=["not", "a", "dict"])  # rejected: mypy[arg-type] pyright[reportArgumentType]
