"""What palvin knows of a code beyond the catalogue, wherever it is used.

Below every layer that carries a failure somewhere (HTTP, retries, Celery,
jobs): a code's plain value and the name it is logged by, the integer code
of a newer back end (``UnknownErrorCode``), the custom codes this process
registered, a code's default message in English and whether a retry may
help, both from the rows of ``palvin._rows``, and the readers of what an
exception's ``extra_data`` says of the back end (``retry_after``,
``backend_status``). Nothing here knows of HTTP; ``palvin.http`` re-exports
the names it has always offered.
"""

from __future__ import annotations

from collections.abc import Mapping
from types import MappingProxyType
from typing import Final, Literal, NamedTuple, TypeIs, cast

import palvin.handler
from palvin._rows import ROWS
from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.registry import CustomErrorCode

__all__ = [
    "DEFAULT_LANGUAGE",
    "ENGLISH_FALLBACK",
    "ENGLISH_MESSAGES",
    "LANGUAGES",
    "RETRYABLE",
    "RETRY_AFTER_LIMIT",
    "Language",
    "RetryRow",
    "UnknownErrorCode",
    "backend_status",
    "code_value",
    "delay_value",
    "extra_value",
    "identify",
    "is_status",
    "loggable",
    "message_for",
    "registered_classes",
    "registered_code",
    "retry_after",
]


# -- a code's value and name ---------------------------------------------------

class UnknownErrorCode(int):
    """An integer code that no ``ErrorCode`` member has: a newer back end's.

    ``result_from_body`` keeps such a code rather than guessing one, so a
    service that passes the result on sends the same number. It is an
    ``int`` that looks like a member where results and messages read one:
    ``value`` and ``code`` are the number, ``name`` is ``"UNKNOWN_<n>"`` and
    ``msg`` is the catalogue's fallback text ("未知错误码: <n>"). Its status
    at this service is ``CUSTOM_CODE_STATUS`` (500), as for any code nobody
    here knows.
    """

    __slots__ = ()

    @property
    def value(self) -> int:
        """The number, as a plain int (what ``to_dict`` sends)."""
        return int(self)

    @property
    def code(self) -> int:
        """The number, as a plain int."""
        return int(self)

    @property
    def name(self) -> str:
        """A name for logs, since the code has none of its own."""
        return f"UNKNOWN_{_number_text(self)}"

    @property
    def msg(self) -> str:
        """The catalogue's text for a code it does not know."""
        return get_error_message(int(self))

    def __repr__(self) -> str:
        return f"UnknownErrorCode({int(self)})"

    def __str__(self) -> str:
        # The number, as in messages ("未知错误码: 7777"), not the repr that
        # int's str would otherwise fall back on.
        return int.__repr__(self)

    def __reduce__(self) -> tuple[type[UnknownErrorCode], tuple[int]]:
        return (type(self), (int(self),))


def code_value(code: object) -> int | str:
    """The plain value of ``code``, as a result's dictionary form sends it:
    a built-in (or unknown) code's int, a custom code's string. Anything
    else is taken to be a value already."""
    if isinstance(code, CustomErrorCode):
        return code.code
    if isinstance(code, int) and not isinstance(code, bool):
        return int(code)
    return cast("int | str", code)


# Every failure answered asks this of its code: a member's name is a
# Python-level property, dearer than the look-up.
_MEMBERS: Final[dict[ErrorCode, tuple[str, int]]] = {member: (member.name, int(member)) for member in ErrorCode}


def identify(code: object) -> tuple[str, int | None]:
    """The name a code is known by (a member's name, a custom code's
    string, an unknown number's digits) and the int of a built-in code
    (None for any other). The name goes into log lines and telemetry as it
    is, so one that could start a line of its own is escaped (``loggable``)."""
    if type(code) is ErrorCode:
        return _MEMBERS[code]
    if isinstance(code, CustomErrorCode):
        text = code.code
        # A back end's code passed on, or one a service made of input.
        return (text if text.isprintable() else loggable(text)), None
    if type(code) is int:  # a plain 1003, never a bool
        try:
            member = ErrorCode(code)
        except ValueError:
            pass
        else:
            return member.name, int(member)
    if isinstance(code, int) and not isinstance(code, bool):  # an UnknownErrorCode too
        return _number_text(code), None
    return loggable(str(code)), None


def loggable(text: str) -> str:
    """``text`` as a log line or a telemetry attribute may carry it when it
    comes from outside the process: unchanged when every character is
    printable, else with the others escaped as ``repr`` escapes them, so
    that it cannot start a line of its own (a line feed, a carriage return,
    U+2028) or hide in the terminal."""
    return text if text.isprintable() else repr(text)[1:-1]


def _number_text(number: int) -> str:
    """The digits of ``number``, or what it is when it has more digits than
    the interpreter writes (``sys.set_int_max_str_digits``): a log line
    about it must not fail."""
    try:
        return int.__repr__(number)
    except ValueError:
        return f"<an integer of {number.bit_length()} bits>"


