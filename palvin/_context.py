"""What is being served now: the request (or task) id, and the client's language.

The adapters set it for each request they serve, ``palvin.celery`` for each
task a worker runs, from the id its caller sent; anything that runs inside,
log filters and calls to a back end included, reads it from here. A context
variable, so that concurrent requests (threads or asyncio tasks) each see
their own, and a thread pool that copies the context sees the request that
handed it the work.
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from contextvars import ContextVar, Token
from typing import Final

__all__ = ["SERVING", "accept_language", "request_id", "serving"]

type Served = tuple[str | None, str | None]
"""(request id, the client's Accept-Language), either None when unknown."""

SERVING: Final[ContextVar[Served | None]] = ContextVar("palvin_serving", default=None)
"""What is being served in this context; None outside any request or task.
An adapter sets it with ``SERVING.set((request_id, accept_language))`` and
resets it with the token when the request is done."""


def request_id() -> str | None:
    """The id of the request or task being served, or None outside one."""
    served = SERVING.get()
    return None if served is None else served[0]


def accept_language() -> str | None:
    """The Accept-Language the client of the request being served sent, or
    None (outside a request, or when it sent none)."""
    served = SERVING.get()
    return None if served is None else served[1]


@contextmanager
def serving(request_id: str | None, accept_language: str | None = None) -> Iterator[None]:
    """Serve with ``request_id`` (and the client's ``accept_language``) as
    what is being served, until the block ends."""
    token: Token[Served | None] = SERVING.set((request_id, accept_language))
    try:
        yield
    finally:
        SERVING.reset(token)
