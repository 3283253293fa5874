from __future__ import annotations

from enum import IntEnum
from typing import Dict, Union


class ErrorCode(IntEnum):
    # Assigned, not a docstring literal, so that its indentation is kept.
    __doc__ = """
    palvin 错误码枚举。

    错误码规则：
        - 1xxx: 通用/服务相关错误
        - 2xxx: 参数相关错误
        - 3xxx: 内容安全相关错误
        - 4xxx: 图片相关错误
    """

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
        return self.value

    @property
    def msg(self) -> str:
        """错误码描述。"""
        return ERROR_CODE_MESSAGES.get(self, f"未知错误码: {self}")


ERROR_CODE_MESSAGES: Dict[ErrorCode, str] = {
    ErrorCode.SUCCESS: "成功",
    ErrorCode.UNKNOWN_ERROR: "未知错误",
    ErrorCode.SERVICE_ERROR: "服务错误",
    ErrorCode.AUTHENTICATION_ERROR: "认证失败,API Key 无效或过期",
    ErrorCode.RATE_LIMIT: "请求频率超限，请稍后重试",
    ErrorCode.QUOTA_EXCEEDED: "配额/余额不足",
    ErrorCode.SERVICE_TIMEOUT: "服务超时，请稍后重试",
    ErrorCode.SERVICE_BUSY: "服务繁忙，请稍后再试！",
    ErrorCode.INVALID_PARAMS: "请求参数无效",
    ErrorCode.PROMPT_BANNED: "提示词包含违禁内容",
    ErrorCode.IMAGE_BANNED: "图片包含违禁内容",
    ErrorCode.CONTENT_POLICY_VIOLATION: "您的请求包含违反平台政策的内容,请调整图像或提示词后重试",
    ErrorCode.INVALID_IMAGE: "图片无效或损坏",
    ErrorCode.IMAGE_GENERATE_FAIL: "图片生成失败，请稍后重试",
    ErrorCode.NO_IMAGE_RESULT: "模型未返回图片结果,请调整图像或提示词后重试",
}


def get_error_message(code: "Union[ErrorCode, CustomErrorCode]") -> str:
    """根据错误码获取对应的错误描述"""
    # Imported here, not at module level, so that this module loads without
    # the registry; the import runs on every call.
    from .registry import CustomErrorCode

    if isinstance(code, CustomErrorCode):
        return code.msg
    return ERROR_CODE_MESSAGES.get(code, f"未知错误码: {code}")
