"""What OpenTelemetry learns of a failure palvin answers or receives: the
server span made by opentelemetry-instrumentation-fastapi (HTTP semantic
conventions, stable form), the counter palvin.failures, and the event on the
caller's span; and that without OpenTelemetry nothing of it is loaded.

Nothing here sets a global provider, which FastAPI's own telemetry would
then take up in every other test: spans go to a tracer provider of each
test's own, handed to the instrumentation, and palvin counts into a meter
provider of the test's own. The global providers are tested in a fresh
interpreter."""

import collections
import sys

import httpx
import pytest

pytest.importorskip("opentelemetry.sdk")
pytest.importorskip("opentelemetry.instrumentation.fastapi")

from fastapi import FastAPI  # noqa: E402
from opentelemetry import baggage, context  # noqa: E402
from opentelemetry.instrumentation.fastapi import FastAPIInstrumentor  # noqa: E402
from opentelemetry.sdk.metrics import Counter, MeterProvider  # noqa: E402
from opentelemetry.sdk.metrics.export import AggregationTemporality, InMemoryMetricReader  # noqa: E402
from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402
from opentelemetry.trace import SpanKind, StatusCode  # noqa: E402

from testsupport import client_for  # noqa: E402
from palvin.codes import ErrorCode  # noqa: E402
from palvin.exceptions import PalvinError, RateLimitError  # noqa: E402
from palvin.handler import raise_for_error, register_error_code  # noqa: E402
import palvin.http._observe as observe  # noqa: E402
from palvin.http import NOT_FOUND, UnknownErrorCode, log_failure, raise_for_response  # noqa: E402
from palvin.http.fastapi import install  # noqa: E402
from palvin.http.starlette import AnswerExceptions  # noqa: E402
from palvin.registry import CustomErrorCode  # noqa: E402
from palvin.result import ServiceResult  # noqa: E402

WATERMARK = CustomErrorCode("WATERMARK", "暂不支持带水印的参考图", http_status=409)
OWN_FAULT = CustomErrorCode("OWN_FAULT", "内部故障")  # no status of its own: 500


class CustomError(PalvinError):
    error_code = OWN_FAULT


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no str")


@pytest.fixture
def reader(monkeypatch):
    """What palvin counts during the test, read as deltas."""
    reader = InMemoryMetricReader(preferred_temporality={Counter: AggregationTemporality.DELTA})
    provider = MeterProvider(metric_readers=[reader])
    # palvin's counter, made as for the global provider, from this one.
    monkeypatch.setattr(observe, "_loaded", observe._make(provider))
    yield reader
    provider.shutdown()


def counted(reader):
    """palvin.failures since the last read: {(error.type, status): count}."""
    counts = collections.Counter()
    data = reader.get_metrics_data()
    for resource in data.resource_metrics if data else ():
        for scope in resource.scope_metrics:
            for metric in scope.metrics:
                if metric.name != "palvin.failures":
                    continue
                assert (scope.scope.name, metric.unit) == ("palvin", "{failure}")
                for point in metric.data.data_points:
                    attributes = dict(point.attributes)
                    assert set(attributes) == {"error.type", "http.response.status_code"}
                    counts[attributes["error.type"], attributes["http.response.status_code"]] += point.value
    return dict(counts)


@pytest.fixture
def exporter():
    return InMemorySpanExporter()


@pytest.fixture
def tracer_provider(exporter):
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield provider
    provider.shutdown()


async def endpoint(case: str) -> ServiceResult[dict]:
    match case:
        case "busy":
            raise_for_error(ErrorCode.SERVICE_BUSY, extra_data={"retry_after": 3, "prompt": "秘密"})
        case "limited":
            raise_for_error(ErrorCode.RATE_LIMIT)
        case "banned":
            return ServiceResult.fail(ErrorCode.PROMPT_BANNED)
        case "crash":
            raise RuntimeError("db password=hunter2")
        case "watermark":
            return ServiceResult.fail(WATERMARK)
        case "own fault":
            raise CustomError("内部故障")
    return ServiceResult.success(data={"case": case})


