"""What OpenTelemetry learns of a failure, through its API alone.

A failure palvin answers is handled, so it never reaches the HTTP
instrumentation as an exception: its server span would show only a status.
Here the current span gets the code (``palvin.error.name``, and
``palvin.error.code`` for a built-in code), an exception event when the
failure carries an exception, and status ERROR for a 5xx; a 4xx stays unset,
as the HTTP semantic conventions want for server spans. The instrumentation's
own ``error.type`` on the span is left alone. The counter ``palvin.failures``
counts answered failures by ``error.type`` (the code's name; ``_OTHER`` for
a code neither built in, registered, nor the framework's own for the status,
as the semantic conventions do, so that a back end passing on codes of its
own cannot grow the set of series)
and ``http.response.status_code``. A failure received from a back end adds an
event to the current span and leaves its status alone, since a retry may
still recover.

OpenTelemetry is used only once the service itself (or a library of its,
such as FastAPI) has loaded it: until then no span can be recording and no
meter provider is set, so there is nothing to tell. A service without it
pays two dictionary look-ups per failure, and nothing of OpenTelemetry is
imported on palvin's behalf.
"""

from __future__ import annotations

import sys
import threading
import traceback
from collections.abc import Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Final

from palvin._facts import identify, registered_classes
from palvin.registry import CustomErrorCode

from ._framework import framework_code

if TYPE_CHECKING:
    from types import ModuleType

    from opentelemetry.metrics import Counter, MeterProvider
    from opentelemetry.trace import Span

__all__ = [
    "CODE_ATTRIBUTE",
    "FAILURES_METRIC",
    "NAME_ATTRIBUTE",
    "OTHER_TYPE",
    "REQUEST_ID_ATTRIBUTE",
    "RECEIVED_EVENT",
    "failure_answered",
    "failure_received",
]

NAME_ATTRIBUTE: Final = "palvin.error.name"
REQUEST_ID_ATTRIBUTE: Final = "palvin.request_id"
CODE_ATTRIBUTE: Final = "palvin.error.code"
FAILURES_METRIC: Final = "palvin.failures"
RECEIVED_EVENT: Final = "palvin.failure_received"
OTHER_TYPE: Final = "_OTHER"
"""The ``error.type`` a failure is counted under when its code is neither
built in, registered in this process, nor the framework's own for the
status answered (``framework_code``)."""
# The HTTP semantic conventions' names; the semantic-conventions package
# that spells them is no dependency of the API.
_ERROR_TYPE: Final = "error.type"
_STATUS_CODE: Final = "http.response.status_code"


@dataclass(frozen=True, slots=True)
class _Api:
    trace: ModuleType
    context: ModuleType
    failures: Counter


_loaded: _Api | None = None
_unavailable = False
_lock = threading.Lock()


def _api() -> _Api | None:
    """The loaded API, or None while the service has not loaded it."""
    if _loaded is not None:
        return _loaded
    modules = sys.modules
    if _unavailable or ("opentelemetry.trace" not in modules and "opentelemetry.metrics" not in modules):
        return None
    return _load()


def _load() -> _Api | None:
    global _loaded, _unavailable
    with _lock:
        if _loaded is None and not _unavailable:
            try:
                _loaded = _make()
            except ImportError:  # a part of it without the API: never ask again
                _unavailable = True
        return _loaded


def _make(meter_provider: MeterProvider | None = None) -> _Api:
    """The API and the counter, from ``meter_provider`` or else the global
    one (a proxy until the service sets it, which then counts)."""
    from opentelemetry import context, metrics, trace

    from palvin import __version__

    meter = metrics.get_meter("palvin", __version__, meter_provider)
    failures = meter.create_counter(
        FAILURES_METRIC, unit="{failure}", description="Failures palvin answered, by code and HTTP status"
    )
    return _Api(trace, context, failures)


def _attributes(name: str, number: int | None) -> dict[str, str | int]:
    if number is None:
        return {NAME_ATTRIBUTE: name}
    return {NAME_ATTRIBUTE: name, CODE_ATTRIBUTE: number}


def failure_answered(
    name: str,
    number: int | None,
    status: int,
    exception: BaseException | None,
    request_id: str | None = None,
    code: object = None,
) -> None:
    """Tell the current span and the counter that a failure, its code
    ``code`` named ``name`` (and numbered ``number`` when built in), was
    answered with ``status`` to the request ``request_id``."""
    api = _loaded or _api()  # once loaded, without a call
    if api is None:
        return
    # Outside any traced request the context is empty and holds no span:
    # asking it for one would take three calls more.
    current = api.context.get_current()
    span: Span | None = api.trace.get_current_span(current) if current else None
    if span is not None and span.is_recording():
        attributes = _attributes(name, number)
        if request_id is not None:
            attributes[REQUEST_ID_ATTRIBUTE] = request_id
        span.set_attributes(attributes)
        if exception is not None:
            _record_exception(span, exception)
        if status >= 500:
            span.set_status(api.trace.StatusCode.ERROR, name)
    counted = name if number is not None or _known(code, status) else OTHER_TYPE
    api.failures.add(1, {_ERROR_TYPE: counted, _STATUS_CODE: status})


def _known(code: object, status: int) -> bool:
    """Whether ``code`` is a custom code this process knows: one it
    registered, or the framework's own for ``status`` (NOT_FOUND for a 404).
    Both sets are bounded, the one by the service, the other by HTTP."""
    if not isinstance(code, CustomErrorCode):
        return False
    return code in registered_classes() or (400 <= status <= 599 and code == framework_code(status))


def failure_received(code: object, status: int) -> None:
    """Add an event for a back end's failure to the current span, which is
    not marked as failed: a retry may still recover."""
    api = _api()
    if api is None:
        return
    span: Span = api.trace.get_current_span()
    if span.is_recording():
        attributes: Mapping[str, str | int] = {**_attributes(*identify(code)), _STATUS_CODE: status}
        span.add_event(RECEIVED_EVENT, attributes)


def _record_exception(span: Span, exception: BaseException) -> None:
    try:
        span.record_exception(exception)
    except Exception:
        # An SDK renders the message with str(), which an exception of the
        # service's may fail; the event then says so instead.
        span.add_event("exception", {
            "exception.type": _qualified_name(type(exception)),
            "exception.message": "<the exception's str() failed>",
            "exception.stacktrace": "".join(traceback.format_exception(exception)),
        })


def _qualified_name(cls: type) -> str:
    module = cls.__module__
    return cls.__qualname__ if module in (None, "builtins") else f"{module}.{cls.__qualname__}"
