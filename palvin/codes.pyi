# Types of the extension module palvin.codes.
from enum import IntEnum
from typing import Any, overload

from palvin.registry import CustomErrorCode

class ErrorCode(IntEnum):
    """palvin 错误码枚举。"""

    SUCCESS = 0
    UNKNOWN_ERROR = 1000
    SERVICE_ERROR = 1001
    AUTHENTICATION_ERROR = 1002
    RATE_LIMIT = 1003
    QUOTA_EXCEEDED = 1004
    SERVICE_TIMEOUT = 1005
    SERVICE_BUSY = 1006
    INVALID_PARAMS = 2001
    PROMPT_BANNED = 3001
    IMAGE_BANNED = 3002
    CONTENT_POLICY_VIOLATION = 3003
    INVALID_IMAGE = 4001
    IMAGE_GENERATE_FAIL = 4002
    NO_IMAGE_RESULT = 4003
    @property
    def code(self) -> int:
        """错误码数值。"""

    @property
    def msg(self) -> str:
        """错误码描述。"""

ERROR_CODE_MESSAGES: dict[ErrorCode, str]

# A custom code made without a message has none, and the lookup hands that
# None back; built-in codes and plain integers always get a text (at worst
# the "未知错误码: ..." fallback).
@overload
def get_error_message(code: CustomErrorCode) -> str | None:
    """根据错误码获取对应的错误描述"""

@overload
def get_error_message(code: ErrorCode | int) -> str: ...

__test__: dict[str, Any]