# Both orders: each of palvin and the instrumentation rebuilds the app's
# middleware stack, and the instrumentation leaves an app whose stack it does
# not recognise untraced.
@pytest.fixture(params=["install first", "instrument first"])
def client(request, tracer_provider, reader, monkeypatch):
    app = FastAPI()
    # The instrumentation reads the semantic-conventions mode once per
    # process, when it first instruments an app; here, the stable HTTP form.
    monkeypatch.setenv("OTEL_SEMCONV_STABILITY_OPT_IN", "http")
    if request.param == "install first":
        install(app)
    # Its own HTTP metrics go to a provider of their own, away from palvin's.
    FastAPIInstrumentor.instrument_app(app, tracer_provider=tracer_provider, meter_provider=MeterProvider())
    if request.param == "instrument first":
        install(app)
    app.get("/cases/{case}")(endpoint)
    try:
        with client_for(app, framework="fastapi", raise_server_exceptions=False) as client:
            yield client
    finally:
        FastAPIInstrumentor.uninstrument_app(app)


def server_span(exporter):
    [span] = [span for span in exporter.get_finished_spans() if span.kind is SpanKind.SERVER]
    return span


# (case, status, palvin.error.name, palvin.error.code, exception type recorded or None)
FAILURES = [
    ("busy", 503, "SERVICE_BUSY", 1006, "palvin.exceptions.ServiceBusyError"),
    ("limited", 429, "RATE_LIMIT", 1003, "palvin.exceptions.RateLimitError"),
    ("banned", 400, "PROMPT_BANNED", 3001, None),  # returned: no exception to record
    ("crash", 500, "UNKNOWN_ERROR", 1000, "RuntimeError"),
    # Custom codes nobody registered: named on the span, counted as _OTHER.
    ("watermark", 409, "WATERMARK", None, None),
    ("own fault", 500, "OWN_FAULT", None, f"{__name__}.CustomError"),
]


@pytest.mark.parametrize("case, status, name, code, recorded", FAILURES, ids=[case for case, *_ in FAILURES])
def test_the_server_span_of_an_answered_failure(client, exporter, reader, case, status, name, code, recorded):
    response = client.get(f"/cases/{case}")
    assert response.status_code == status
    span = server_span(exporter)
    attributes = dict(span.attributes)
    assert attributes["palvin.error.name"] == name
    assert attributes["palvin.request_id"] == response.headers["x-request-id"]
    assert attributes.get("palvin.error.code") == code
    # The stable HTTP conventions, and the instrumentation's own error.type
    # (the status for a 5xx) left as it set it.
    assert attributes["http.response.status_code"] == status and "http.status_code" not in attributes
    assert attributes.get("error.type") == (str(status) if status >= 500 else None)
    # ERROR for a 5xx; a 4xx is the client's, and a server span stays unset.
    assert span.status.status_code is (StatusCode.ERROR if status >= 500 else StatusCode.UNSET)
    events = [event for event in span.events if event.name == "exception"]
    if recorded is None:
        assert events == []
    else:
        [event] = events
        assert event.attributes["exception.type"] == recorded
        assert "Traceback" in event.attributes["exception.stacktrace"]
    # extra_data never reaches the span.
    assert "秘密" not in repr(span.to_json())
    assert counted(reader) == {(name if code is not None else "_OTHER", status): 1}


def test_a_success_is_neither_marked_nor_counted(client, exporter, reader):
    assert client.get("/cases/cat").status_code == 200
    span = server_span(exporter)
    assert not any(key.startswith("palvin.") for key in span.attributes)
    assert span.status.status_code is StatusCode.UNSET and span.events == ()
    assert counted(reader) == {}


