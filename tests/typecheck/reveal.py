"""The types mypy and pyright infer from palvin's stubs, line by line.

`make typecheck` holds both checkers to the type that ends each
reveal_type() line (tools/typecheck/check.py); this file is never run.
"""

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, reveal_type

from palvin.codes import ERROR_CODE_MESSAGES, ErrorCode, get_error_message
from palvin.exceptions import PalvinError, RateLimitError
from palvin.handler import raise_for_error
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
