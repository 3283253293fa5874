from __future__ import annotations

from typing import Any, Dict, Optional, Type, Union

from . import SUBCLASS_NOTE, _docstring
from .codes import get_error_message
from .codes import ErrorCode
from .registry import CustomErrorCode
from .exceptions import (
    AuthenticationError,
    ContentPolicyViolationError,
    PalvinError,
    ImageBanError,
    ImageGenerateFailError,
    InvalidImageError,
    InvalidParamsError,
    NoImageResultError,
    PromptBanError,
    QuotaExceededError,
    RateLimitError,
    ServiceBusyError,
    ServiceError,
    ServiceTimeoutError,
)

_ERROR_CODE_MAP: Dict[Union[ErrorCode, CustomErrorCode], Type[PalvinError]] = {
    ErrorCode.SERVICE_ERROR: ServiceError,
    ErrorCode.AUTHENTICATION_ERROR: AuthenticationError,
    ErrorCode.RATE_LIMIT: RateLimitError,
    ErrorCode.QUOTA_EXCEEDED: QuotaExceededError,
    ErrorCode.SERVICE_TIMEOUT: ServiceTimeoutError,
    ErrorCode.SERVICE_BUSY: ServiceBusyError,
    ErrorCode.INVALID_PARAMS: InvalidParamsError,
    ErrorCode.PROMPT_BANNED: PromptBanError,
    ErrorCode.IMAGE_BANNED: ImageBanError,
    ErrorCode.CONTENT_POLICY_VIOLATION: ContentPolicyViolationError,
    ErrorCode.INVALID_IMAGE: InvalidImageError,
    ErrorCode.IMAGE_GENERATE_FAIL: ImageGenerateFailError,
    ErrorCode.NO_IMAGE_RESULT: NoImageResultError,
}


def _incorrect_type(name: str, expected: type, value: Any) -> TypeError:
    error = TypeError(
        f"Argument '{name}' has incorrect type (expected {expected.__name__}, got {type(value).__name__})"
    )
    if isinstance(value, expected):
        error.add_note(SUBCLASS_NOTE)
    return error


@_docstring("""
    根据错误码抛出对应的异常。

    Args:
        error_code: 错误码，支持 ErrorCode 和 CustomErrorCode
        error_msg: 错误描述，为 None 时使用默认描述
        extra_data: 额外上下文数据
        **kwargs: 其他关键字参数

    Raises:
        PalvinError: 对应错误码的异常
    """)
def raise_for_error(
    error_code: Union[ErrorCode, CustomErrorCode],
    error_msg: Optional[str] = None,
    extra_data: Optional[Dict[str, Any]] = None,
    **kwargs: Any,
) -> None:
    if error_msg is not None and type(error_msg) is not str:
        raise _incorrect_type("error_msg", str, error_msg)
    if extra_data is not None and type(extra_data) is not dict:
        raise _incorrect_type("extra_data", dict, extra_data)
    if error_msg is None:
        error_msg = get_error_message(error_code)
    exc_class = _ERROR_CODE_MAP.get(error_code, PalvinError)
    raise exc_class(error_msg, extra_data=extra_data, **kwargs)


@_docstring("""
    注册自定义的错误码到异常类的映射。

    Args:
        error_code: 错误码
        exc_class: 对应的异常类
    """)
def register_error_code(error_code: ErrorCode, exc_class: Type[PalvinError]) -> None:
    _ERROR_CODE_MAP[error_code] = exc_class