def test_each_answer_counts_once(client, reader):
    for case in ["busy", "busy", "banned", "cat", "crash", "busy"]:
        client.get(f"/cases/{case}")
    assert counted(reader) == {("SERVICE_BUSY", 503): 3, ("PROMPT_BANNED", 400): 1, ("UNKNOWN_ERROR", 500): 1}


def test_an_app_instrumented_after_it_served_stays_answered_and_gets_traced(tracer_provider, exporter, reader,
                                                                             monkeypatch):
    # Until something wraps the app's build after install, palvin's answering
    # takes the place of Starlette's outermost layer. An instrumentation that
    # rebuilds the stack later expects Starlette's there, and must find it.
    monkeypatch.setenv("OTEL_SEMCONV_STABILITY_OPT_IN", "http")
    app = FastAPI()
    install(app)
    app.get("/cases/{case}")(endpoint)
    # A foreign exception that palvin re-raised would raise here.
    with client_for(app, framework="fastapi") as client:

        def answers() -> list[tuple[int, int]]:
            return [(response.status_code, response.json()["code"])
                    for response in (client.get("/cases/crash"), client.get("/cases/busy"))]

        assert answers() == [(500, 1000), (503, 1006)]
        assert isinstance(app.middleware_stack, AnswerExceptions)  # in Starlette's place
        assert exporter.get_finished_spans() == ()
        FastAPIInstrumentor.instrument_app(app, tracer_provider=tracer_provider, meter_provider=MeterProvider())
        app.middleware_stack = None  # built again on the next request
        try:
            assert answers() == [(500, 1000), (503, 1006)]
        finally:
            FastAPIInstrumentor.uninstrument_app(app)
    spans = [span for span in exporter.get_finished_spans() if span.kind is SpanKind.SERVER]
    assert [(span.attributes["palvin.error.name"], [event.name for event in span.events]) for span in spans] == [
        ("UNKNOWN_ERROR", ["exception"]), ("SERVICE_BUSY", ["exception"])]
    assert counted(reader) == {("UNKNOWN_ERROR", 500): 2, ("SERVICE_BUSY", 503): 2}


def test_an_exception_whose_str_fails_is_still_recorded(tracer_provider, exporter, reader):
    with tracer_provider.get_tracer("test").start_as_current_span("answer"):
        log_failure(ServiceResult.fail(ErrorCode.UNKNOWN_ERROR, exception=Unprintable()))
    [span] = exporter.get_finished_spans()
    [event] = span.events
    assert event.name == "exception" and event.attributes["exception.type"] == f"{__name__}.Unprintable"
    assert "Unprintable" in event.attributes["exception.stacktrace"]
    assert counted(reader) == {("UNKNOWN_ERROR", 500): 1}


def test_log_failure_marks_the_current_span(tracer_provider, exporter, reader):
    """Outside any adapter too: the span current when the failure is answered."""
    tracer = tracer_provider.get_tracer("test")
    # Before any span, in an empty context, and in one that holds no span:
    # counted, and nothing to mark.
    log_failure(ServiceResult.fail(ErrorCode.SERVICE_BUSY))
    token = context.attach(baggage.set_baggage("tenant", "t1"))
    try:
        log_failure(ServiceResult.fail(ErrorCode.SERVICE_BUSY))
    finally:
        context.detach(token)
    with tracer.start_as_current_span("answer"):
        log_failure(ServiceResult.fail(ErrorCode.SERVICE_ERROR), status=502)
        log_failure(ServiceResult.success(data=1))
    [span] = exporter.get_finished_spans()
    assert dict(span.attributes) == {"palvin.error.name": "SERVICE_ERROR", "palvin.error.code": 1001}
    assert (span.status.status_code, span.status.description) == (StatusCode.ERROR, "SERVICE_ERROR")
    # Without a recording span, the failure still counts.
    log_failure(ServiceResult.from_exception(RateLimitError("频率")))
    assert counted(reader) == {("SERVICE_BUSY", 503): 2, ("SERVICE_ERROR", 502): 1, ("RATE_LIMIT", 429): 1}


