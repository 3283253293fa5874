"""palvin at the HTTP boundary, in both directions, for any web framework.

- Answering a client: ``status_for`` gives the status for a code
  (``RESPONSE_STATUSES``, with a reason per row), and ``reply_for`` the
  whole answer for a ``ServiceResult``: status, headers and the dictionary
  form as body, with internal exception text held back and the default
  message in the client's language (``negotiate_language``).
- Calling the back end: ``raise_for_response`` raises the exception for a
  failed response, its code from the body (``result_from_body`` reads
  palvin's form and problem+json) or else from ``code_for_status``
  (``BACKEND_CODES``), and its ``Retry-After`` read by ``parse_retry_after``;
  ``backend_errors`` turns timeouts, failed connections and unreadable
  bodies into exceptions (``TRANSPORT_ERRORS``); ``retry_after`` and
  ``backend_status`` read back what the back end said.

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
)
from ._client import (
    CREDENTIAL_CODES,
    TRANSPORT_ERRORS,
    Credentials,
    TransportErrorRow,
    UnknownErrorCode,
    UnreadableBodyError,
    backend_errors,
    backend_status,
    raise_for_response,
    result_from_body,
    retry_after,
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
    "CREDENTIAL_CODES",
    "CUSTOM_CODE_STATUS",
    "DEFAULT_LANGUAGE",
    "ENGLISH_FALLBACK",
    "ENGLISH_MESSAGES",
    "LANGUAGES",
    "LOGGER",
    "RESPONSE_STATUSES",
    "RETRY_AFTER_LIMIT",
    "TRANSPORT_ERRORS",
    "BackendResponse",
    "Credentials",
    "Headers",
    "Language",
    "Reply",
    "StatusRow",
    "TransportErrorRow",
    "UnknownErrorCode",
    "UnreadableBodyError",
    "backend_errors",
    "backend_status",
    "code_for_status",
    "log_failure",
    "message_for",
    "negotiate_language",
    "parse_retry_after",
    "raise_for_response",
    "reply_for",
    "result_from_body",
    "retry_after",
    "status_for",
]
