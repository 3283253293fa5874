"""The status a service answers with, for every code.

The rule behind the table: a failure the client can fix by changing the
request is a 4xx, one that waiting may cure is a 429, 503 or 504, and a
failure inside this service or its back end is a 5xx. The messages say the
same: "请稍后重试" (try again later) or "请调整…后重试" (change the request).
"""

from __future__ import annotations

from collections.abc import Mapping
from http import HTTPStatus
from types import MappingProxyType
from typing import Final, NamedTuple

from palvin.codes import ErrorCode
from palvin.registry import CustomErrorCode

__all__ = ["CUSTOM_CODE_STATUS", "RESPONSE_STATUSES", "StatusRow", "status_for"]


class StatusRow(NamedTuple):
    """One row of the table: the status and why it fits the code."""

    status: HTTPStatus
    reason: str


RESPONSE_STATUSES: Final[Mapping[ErrorCode, StatusRow]] = MappingProxyType({
    ErrorCode.SUCCESS: StatusRow(HTTPStatus.OK, "the request was served"),
    ErrorCode.UNKNOWN_ERROR: StatusRow(
        HTTPStatus.INTERNAL_SERVER_ERROR, "an unforeseen failure inside this service"),
    ErrorCode.SERVICE_ERROR: StatusRow(
        HTTPStatus.BAD_GATEWAY, "the back end failed; this service only passes its failure on"),
    ErrorCode.AUTHENTICATION_ERROR: StatusRow(
        HTTPStatus.UNAUTHORIZED, "the caller's API key is invalid or expired"),
    ErrorCode.RATE_LIMIT: StatusRow(
        HTTPStatus.TOO_MANY_REQUESTS, "too many requests for now; the same request may succeed later"),
    ErrorCode.QUOTA_EXCEEDED: StatusRow(
        HTTPStatus.PAYMENT_REQUIRED,
        "the quota or balance is used up: waiting does not help, so not 429, which clients retry"),
    ErrorCode.SERVICE_TIMEOUT: StatusRow(
        HTTPStatus.GATEWAY_TIMEOUT, "the back end did not answer in time"),
    ErrorCode.SERVICE_BUSY: StatusRow(
        HTTPStatus.SERVICE_UNAVAILABLE, "the back end is overloaded for now"),
    ErrorCode.INVALID_PARAMS: StatusRow(
        HTTPStatus.BAD_REQUEST, "the request's parameters are wrong"),
    ErrorCode.PROMPT_BANNED: StatusRow(
        HTTPStatus.BAD_REQUEST, "the prompt is refused; only a different prompt helps"),
    ErrorCode.IMAGE_BANNED: StatusRow(
        HTTPStatus.BAD_REQUEST, "the image is refused; only a different image helps"),
    ErrorCode.CONTENT_POLICY_VIOLATION: StatusRow(
        HTTPStatus.BAD_REQUEST, "the request breaks the content policy; the user must change it"),
    ErrorCode.INVALID_IMAGE: StatusRow(
        HTTPStatus.BAD_REQUEST, "the uploaded image is invalid or damaged"),
    ErrorCode.IMAGE_GENERATE_FAIL: StatusRow(
        HTTPStatus.BAD_GATEWAY, "the back end failed to generate; the same request may succeed later"),
    ErrorCode.NO_IMAGE_RESULT: StatusRow(
        HTTPStatus.BAD_REQUEST, "the model gave no image for this input; the user must change it"),
})
"""Every built-in code with the status a service answers with and why."""

CUSTOM_CODE_STATUS: Final[HTTPStatus] = HTTPStatus.INTERNAL_SERVER_ERROR
"""The status of a custom code that names none: nothing says the client is
at fault, so the failure counts as the service's own."""


def status_for(code: ErrorCode | CustomErrorCode) -> int:
    """The HTTP status a service answers with for ``code``."""
    if isinstance(code, CustomErrorCode):
        return int(CUSTOM_CODE_STATUS) if code.http_status is None else code.http_status
    row = RESPONSE_STATUSES.get(code)
    # Anything else a result may carry (it is not checked) is a fault here.
    return int(CUSTOM_CODE_STATUS if row is None else row.status)
