"""The types of palvin's client side and of palvin.retry as mypy and pyright
infer them, and the uses stamina and tenacity must accept; never run."""

from typing import Any, reveal_type

import httpx
import stamina
import stamina.instrumentation
import tenacity

from palvin.codes import ErrorCode
from palvin.exceptions import RateLimitError
from palvin.http import (
    TRANSPORT_ERRORS,
    UnknownErrorCode,
    backend_errors,
    backend_status,
    raise_for_response,
    result_from_body,
    retry_after,
)
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult
from palvin.retry import RETRYABLE, backoff, retryable, stamina_hook, tenacity_before_sleep, wait_retry_after

exc = RateLimitError()
reveal_type(retry_after(exc))  # revealed: float | None
reveal_type(backend_status(exc))  # revealed: int | None
reveal_type(retry_after(ValueError()))  # revealed: float | None
reveal_type(result_from_body({"code": 1003}, status=429))  # revealed: ServiceResult[Any]
reveal_type(UnknownErrorCode(7777).value)  # revealed: int
reveal_type(TRANSPORT_ERRORS[0].code)  # revealed: ErrorCode
reveal_type(RETRYABLE[ErrorCode.RATE_LIMIT].retryable)  # revealed: bool
reveal_type(retryable(exc))  # revealed: bool
reveal_type(backoff(exc))  # revealed: bool | float
reveal_type(CustomErrorCode("QUEUE_FULL", retryable=True).retryable)  # revealed: bool

CustomErrorCode("QUEUE_FULL", retryable="yes")  # rejected: mypy[arg-type] pyright[reportArgumentType]
CustomErrorCode("QUEUE_FULL", "队列已满", True)  # rejected: mypy[call-arg] pyright[reportCallIssue]
raise_for_response(httpx.Response(401), credentials="mine")  # rejected: mypy[arg-type] pyright[reportArgumentType]


@stamina.retry(on=backoff, attempts=3)
def with_stamina(client: httpx.Client) -> Any:
    with backend_errors(request_id="r1"):
        response = client.post("/v1/images")
        raise_for_response(response, credentials="client")
        result: ServiceResult[Any] = result_from_body(response.json())
        return result.data


stamina.instrumentation.set_on_retry_hooks([stamina_hook])


@tenacity.retry(
    retry=tenacity.retry_if_exception(retryable),
    wait=wait_retry_after(tenacity.wait_exponential(multiplier=0.1)),
    stop=tenacity.stop_before_delay(30),
    before_sleep=tenacity_before_sleep,
)
async def with_tenacity(client: httpx.AsyncClient) -> None:
    with backend_errors():
        response = await client.post("/v1/images")
        raise_for_response(response, body=response.json())
