"""The call to the back end: its HTTP status (and Retry-After) as a code.

The response types describe those of httpx and requests (``status_code``)
and of aiohttp (``status``), or anything else with a status and
case-insensitive headers, without importing any of them; ``_client`` reads
them.
"""

from __future__ import annotations

import math
import re
from collections.abc import Mapping
from datetime import UTC, datetime
from types import MappingProxyType
from typing import Any, Final, Protocol

from palvin._facts import RETRY_AFTER_LIMIT
from palvin.codes import ErrorCode
from palvin.registry import CustomErrorCode

__all__ = [
    "BACKEND_CODES",
    "BACKEND_DEFAULT_CODE",
    "BackendResponse",
    "Headers",
    "code_for_status",
    "parse_retry_after",
]

BACKEND_CODES: Final[Mapping[int, ErrorCode]] = MappingProxyType({
    400: ErrorCode.INVALID_PARAMS,
    401: ErrorCode.AUTHENTICATION_ERROR,
    402: ErrorCode.QUOTA_EXCEEDED,
    403: ErrorCode.AUTHENTICATION_ERROR,  # the key may not do this
    408: ErrorCode.SERVICE_TIMEOUT,
    422: ErrorCode.INVALID_PARAMS,
    429: ErrorCode.RATE_LIMIT,
    451: ErrorCode.CONTENT_POLICY_VIOLATION,
    500: ErrorCode.SERVICE_ERROR,
    502: ErrorCode.SERVICE_ERROR,
    503: ErrorCode.SERVICE_BUSY,
    504: ErrorCode.SERVICE_TIMEOUT,
})
"""What a back end's failure status means, as a code."""

BACKEND_DEFAULT_CODE: Final[ErrorCode] = ErrorCode.SERVICE_ERROR
"""The code of every other status that is not a success (2xx): the back end
refused and did not say why in a way this table knows."""



class Headers(Protocol):
    """Response headers: a mapping whose ``get`` ignores the name's case."""

    def get(self, key: str, /) -> Any: ...


class _StatusCodeResponse(Protocol):
    """httpx and requests."""

    @property
    def status_code(self) -> int: ...
    @property
    def headers(self) -> Headers: ...


class _StatusResponse(Protocol):
    """aiohttp, and the standard library's http.client."""

    @property
    def status(self) -> int: ...
    @property
    def headers(self) -> Headers: ...


type BackendResponse = _StatusCodeResponse | _StatusResponse
"""A back end's response: a status and headers."""


def code_for_status(
    status: int, codes: Mapping[int, ErrorCode | CustomErrorCode] | None = None
) -> ErrorCode | CustomErrorCode:
    """The code for a back end's HTTP status: ``codes`` first (a service's own
    table), then ``BACKEND_CODES``; any 2xx is ``ErrorCode.SUCCESS``, and
    every other status ``BACKEND_DEFAULT_CODE``."""
    if codes is not None and status in codes:
        return codes[status]
    if status in BACKEND_CODES:
        return BACKEND_CODES[status]
    return ErrorCode.SUCCESS if 200 <= status <= 299 else BACKEND_DEFAULT_CODE


# Retry-After is delta-seconds or an HTTP-date, which has one preferred form
# and two obsolete ones a recipient still accepts. All are case-sensitive and
# ASCII, and an HTTP-date is always UTC.
_DELTA_SECONDS = re.compile(r"[0-9]+", re.ASCII)
_MONTHS: Final = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
_MONTH = "(?P<month>" + "|".join(_MONTHS) + ")"
_DAY = "(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun)"
_LONG_DAY = "(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday)"
_TIME = "(?P<hour>[0-9]{2}):(?P<minute>[0-9]{2}):(?P<second>[0-9]{2})"
_HTTP_DATES: Final = tuple(re.compile(pattern, re.ASCII) for pattern in (
    rf"{_DAY}, (?P<day>[0-9]{{2}}) {_MONTH} (?P<year>[0-9]{{4}}) {_TIME} GMT",  # IMF-fixdate
    rf"{_LONG_DAY}, (?P<day>[0-9]{{2}})-{_MONTH}-(?P<year>[0-9]{{2}}) {_TIME} GMT",  # RFC 850
    rf"{_DAY} {_MONTH} (?P<day>[0-9]{{2}}| [0-9]) {_TIME} (?P<year>[0-9]{{4}})",  # asctime
))


def parse_retry_after(value: str | None, *, now: datetime | None = None) -> int | None:
    """The delay a ``Retry-After`` value asks for, in whole seconds, or None.

    Accepts delta-seconds ("120") and HTTP-dates ("Wed, 21 Oct 2015 07:28:00
    GMT", also the two obsolete forms); a date in the past means 0. None is
    the answer for anything else: no header, garbage, a negative number, an
    impossible date, or a delay above ``RETRY_AFTER_LIMIT``. ``now`` (aware)
    stands in for the clock.
    """
    if not isinstance(value, str):
        return None
    text = value.strip(" \t")
    if _DELTA_SECONDS.fullmatch(text):
        # The length is checked before int(): a huge digit string is
        # refused, not parsed.
        digits = text.lstrip("0") or "0"
        if len(digits) > len(str(RETRY_AFTER_LIMIT)):
            return None
        delay = int(digits)
    else:
        current = now or datetime.now(UTC)
        when = _parse_http_date(text, current)
        if when is None:
            return None
        delay = max(0, math.ceil((when - current).total_seconds()))
    return delay if delay <= RETRY_AFTER_LIMIT else None


def _parse_http_date(text: str, now: datetime) -> datetime | None:
    for pattern in _HTTP_DATES:
        match = pattern.fullmatch(text)
        if match:
            break
    else:
        return None
    year = int(match["year"])
    if year < 100:
        # A two-digit year more than 50 years ahead is in the past century.
        year += now.year - now.year % 100
        if year > now.year + 50:
            year -= 100
    try:
        return datetime(
            year, _MONTHS.index(match["month"]) + 1, int(match["day"]),
            int(match["hour"]), int(match["minute"]), int(match["second"]), tzinfo=UTC,
        )
    except ValueError:  # 31 Feb, 25 o'clock, a leap second
        return None
