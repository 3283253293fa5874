"""One log format for every logger: the request id, and a failure's code, on every record.

palvin's own records about a failure carry ``palvin_code``,
``palvin_code_name``, ``palvin_http_status`` and ``palvin_request_id``. A
service's other loggers, and the frameworks', do not, so a format string
naming them fails on their records. ``ContextFilter``, on a handler, gives
every record that passes it the request id being served (``palvin.request_id``)
and the failure's attributes as None where the record is not a failure's::

    handler = logging.StreamHandler()
    handler.addFilter(palvin.log.ContextFilter())
    handler.setFormatter(logging.Formatter(
        "%(asctime)s %(levelname)s [%(palvin_request_id)s] %(name)s: %(message)s"))
    logging.getLogger().addHandler(handler)

On a handler rather than a logger: a logger's filters see only the records
logged through that logger, not those propagated to it from its children.
"""

from __future__ import annotations

import logging
from typing import Final

from palvin._context import request_id

__all__ = ["FIELDS", "ContextFilter"]

FIELDS: Final[tuple[str, ...]] = ("palvin_code", "palvin_code_name", "palvin_http_status")
"""The failure's attributes ``ContextFilter`` sets to None where a record
lacks them, beside ``palvin_request_id``."""


class ContextFilter(logging.Filter):
    """Gives every record ``palvin_request_id`` (the id of the request or
    task being served, or None) and the failure's attributes (``FIELDS``)
    as None, wherever the record does not have them already: a value given
    through ``extra=`` is never overwritten. It drops no record."""

    def filter(self, record: logging.LogRecord) -> bool:
        fields = record.__dict__
        if "palvin_request_id" not in fields:
            fields["palvin_request_id"] = request_id()
        for name in FIELDS:
            if name not in fields:
                fields[name] = None
        return True