@pytest.mark.parametrize("response, name, code", [
    (httpx.Response(503, headers={"Retry-After": "5"}), "SERVICE_BUSY", 1006),
    (httpx.Response(409), "WATERMARK", None),
])
def test_a_received_failure_is_an_event_not_an_error(tracer_provider, exporter, reader, response, name, code):
    tracer = tracer_provider.get_tracer("test")
    with tracer.start_as_current_span("call back end", kind=SpanKind.CLIENT), pytest.raises(PalvinError):
        raise_for_response(response, codes={409: WATERMARK})
    with tracer.start_as_current_span("call back end again"):
        raise_for_response(httpx.Response(200))
    failed, succeeded = exporter.get_finished_spans()
    [event] = failed.events
    expected = {"palvin.error.name": name, "http.response.status_code": response.status_code}
    if code is not None:
        expected["palvin.error.code"] = code
    assert (event.name, dict(event.attributes)) == ("palvin.failure_received", expected)
    # A retry may still recover: the span is not marked, nothing is counted.
    assert failed.status.status_code is StatusCode.UNSET and dict(failed.attributes) == {}
    assert succeeded.events == () and counted(reader) == {}


def test_codes_from_outside_are_escaped_and_counted_as_other(tracer_provider, exporter, reader, keep_table):
    """A back end's codes passed on must neither forge an attribute's line
    nor grow the counter's series: only built-in and registered codes, and
    the framework's own for the status, are counted under their names."""
    import palvin.handler as handler

    keep_table(handler, "_ERROR_CODE_MAP")
    register_error_code(OWN_FAULT, CustomError)
    huge = 10**5000
    cases = [
        (ServiceResult.fail(OWN_FAULT), "OWN_FAULT"),  # registered: counted by its name
        (ServiceResult.fail(ErrorCode.SERVICE_BUSY), "SERVICE_BUSY"),
        (ServiceResult.fail(CustomErrorCode("EVIL\nFORGED")), "EVIL\\nFORGED"),
        (ServiceResult.fail(CustomErrorCode("NEVER_REGISTERED_1")), "NEVER_REGISTERED_1"),
        (ServiceResult.fail(CustomErrorCode("NEVER_REGISTERED_2")), "NEVER_REGISTERED_2"),
        (ServiceResult(False, UnknownErrorCode(7777), "x"), "7777"),
        (ServiceResult(False, UnknownErrorCode(huge), "x"), f"<an integer of {huge.bit_length()} bits>"),
    ]
    tracer = tracer_provider.get_tracer("test")
    for result, _ in cases:
        with tracer.start_as_current_span("answer"):
            log_failure(result, status=502)
    # The framework's code for an unknown route, and a back end's code of the
    # same string passed on with another status.
    for status in (404, 500):
        log_failure(ServiceResult.fail(NOT_FOUND), status=status)
    assert [span.attributes["palvin.error.name"] for span in exporter.get_finished_spans()] == [
        name for _, name in cases]
    assert counted(reader) == {("OWN_FAULT", 502): 1, ("SERVICE_BUSY", 502): 1, ("_OTHER", 502): 5,
                               ("NOT_FOUND", 404): 1, ("_OTHER", 500): 1}
    # A back end's failure received: the event's name escaped as well.
    exporter.clear()
    with tracer.start_as_current_span("call back end"), pytest.raises(PalvinError):
        raise_for_response(httpx.Response(409), codes={409: CustomErrorCode("EVIL\rX", http_status=409)})
    [span] = exporter.get_finished_spans()
    assert span.events[0].attributes["palvin.error.name"] == "EVIL\\rX"


# ---- the global providers, and without OpenTelemetry ------------------------------------------------


