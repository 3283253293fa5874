"""Messages in the client's language: Chinese (the catalogue's own) or English.

The language comes from the request's Accept-Language header. Chinese is the
default: for a missing, malformed or unsatisfiable header, and on a tie.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from types import MappingProxyType
from typing import Final, Literal

from palvin._rows import ROWS
from palvin.codes import ErrorCode, get_error_message
from palvin.registry import CustomErrorCode

__all__ = [
    "DEFAULT_LANGUAGE",
    "ENGLISH_FALLBACK",
    "ENGLISH_MESSAGES",
    "LANGUAGES",
    "Language",
    "message_for",
    "negotiate_language",
]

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


# RFC 9110: a language-range, then at most a weight ";q=" with up to three
# decimals (OWS around the semicolon). Anything else makes the whole header
# malformed.
_ELEMENT = re.compile(
    r"(?P<range>\*|[A-Za-z]{1,8}(?:-[A-Za-z0-9]{1,8})*)"
    r"(?:[ \t]*;[ \t]*[qQ]=(?P<q>0(?:\.[0-9]{0,3})?|1(?:\.0{0,3})?))?",
    re.ASCII,
)


def negotiate_language(accept_language: str | None) -> Language:
    """The language to answer in, for a request's Accept-Language header.

    Each offered language gets the weight of the ranges naming it by their
    primary subtag ("zh-CN" names "zh"), else the weight of "*"; the
    heaviest wins, and of equal weights the one the client listed first.
    """
    ranges = _parse(accept_language)

    def preference(language: Language) -> tuple[float, int]:
        """Its weight, then how early the client named it."""
        named = [(q, -index) for index, (primary, q) in enumerate(ranges) if primary == language]
        wildcard = [(q, -index) for index, (primary, q) in enumerate(ranges) if primary == "*"]
        return max(named or wildcard, default=(0.0, 0))

    chosen = max(LANGUAGES, key=preference)  # the first of equals: the default
    return chosen if preference(chosen)[0] > 0 else DEFAULT_LANGUAGE


def _parse(header: str | None) -> list[tuple[str, float]]:
    """(primary subtag in lower case, weight) of every range, in order; empty
    when the header is missing or malformed."""
    if not header:
        return []
    ranges: list[tuple[str, float]] = []
    for element in header.split(","):
        element = element.strip(" \t")
        if not element:
            continue  # empty list elements are allowed
        match = _ELEMENT.fullmatch(element)
        if match is None:
            return []
        q = match["q"]
        ranges.append((match["range"].split("-", 1)[0].lower(), 1.0 if q is None else float(q)))
    return ranges
