"""palvin at the HTTP boundary, in both directions, for any web framework.

- Answering a client: ``status_for`` gives the status for a code
  (``RESPONSE_STATUSES``, with a reason per row), and ``reply_for`` the
  whole answer for a ``ServiceResult``: status, headers and the dictionary
  form as body, with internal exception text held back and the default
  message in the client's language (``negotiate_language``).
- Calling the back end: ``raise_for_response`` raises the exception for a
  failed response, its code from ``code_for_status`` (``BACKEND_CODES``) and
  its ``Retry-After`` read by ``parse_retry_after``.

This package imports no web framework; the adapters do, each only its own:
``palvin.http.starlette`` and ``palvin.http.fastapi``.
"""

from ._backend import (
    BACKEND_CODES,
    BACKEND_DEFAULT_CODE,
    RETRY_AFTER_LIMIT,
    BackendResponse,
    Headers,
    code_for_status,
    parse_retry_after,
    raise_for_response,
)
from ._language import (
    DEFAULT_LANGUAGE,
    ENGLISH_FALLBACK,
    ENGLISH_MESSAGES,
    LANGUAGES,
    Language,
    message_for,
    negotiate_language,
)
from ._reply import LOGGER, Reply, log_failure, reply_for
from ._status import CUSTOM_CODE_STATUS, RESPONSE_STATUSES, StatusRow, status_for

__all__ = [
    "BACKEND_CODES",
    "BACKEND_DEFAULT_CODE",
    "CUSTOM_CODE_STATUS",
    "DEFAULT_LANGUAGE",
    "ENGLISH_FALLBACK",
    "ENGLISH_MESSAGES",
    "LANGUAGES",
    "LOGGER",
    "RESPONSE_STATUSES",
    "RETRY_AFTER_LIMIT",
    "BackendResponse",
    "Headers",
    "Language",
    "Reply",
    "StatusRow",
    "code_for_status",
    "log_failure",
    "message_for",
    "negotiate_language",
    "parse_retry_after",
    "raise_for_response",
    "reply_for",
    "status_for",
]