def test_with_the_global_providers_and_fastapi_own_telemetry(run_python):
    """What a service gets by setting the global providers alone: FastAPI
    makes the server span itself, and palvin marks and counts through them."""
    proc = run_python("""
        from fastapi import FastAPI
        from fastapi.testclient import TestClient
        from opentelemetry import metrics, trace
        from opentelemetry.sdk.metrics import MeterProvider
        from opentelemetry.sdk.metrics.export import InMemoryMetricReader
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from opentelemetry.trace import SpanKind, StatusCode

        from palvin.codes import ErrorCode
        from palvin.handler import raise_for_error
        from palvin.http.fastapi import install
        from palvin.result import ServiceResult

        exporter, reader = InMemorySpanExporter(), InMemoryMetricReader()
        tracer_provider = TracerProvider()
        tracer_provider.add_span_processor(SimpleSpanProcessor(exporter))
        trace.set_tracer_provider(tracer_provider)
        metrics.set_meter_provider(MeterProvider(metric_readers=[reader]))

        app = FastAPI()
        install(app)

        @app.get("/busy")
        async def busy() -> ServiceResult[int]:
            raise_for_error(ErrorCode.SERVICE_BUSY)

        with TestClient(app) as client:
            assert client.get("/busy").status_code == 503
            assert client.get("/busy").status_code == 503
        spans = [span for span in exporter.get_finished_spans() if span.kind is SpanKind.SERVER]
        assert len(spans) == 2, spans
        for span in spans:
            assert span.attributes["palvin.error.name"] == "SERVICE_BUSY"
            assert span.attributes["palvin.error.code"] == 1006
            assert span.attributes["error.type"] == "503"  # FastAPI's own
            assert span.status.status_code is StatusCode.ERROR
            assert [event.name for event in span.events] == ["exception"]
        [metric] = [metric for resource in reader.get_metrics_data().resource_metrics
                    for scope in resource.scope_metrics if scope.scope.name == "palvin"
                    for metric in scope.metrics]
        [point] = metric.data.data_points
        assert (metric.name, metric.unit, point.value, dict(point.attributes)) == (
            "palvin.failures", "{failure}", 2, {"error.type": "SERVICE_BUSY", "http.response.status_code": 503})
    """)
    assert proc.returncode == 0, proc.stderr


ANSWER_FAILURES = """
    from palvin.codes import ErrorCode
    from palvin.handler import raise_for_error
    from palvin.http import log_failure, raise_for_response
    from palvin.http.starlette import install
    from palvin.result import ServiceResult
    from starlette.applications import Starlette
    from starlette.routing import Route
    from starlette.testclient import TestClient
    import httpx

    async def busy(request):
        raise_for_error(ErrorCode.SERVICE_BUSY)

    app = Starlette(routes=[Route("/busy", busy)])
    install(app)
    with TestClient(app) as client:
        assert client.get("/busy").status_code == 503
    log_failure(ServiceResult.fail(ErrorCode.RATE_LIMIT))
    try:
        raise_for_response(httpx.Response(429))
    except Exception as exc:
        assert type(exc).__name__ == "RateLimitError"
"""


def test_without_opentelemetry_loaded_palvin_loads_none_of_it(run_python):
    # It is installed here; palvin must not be the one to load it.
    proc = run_python("""
    import sys
    import warnings
    warnings.filterwarnings("ignore", message=".*httpx2")
    """ + ANSWER_FAILURES + """
    loaded = [name for name in sys.modules if name.startswith("opentelemetry")]
    assert loaded == [], loaded

    # FastAPI loads the API itself; palvin's adapter adds nothing to it.
    import fastapi
    before = {name for name in sys.modules if name.startswith("opentelemetry")}
    import palvin.http.fastapi
    app = fastapi.FastAPI()
    palvin.http.fastapi.install(app)
    app.get("/busy")(lambda: raise_for_error(ErrorCode.SERVICE_BUSY))
    with TestClient(app) as client:
        assert client.get("/busy").status_code == 503
    added = {name for name in sys.modules if name.startswith("opentelemetry")} - before
    assert added == set(), added
    """)
    assert proc.returncode == 0, proc.stderr


