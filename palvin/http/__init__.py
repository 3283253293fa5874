"""palvin at the HTTP boundary, in both directions, for any web framework.

- Answering a client: ``status_for`` gives the status for a code
  (``RESPONSE_STATUSES``, with a reason per row), and ``reply_for`` the
  whole answer for a ``ServiceResult``: status, headers and the dictionary
  form as body (problem+json when the client prefers it:
  ``prefers_problem``), with internal exception text held back and the
  default message in the client's language (``negotiate_language``);
  ``fail_with_retry_after`` a returned failure that sends Retry-After, and
  ``framework_result`` a web framework's own answer as a failure.
- Waiting on a job (``palvin.jobs``): ``wait_for_job`` (``await_job``)
  polls a job until it is done and returns its result or raises its
  failure; ``job_from_body`` reads a job's body back.
- Calling the back end: ``raise_for_response`` raises the exception for a
  failed response, its code from the body (``result_from_body`` reads
  palvin's form and problem+json) or else from ``code_for_status``
  (``BACKEND_CODES``), and its ``Retry-After`` read by ``parse_retry_after``;
  ``backend_errors`` turns timeouts, failed connections and unreadable
  bodies into exceptions (``TRANSPORT_ERRORS``); ``retry_after`` and
  ``backend_status`` read back what the back end said.

This package imports no web framework; the adapters do, each only its own:
``palvin.http.starlette``, ``palvin.http.fastapi`` and ``palvin.http.django``.
What they share (the request id, negotiation, the answer's parts, one record
of each failure answered for every sink, the app's options) is
``palvin.http._boundary``.
"""

from palvin._facts import (
    DEFAULT_LANGUAGE,
    ENGLISH_FALLBACK,
    ENGLISH_MESSAGES,
    LANGUAGES,
    RETRY_AFTER_LIMIT,
    Language,
    UnknownErrorCode,
    backend_status,
    message_for,
    retry_after,
)

from ._backend import (
    BACKEND_CODES,
    BACKEND_DEFAULT_CODE,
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
    UnreadableBodyError,
    backend_errors,
    outgoing_headers,
    raise_for_response,
    result_from_body,
)
from ._negotiation import negotiate_language, prefers_problem
from ._framework import (
    FRAMEWORK_CODES,
    METHOD_NOT_ALLOWED,
    NOT_FOUND,
    VALIDATION_STATUS,
    field_errors,
    framework_code,
    framework_result,
)
from ._jobs import (
    FIRST_POLL_INTERVAL,
    MAX_POLL_INTERVAL,
    AsyncPollClient,
    NotFoundError,
    PollClient,
    PollResponse,
    await_job,
    job_from_body,
    wait_for_job,
)
from ._reply import (
    CUSTOM_PROBLEM_TYPE_BASE,
    JSON_MEDIA_TYPE,
    PROBLEM_MEDIA_TYPE,
    PROBLEM_TYPE_PREFIX,
    Reply,
    fail_with_retry_after,
    problem_type,
    reply_for,
)
from ._boundary import LOGGER, log_failure
from ._status import CUSTOM_CODE_STATUS, RESPONSE_STATUSES, StatusRow, status_for

__all__ = [
    "BACKEND_CODES",
    "BACKEND_DEFAULT_CODE",
    "CREDENTIAL_CODES",
    "CUSTOM_CODE_STATUS",
    "CUSTOM_PROBLEM_TYPE_BASE",
    "DEFAULT_LANGUAGE",
    "ENGLISH_FALLBACK",
    "ENGLISH_MESSAGES",
    "FIRST_POLL_INTERVAL",
    "FRAMEWORK_CODES",
    "JSON_MEDIA_TYPE",
    "LANGUAGES",
    "LOGGER",
    "MAX_POLL_INTERVAL",
    "METHOD_NOT_ALLOWED",
    "NOT_FOUND",
    "PROBLEM_MEDIA_TYPE",
    "PROBLEM_TYPE_PREFIX",
    "RESPONSE_STATUSES",
    "RETRY_AFTER_LIMIT",
    "TRANSPORT_ERRORS",
    "VALIDATION_STATUS",
    "AsyncPollClient",
    "BackendResponse",
    "Credentials",
    "Headers",
    "Language",
    "NotFoundError",
    "PollClient",
    "PollResponse",
    "Reply",
    "StatusRow",
    "TransportErrorRow",
    "UnknownErrorCode",
    "UnreadableBodyError",
    "await_job",
    "backend_errors",
    "backend_status",
    "code_for_status",
    "fail_with_retry_after",
    "field_errors",
    "framework_code",
    "framework_result",
    "job_from_body",
    "log_failure",
    "message_for",
    "negotiate_language",
    "outgoing_headers",
    "parse_retry_after",
    "prefers_problem",
    "problem_type",
    "raise_for_response",
    "reply_for",
    "result_from_body",
    "retry_after",
    "status_for",
    "wait_for_job",
]
