"""What a client asks for in its request headers: the language of messages
(Accept-Language) and the form of a failure (Accept).

Messages are in Chinese (the catalogue's own) or English; Chinese is the
default: for a missing, malformed or unsatisfiable header, and on a tie. A
failure goes out as problem+json only to a client that strictly prefers it
to palvin's JSON.
"""

from __future__ import annotations

import re

from palvin._facts import DEFAULT_LANGUAGE, LANGUAGES, Language

__all__ = ["negotiate_language", "prefers_problem"]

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


# RFC 9110: a media range, then parameters, one of which may be the weight.
_MEDIA_RANGE = re.compile(r"(\*/\*|[!#$%&'*+.^_`|~0-9A-Za-z-]+/(?:\*|[!#$%&'*+.^_`|~0-9A-Za-z-]+))", re.ASCII)
_WEIGHT = re.compile(r"[qQ]=(0(?:\.[0-9]{0,3})?|1(?:\.0{0,3})?)", re.ASCII)
_PROBLEM = ("application", "problem+json")
_JSON = ("application", "json")


def prefers_problem(accept: str | None) -> bool:
    """Whether a request's Accept header prefers ``application/problem+json``
    to ``application/json``.

    Each of the two takes the weight of the most specific range that names
    it ("application/json", then "application/*", then "*/*"). The heavier
    wins; of equal weights, the one named by the more specific range, then
    the one listed first. Only a strict preference counts: a missing or
    malformed header, or one range standing for both, keeps palvin's form.
    """
    if not accept or "problem" not in accept.lower():
        return False  # what nearly every request sends: no need to parse it
    ranges = _parse_accept(accept)
    if not ranges:
        return False
    problem, json = _preference(ranges, _PROBLEM), _preference(ranges, _JSON)
    return problem[0] > 0 and problem > json


def _preference(ranges: list[tuple[str, str, float]], media: tuple[str, str]) -> tuple[float, int, int]:
    """(weight, specificity, -position) of the range that decides for ``media``."""
    best = (0.0, 0, 0)
    best_specificity = 0
    for position, (kind, subtype, q) in enumerate(ranges):
        if (kind, subtype) == media:
            specificity = 3
        elif (kind, subtype) == (media[0], "*"):
            specificity = 2
        elif (kind, subtype) == ("*", "*"):
            specificity = 1
        else:
            continue
        if specificity > best_specificity:  # the first of the most specific
            best, best_specificity = (q, specificity, -position), specificity
    return best


def _parse_accept(header: str | None) -> list[tuple[str, str, float]]:
    """(type, subtype, weight) of every range, lower case; empty when the
    header is missing or malformed."""
    if not header:
        return []
    ranges: list[tuple[str, str, float]] = []
    for element in header.split(","):
        media, *parameters = element.split(";")
        media = media.strip(" \t")
        if not media and not parameters:
            continue  # empty list elements are allowed
        if _MEDIA_RANGE.fullmatch(media) is None:
            return []
        q = 1.0
        for parameter in parameters:
            parameter = parameter.strip(" \t")
            if parameter[:2] in ("q=", "Q="):
                weight = _WEIGHT.fullmatch(parameter)
                if weight is None:
                    return []
                q = float(weight[1])
        kind, _, subtype = media.lower().partition("/")
        ranges.append((kind, subtype, q))
    return ranges