def test_a_broken_opentelemetry_is_left_alone(run_python):
    # A module of it is present but the API cannot be imported: failures are
    # answered as ever, and the import is not tried again for each.
    proc = run_python("""
    import sys
    import warnings
    warnings.filterwarnings("ignore", message=".*httpx2")
    sys.modules["opentelemetry.trace"] = None  # what a failed import leaves
    import palvin.http._observe as observe
    """ + ANSWER_FAILURES + """
    assert observe._unavailable and observe._loaded is None
    """)
    assert proc.returncode == 0, proc.stderr


def test_the_instrumentation_layers_palvin_steps_inside_are_still_opentelemetry_s(client):
    """The one framework detail palvin reads that no public name gives: the
    instrumentation's own layers just inside the ServerErrorMiddleware it
    puts around the app are told by their module. If a release renames that
    module or drops those layers, this fails, rather than palvin silently
    sitting outside a layer that records every exception on the span."""
    client.get("/cases/cat")  # the stack is built by the first request
    layers = []
    layer = client.app.middleware_stack
    while layer is not None:
        layers.append(layer)
        layer = getattr(layer, "app", None)
    [answering] = [index for index, layer in enumerate(layers) if isinstance(layer, AnswerExceptions)]
    outside = type(layers[answering - 1])
    assert outside.__module__.startswith("opentelemetry."), (
        f"AnswerExceptions sits inside {outside.__module__}.{outside.__qualname__}: the instrumentation's "
        "stack changed shape, see palvin.http.starlette._answer_inside")


@pytest.mark.parametrize("handler", ["WSGI", "ASGI"])
def test_django_tells_the_current_span_and_the_counter(tracer_provider, exporter, reader, handler):
    """Django has no instrumentation here: a span made current around the
    request stands for a server span, and reaches the views (an async one's
    thread too) as Django copies the context."""
    import asyncio

    import django_app  # noqa: F401  (configures Django)
    from django.test import AsyncClient, Client

    tracer = tracer_provider.get_tracer("test")
    statuses = []
    for path in ["/limited", "/broken", "/nowhere", "/image"]:
        with tracer.start_as_current_span(path):
            if handler == "ASGI":
                statuses.append(asyncio.run(AsyncClient().get(path, headers={"X-Request-ID": "t-1"})).status_code)
            else:
                statuses.append(Client().get(path, headers={"X-Request-ID": "t-1"}).status_code)
    assert statuses == [429, 500, 404, 200]
    spans = {span.name: span for span in exporter.get_finished_spans()}
    seen = {path: ({key: value for key, value in span.attributes.items() if key.startswith("palvin.")},
                   span.status.status_code, [event.attributes["exception.type"] for event in span.events])
            for path, span in spans.items()}
    assert seen == {
        "/limited": ({"palvin.error.name": "RATE_LIMIT", "palvin.error.code": 1003, "palvin.request_id": "t-1"},
                     StatusCode.UNSET, ["palvin.exceptions.RateLimitError"]),
        "/broken": ({"palvin.error.name": "UNKNOWN_ERROR", "palvin.error.code": 1000, "palvin.request_id": "t-1"},
                    StatusCode.ERROR, ["RuntimeError"]),
        # Django's page: no exception.
        "/nowhere": ({"palvin.error.name": "NOT_FOUND", "palvin.request_id": "t-1"}, StatusCode.UNSET, []),
        "/image": ({}, StatusCode.UNSET, []),
    }
    assert "秘密" not in repr([span.to_json() for span in spans.values()])
    assert counted(reader) == {("RATE_LIMIT", 429): 1, ("UNKNOWN_ERROR", 500): 1, ("NOT_FOUND", 404): 1}
