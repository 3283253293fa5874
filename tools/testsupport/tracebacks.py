"""The traceback entries palvin's functions add, as the tests read them."""

from __future__ import annotations

import traceback


def entries(exc: BaseException) -> list[tuple[str, str]]:
    """The (file, name) pairs of an exception's traceback, outermost first."""
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(exc.__traceback__)]


def palvin_entries(exc: BaseException) -> list[str]:
    """The names of the traceback entries that palvin's functions added."""
    return [name for filename, name in entries(exc) if filename.startswith("palvin/")]
