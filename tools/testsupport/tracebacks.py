"""The traceback entries palvin's functions add, as the tests read them, and
palvin's exceptions as raised, for the tests to compare."""

from __future__ import annotations

import traceback

from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error


def entries(exc: BaseException) -> list[tuple[str, str]]:
    """The (file, name) pairs of an exception's traceback, outermost first."""
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(exc.__traceback__)]


def palvin_entries(exc: BaseException) -> list[str]:
    """The names of the traceback entries that palvin's functions added."""
    return [name for filename, name in entries(exc) if filename.startswith("palvin/")]


def raised(code, *args, **kwargs):
    """The exception ``raise_for_error`` raises for these arguments, caught."""
    try:
        raise_for_error(code, *args, **kwargs)
    except PalvinError as exc:
        return exc
    raise AssertionError("raise_for_error returned")


def exception_fields(exc):
    """What makes two palvin exceptions the same: class, args, code, message,
    extra_data and the context keywords."""
    return (type(exc), exc.args, exc.error_code, exc.error_msg, exc.extra_data, vars(exc))
