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

from palvin._rows import ROWS
from palvin.codes import ErrorCode
from palvin.registry import CustomErrorCode

__all__ = ["CUSTOM_CODE_STATUS", "RESPONSE_STATUSES", "StatusRow", "status_for"]


class StatusRow(NamedTuple):
    """One row of the table: the status and why it fits the code."""

    status: HTTPStatus
    reason: str


RESPONSE_STATUSES: Final[Mapping[ErrorCode, StatusRow]] = MappingProxyType({
    ErrorCode[row.name]: StatusRow(row.status, row.status_reason) for row in ROWS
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