# -- the codes this process registered -----------------------------------------

def registered_classes() -> Mapping[object, object]:
    """The table of codes and their classes that ``raise_for_error`` reads,
    as it is bound now: the one place that knows which custom codes this
    process has registered, since nothing public looks one up by its string."""
    table: object = getattr(palvin.handler, "_ERROR_CODE_MAP", None)
    return cast(Mapping[object, object], table) if isinstance(table, Mapping) else {}


def registered_code(value: str) -> CustomErrorCode | None:
    """The ``CustomErrorCode`` registered (``register_error_code``) under the
    string ``value``, with its message and fields, or None."""
    probe = CustomErrorCode(value)
    for key in registered_classes():
        if isinstance(key, CustomErrorCode) and key == probe:
            return key
    return None


# -- default messages in the languages offered ---------------------------------

type Language = Literal["zh", "en"]
"""A language messages are sent in, by its primary language subtag."""

LANGUAGES: Final[tuple[Language, ...]] = ("zh", "en")
"""The languages offered, the default first."""

DEFAULT_LANGUAGE: Final[Language] = "zh"

ENGLISH_MESSAGES: Final[Mapping[ErrorCode, str]] = MappingProxyType({
    ErrorCode[row.name]: row.msg_en for row in ROWS
})
"""The English message of every built-in code, beside the Chinese catalogue."""

ENGLISH_FALLBACK: Final[str] = "Unknown error code: {code}"
"""The English form of the catalogue's "未知错误码: {code}"."""


def message_for(code: ErrorCode | CustomErrorCode | int, language: Language) -> str | None:
    """The default message of ``code`` in ``language``.

    Chinese is ``get_error_message(code)``. English is the table's entry, a
    custom code's ``msg_en`` (its ``msg`` when it has none), or the English
    fallback for a code nobody knows. Like the catalogue, it is None only
    for a custom code without a message.
    """
    if language == "zh":
        return get_error_message(code)
    if isinstance(code, CustomErrorCode):
        return code.msg if code.msg_en is None else code.msg_en
    fallback = ENGLISH_FALLBACK.format(code=code)
    try:
        member = ErrorCode(code)  # a plain 1003 finds its member, as in the catalogue
    except ValueError:
        return fallback
    return ENGLISH_MESSAGES.get(member, fallback)


# -- whether a retry may help --------------------------------------------------

class RetryRow(NamedTuple):
    """One row of the table: whether the same request may succeed when sent
    again, and why."""

    retryable: bool
    reason: str


RETRYABLE: Final[Mapping[ErrorCode, RetryRow]] = MappingProxyType({
    ErrorCode[row.name]: RetryRow(row.retryable, row.retry_reason) for row in ROWS
})
"""Every built-in code, retryable or not, and why. A custom code says it
itself: ``CustomErrorCode(..., retryable=True)``."""


# -- what an exception says of the back end ------------------------------------

RETRY_AFTER_LIMIT: Final[int] = 86_400
"""The longest Retry-After delay taken at its word, in seconds (one day);
a longer one is treated as absent rather than passed on."""


def retry_after(exc: BaseException) -> float | None:
    """The delay, in seconds, that the back end asked for before a retry:
    the ``"retry_after"`` of a palvin exception's ``extra_data`` (put there
    by ``raise_for_response``, or by the service itself) when it is a number
    from 0 to ``RETRY_AFTER_LIMIT``; None otherwise and for other exceptions."""
    return delay_value(extra_value(exc, "retry_after"))


def delay_value(value: object) -> float | None:
    """``value`` as a delay in seconds that can be sent and waited for: a
    number (not a bool) from 0 to ``RETRY_AFTER_LIMIT``; None otherwise."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if not 0 <= value <= RETRY_AFTER_LIMIT:  # NaN fails both comparisons
        return None
    return float(value)


def backend_status(exc: BaseException) -> int | None:
    """The back end's HTTP status: the ``"status"`` of a palvin exception's
    ``extra_data`` (put there by ``raise_for_response``) when it is an HTTP
    status; None otherwise and for other exceptions."""
    value = extra_value(exc, "status")
    return int(value) if is_status(value) else None


def is_status(value: object) -> TypeIs[int]:
    """Whether ``value`` is an HTTP status: an int (not a bool) from 100 to 599."""
    return isinstance(value, int) and not isinstance(value, bool) and 100 <= value <= 599


def extra_value(exc: BaseException, key: str) -> object:
    """The ``key`` of a palvin exception's ``extra_data`` when that is a
    mapping; None otherwise and for other exceptions."""
    if not isinstance(exc, PalvinError):
        return None
    data = exc.extra_data
    # A dict nearly always: the ABC's check only for the rest.
    return data.get(key) if type(data) is dict or isinstance(data, Mapping) else None
