"""Every built-in error code, declared once.

A code's number, name and messages, the status a service answers with, the
exception ``raise_for_error`` raises and whether a retry may help are one
row here, and nowhere else: the build generates the C++ tables of
``palvin.codes`` and ``palvin.handler`` from these rows (see
``tools/generate-codes.py``), and ``palvin.http`` and ``palvin.retry`` build
their tables from them when they load. Tests compare everything else that
names a code (the stubs, the exception classes, the README) with the rows.

The rows are in the enumeration's order, which is also the order of the
default-message table and of the code-to-exception map. This module imports
nothing of the package, so the build can read it before anything is built.
"""

from __future__ import annotations

from http import HTTPStatus
from typing import Final, NamedTuple

__all__ = ["ROWS", "CodeRow"]


class CodeRow(NamedTuple):
    """One built-in code and everything the package decides by it."""

    value: int
    """The number: 0 is success, the thousands digit names the family."""
    name: str
    """The ``ErrorCode`` member's name."""
    msg: str
    """The default message, in Chinese."""
    msg_en: str
    """The default message for clients that prefer English."""
    status: HTTPStatus
    """The status a service answers with."""
    status_reason: str
    """Why that status fits the code."""
    raises: str | None
    """The class of ``palvin.exceptions`` that ``raise_for_error`` raises;
    None for a code without a class of its own, which raises ``PalvinError``."""
    retryable: bool
    """Whether the same request, sent again, may succeed."""
    retry_reason: str
    """Why it may, or why not."""


ROWS: Final[tuple[CodeRow, ...]] = (
    CodeRow(
        0, "SUCCESS", "成功", "Success",
        status=HTTPStatus.OK, status_reason="the request was served",
        raises=None,
        retryable=False, retry_reason="nothing failed"),
    CodeRow(
        1000, "UNKNOWN_ERROR", "未知错误", "Unknown error",
        status=HTTPStatus.INTERNAL_SERVER_ERROR, status_reason="an unforeseen failure inside this service",
        raises=None,
        retryable=False, retry_reason="an unforeseen failure: nothing says it will not happen again, and again"),
    CodeRow(
        1001, "SERVICE_ERROR", "服务错误", "Service error",
        status=HTTPStatus.BAD_GATEWAY,
        status_reason="the back end failed; this service only passes its failure on",
        raises="ServiceError",
        retryable=False,
        retry_reason="the back end failed in a way it did not call passing; it is also what the service's "
                     "own refused key or empty balance becomes, which no retry cures"),
    CodeRow(
        1002, "AUTHENTICATION_ERROR", "认证失败,API Key 无效或过期",
        "Authentication failed: the API key is invalid or expired",
        status=HTTPStatus.UNAUTHORIZED, status_reason="the caller's API key is invalid or expired",
        raises="AuthenticationError",
        retryable=False, retry_reason="the same key is refused the same way"),
    CodeRow(
        1003, "RATE_LIMIT", "请求频率超限，请稍后重试", "Too many requests, please try again later",
        status=HTTPStatus.TOO_MANY_REQUESTS,
        status_reason="too many requests for now; the same request may succeed later",
        raises="RateLimitError",
        retryable=True, retry_reason="the limit is for now; Retry-After says when"),
    CodeRow(
        1004, "QUOTA_EXCEEDED", "配额/余额不足", "Insufficient quota or balance",
        status=HTTPStatus.PAYMENT_REQUIRED,
        status_reason="the quota or balance is used up: waiting does not help, so not 429, which clients retry",
        raises="QuotaExceededError",
        retryable=False, retry_reason="a used-up balance stays used up until someone pays"),
    CodeRow(
        1005, "SERVICE_TIMEOUT", "服务超时，请稍后重试", "The service timed out, please try again later",
        status=HTTPStatus.GATEWAY_TIMEOUT, status_reason="the back end did not answer in time",
        raises="ServiceTimeoutError",
        retryable=False,
        retry_reason="the back end may have generated the image, and billed it, after giving up on the answer: "
                     "a retry may pay twice; retry by hand, or where the back end takes an idempotency key"),
    CodeRow(
        1006, "SERVICE_BUSY", "服务繁忙，请稍后再试！", "The service is busy, please try again later!",
        status=HTTPStatus.SERVICE_UNAVAILABLE, status_reason="the back end is overloaded for now",
        raises="ServiceBusyError",
        retryable=True, retry_reason="overloaded for now, and the request was refused, not run"),
    CodeRow(
        2001, "INVALID_PARAMS", "请求参数无效", "Invalid request parameters",
        status=HTTPStatus.BAD_REQUEST, status_reason="the request's parameters are wrong",
        raises="InvalidParamsError",
        retryable=False, retry_reason="the same parameters are wrong again"),
    CodeRow(
        3001, "PROMPT_BANNED", "提示词包含违禁内容", "The prompt contains prohibited content",
        status=HTTPStatus.BAD_REQUEST, status_reason="the prompt is refused; only a different prompt helps",
        raises="PromptBanError",
        retryable=False, retry_reason="the same prompt is refused again"),
    CodeRow(
        3002, "IMAGE_BANNED", "图片包含违禁内容", "The image contains prohibited content",
        status=HTTPStatus.BAD_REQUEST, status_reason="the image is refused; only a different image helps",
        raises="ImageBanError",
        retryable=False, retry_reason="the same image is refused again"),
    CodeRow(
        3003, "CONTENT_POLICY_VIOLATION", "您的请求包含违反平台政策的内容,请调整图像或提示词后重试",
        "Your request contains content that violates the platform's policy, "
        "please adjust the image or prompt and try again",
        status=HTTPStatus.BAD_REQUEST,
        status_reason="the request breaks the content policy; the user must change it",
        raises="ContentPolicyViolationError",
        retryable=False, retry_reason="the same request breaks the same policy"),
    CodeRow(
        4001, "INVALID_IMAGE", "图片无效或损坏", "The image is invalid or corrupted",
        status=HTTPStatus.BAD_REQUEST, status_reason="the uploaded image is invalid or damaged",
        raises="InvalidImageError",
        retryable=False, retry_reason="the same image is as damaged the second time"),
    CodeRow(
        4002, "IMAGE_GENERATE_FAIL", "图片生成失败，请稍后重试", "Image generation failed, please try again later",
        status=HTTPStatus.BAD_GATEWAY,
        status_reason="the back end failed to generate; the same request may succeed later",
        raises="ImageGenerateFailError",
        retryable=True,
        retry_reason="the back end says generation failed, so nothing was delivered; another run may succeed"),
    CodeRow(
        4003, "NO_IMAGE_RESULT", "模型未返回图片结果,请调整图像或提示词后重试",
        "The model returned no image, please adjust the image or prompt and try again",
        status=HTTPStatus.BAD_REQUEST,
        status_reason="the model gave no image for this input; the user must change it",
        raises="NoImageResultError",
        retryable=False, retry_reason="the model gives no image for this input; the input must change"),
)
"""Every built-in code, in the enumeration's order."""
