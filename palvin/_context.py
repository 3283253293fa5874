"""What is being served now: the request (or task) id, and the client's language.

The adapters set it for each request they serve, ``palvin.celery`` for each
task a worker runs, from the id its caller sent; anything that runs inside,
log filters and calls to a back end included, reads it from here. A context
variable, so that concurrent requests (threads or asyncio tasks) each see
their own, and a thread pool that copies the context sees the request that
handed it the work.
"""

from __future__ import annotations

import random
import re
from collections.abc import Iterator
from contextlib import contextmanager
from contextvars import ContextVar, Token
from typing import Final

__all__ = [
    "SERVING",
    "accept_language",
    "new_request_id",
    "request_id",
    "request_id_for",
    "serving",
    "usable_request_id",
]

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


# A request id taken from the client: short, visible ASCII, so that it can
# go into a log line and a header as it is.
_CLIENT_REQUEST_ID: Final = re.compile(r"[\x21-\x7e]{1,128}", re.ASCII)


def request_id_for(*sent: str | bytes) -> str:
    """The id of a request whose ``X-Request-ID`` header lines are ``sent``:
    the first that is usable as it is (``usable_request_id``), else a new
    one (``new_request_id``)."""
    for value in sent:
        usable = usable_request_id(value)
        if usable is not None:
            return usable
    return new_request_id()


def usable_request_id(sent: str | bytes) -> str | None:
    """``sent``, a client's ``X-Request-ID`` (or what a task message carried), when it is 1 to 128 visible
    ASCII characters (it can go into a log line and a header as it is);
    else None."""
    text = bytes(sent).decode("latin-1") if isinstance(sent, (bytes, bytearray, memoryview)) else sent
    return text if _CLIENT_REQUEST_ID.fullmatch(text) else None


def new_request_id() -> str:
    """A new request id: 32 random hex digits."""
    # Random, not secret: an id says which request, and grants nothing. The
    # module's own generator, which a child reseeds after fork(), so that
    # workers do not repeat each other's ids.
    return random.getrandbits(128).to_bytes(16).hex()
