"""Answering a poll of a job: JobResponse (Starlette), routes that return
a Job[T] (FastAPI) with their OpenAPI description, and views that return a
Job (Django)."""

import asyncio
import logging

import httpx
import pytest
from django.test import AsyncClient, Client, override_settings
from django.urls import path
from fastapi import FastAPI, Response
from opentelemetry.instrumentation.fastapi import FastAPIInstrumentor
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.trace import SpanKind, StatusCode
from pydantic import BaseModel
from starlette.applications import Starlette
from starlette.routing import Route

import django_app  # noqa: F401  (configures Django)
from palvin.exceptions import RateLimitError
from palvin.http import NOT_FOUND, NotFoundError
from palvin.http.fastapi import install as install_fastapi
from palvin.http.starlette import JobResponse
from palvin.http.starlette import install as install_starlette
from palvin.jobs import JOB_CANCELLED, Job, JobState
from palvin.result import ServiceResult
from test_http_otel import counted, exporter, reader, tracer_provider  # noqa: F401  # fixtures
from testsupport import client_for


class Image(BaseModel):
    url: str
    seed: int = 0


LIMITED = ServiceResult.from_exception(RateLimitError(extra_data={"retry_after": 120, "prompt": "a cat"}))
JOBS = {
    "queued": Job(id="queued", state=JobState.QUEUED, poll_after=1.5),
    "running": Job(id="running", state=JobState.RUNNING),
    "succeeded": Job(id="succeeded", state=JobState.SUCCEEDED,
                     result=ServiceResult.success(Image(url="https://images.example/猫.png"))),
    "failed": Job(id="failed", state=JobState.FAILED, result=LIMITED),
    "foreign": Job(id="foreign", state=JobState.FAILED,
                   result=ServiceResult.from_exception(RuntimeError("db at 10.0.0.5"))),
    "cancelled": Job(id="cancelled", state=JobState.CANCELLED, result=ServiceResult.fail(JOB_CANCELLED)),
}
PLAIN = {**JOBS, "succeeded": Job(id="succeeded", state=JobState.SUCCEEDED,
                                  result=ServiceResult.success({"url": "https://images.example/猫.png"}))}


def known(job_id):
    """The job the service knows by ``job_id`` (a succeeded one's payload a
    plain dict); NOT_FOUND for any other, as a service answers it."""
    if job_id not in PLAIN:
        raise NotFoundError()
    return PLAIN[job_id]


async def starlette_poll(request):
    return JobResponse(known(request.path_params["job_id"]), headers={"Vary": "Cookie", "Cache-Control": "no-store"})


def starlette_app(**settings):
    app = Starlette(routes=[Route("/jobs/{job_id}", starlette_poll)])
    install_starlette(app, **settings)
    return app


def fastapi_app(**settings):
    app = FastAPI()
    install_fastapi(app, **settings)

    @app.get("/jobs/{job_id}")
    def poll(job_id: str) -> Job[Image]:
        if job_id not in JOBS:
            raise NotFoundError()
        return JOBS[job_id]

    @app.post("/images")
    def generate(response: Response) -> Job[Image]:
        response.headers["Location"] = "/jobs/queued"
        return JOBS["queued"]

    return app


def django_poll(request, job_id):
    return known(job_id)


urlpatterns = [path("jobs/<str:job_id>", django_poll)]  # the Django project's, under override_settings


class DjangoClient:
    """Django's test client, through PalvinMiddleware and this module's
    URLconf, used as the others' test clients are."""

    def __init__(self, **settings):
        self.settings = override_settings(ROOT_URLCONF=__name__, PALVIN=settings)

    def __enter__(self):
        self.settings.enable()
        return Client()

    def __exit__(self, *exc_info):
        self.settings.disable()


@pytest.fixture(params=["starlette", "fastapi", "django"])
def framework(request):
    return request.param


def client(framework, **settings):
    if framework == "django":
        return DjangoClient(**settings)
    app = starlette_app(**settings) if framework == "starlette" else fastapi_app(**settings)
    return client_for(app, framework=framework)


# job: status, Retry-After, the body's English result (None: not done)
ANSWERS = {
    "queued": (202, "2", None),
    "running": (202, None, None),
    "succeeded": (200, None, {"is_success": True, "code": 0, "msg": "Success",
                              "data": {"url": "https://images.example/猫.png"}}),
    # The failure's own Retry-After is in the body, not on the poll's answer.
    "failed": (200, None, {"is_success": False, "code": 1003, "msg": "Too many requests, please try again later",
                           "data": None}),
    "foreign": (200, None, {"is_success": False, "code": 1000, "msg": "Unknown error", "data": None}),
    "cancelled": (200, None, {"is_success": False, "code": "JOB_CANCELLED", "msg": "The job was cancelled",
                              "data": None}),
}


@pytest.mark.parametrize("job_id", list(ANSWERS))
def test_a_poll_is_answered_by_whether_the_job_is_done(framework, job_id):
    status, retry, result = ANSWERS[job_id]
    with client(framework) as http:
        # A client that prefers problem+json still gets the job's JSON: it is no failure.
        answer = http.get(f"/jobs/{job_id}", headers={"Accept-Language": "en",
                                                       "Accept": "application/problem+json"})
    assert (answer.status_code, answer.headers.get("Retry-After")) == (status, retry)
    assert answer.headers["Content-Type"] == "application/json; charset=utf-8"
    assert answer.headers["X-Request-ID"]  # as on every answer
    if framework == "fastapi" and job_id == "succeeded":
        result = {**result, "data": {**result["data"], "seed": 0}}  # sent as the declared Image
    assert answer.json() == {**JOBS[job_id].to_dict(language="en"), "result": result}
    if framework == "starlette":
        assert answer.headers["Vary"] == "Accept-Language, Cookie" and answer.headers["Cache-Control"] == "no-store"
    if job_id == "succeeded":
        assert "猫" in answer.text  # UTF-8, not \\u escapes


def test_the_body_is_in_the_request_s_language_and_held_back_as_results_are(framework):
    with client(framework) as http:
        assert http.get("/jobs/failed").json()["result"]["msg"] == "请求频率超限，请稍后重试"
        assert http.get("/jobs/failed").json()["retry_after"] == 120
        assert http.get("/jobs/foreign").json()["result"]["msg"] == "未知错误"
    with client(framework, expose_internal_errors=True) as http:
        assert http.get("/jobs/foreign").json()["result"]["msg"] == "RuntimeError: db at 10.0.0.5"


def test_a_poll_is_logged_at_debug_only(framework, caplog):
    caplog.set_level(logging.DEBUG, logger="palvin.http")
    with client(framework) as http:
        http.get("/jobs/failed", headers={"X-Request-ID": "poll-1"})
        http.get("/jobs/queued", headers={"X-Request-ID": "poll-2"})
    records = [record for record in caplog.records if record.name == "palvin.http"]
    assert [(record.levelno, record.getMessage()) for record in records] == [
        (logging.DEBUG, "GET /jobs/failed [poll-1]: answered 200 for job failed, failed"),
        (logging.DEBUG, "GET /jobs/queued [poll-2]: answered 202 for job queued, queued"),
    ]
    assert "a cat" not in caplog.text


def test_a_failed_job_s_poll_is_no_failure_to_count_or_trace(tracer_provider, reader, exporter):  # noqa: F811
    app = fastapi_app()
    FastAPIInstrumentor.instrument_app(app, tracer_provider=tracer_provider, meter_provider=MeterProvider())
    try:
        with client_for(app, framework="fastapi") as http:
            assert http.get("/jobs/failed").status_code == 200
    finally:
        FastAPIInstrumentor.uninstrument_app(app)
    [span] = [span for span in exporter.get_finished_spans() if span.kind is SpanKind.SERVER]
    assert span.status.status_code is StatusCode.UNSET
    assert not {"palvin.error.name", "palvin.error.code"} & set(span.attributes) and not span.events
    assert counted(reader) == {}


@pytest.mark.parametrize("handler", ["WSGI", "ASGI"])
def test_a_failed_job_s_poll_is_no_failure_to_count_or_trace_under_django(tracer_provider, reader, exporter,  # noqa: F811
                                                                           handler):
    """Django has no instrumentation here: a span made current around the
    request stands for a server span, as in the Django adapter's own tests."""
    hooked = []
    with DjangoClient(on_failure=lambda **given: hooked.append(given)):
        with tracer_provider.get_tracer("test").start_as_current_span("poll"):
            if handler == "ASGI":
                status = asyncio.run(AsyncClient().get("/jobs/failed")).status_code
            else:
                status = Client().get("/jobs/failed").status_code
    assert status == 200
    [span] = exporter.get_finished_spans()
    assert (span.status.status_code, dict(span.attributes), span.events) == (StatusCode.UNSET, {}, ())
    assert counted(reader) == {} and hooked == []


def test_fastapi_submits_a_job_with_the_service_s_headers():
    with client("fastapi") as http:
        submitted = http.post("/images")
        assert (submitted.status_code, submitted.headers["Location"]) == (202, "/jobs/queued")


def test_an_unknown_job_is_the_service_s_to_answer(framework):
    with client(framework) as http:
        missing = http.get("/jobs/nobody")
    assert (missing.status_code, missing.json()["code"]) == (404, "NOT_FOUND")


def test_a_django_job_json_cannot_carry_is_a_redacted_500():
    """As a result's payload that JSON cannot carry: the poll's answer
    cannot be made, which is the service's fault."""
    with DjangoClient(), pytest.MonkeyPatch.context() as patch:
        patch.setitem(PLAIN, "odd", Job(id="odd", state=JobState.SUCCEEDED, result=ServiceResult.success({1, 2})))
        answer = Client().get("/jobs/odd")
    assert (answer.status_code, answer.json()["code"], answer.json()["msg"]) == (500, 1000, "未知错误")


def test_openapi_describes_a_job_with_its_payload_s_schema():
    with client("fastapi") as http:
        document = http.get("/openapi.json").json()
    schemas = document["components"]["schemas"]
    responses = document["paths"]["/jobs/{job_id}"]["get"]["responses"]
    job_schema = {"$ref": "#/components/schemas/JobBody_Image_"}
    assert responses["200"]["content"]["application/json"]["schema"] == job_schema
    assert responses["202"]["content"]["application/json"]["schema"] == job_schema
    assert "Retry-After" in responses["202"]["headers"]
    assert "NOT_FOUND" in responses["404"]["description"]
    body = schemas["JobBody_Image_"]
    assert list(body["properties"]) == ["id", "state", "done", "result", "retryable", "retry_after"]
    assert body["properties"]["state"]["enum"] == [state.value for state in JobState]
    assert body["properties"]["result"]["anyOf"] == [
        {"$ref": "#/components/schemas/ResultBody_Image_"}, {"$ref": "#/components/schemas/FailureBody"},
        {"type": "null"}]
    assert schemas["ResultBody_Image_"]["properties"]["data"]["anyOf"][0] == {"$ref": "#/components/schemas/Image"}
    assert NOT_FOUND.http_status == 404


def test_starlette_s_result_response_answers_a_job_as_job_response_does():
    from starlette.applications import Starlette
    from starlette.routing import Route

    from palvin.http.starlette import JobResponse, ResultResponse, install
    from palvin.codes import ErrorCode
    from palvin.jobs import Job, JobState
    from palvin.result import ServiceResult
    from testsupport import client_for

    queued = Job(id="j1", state=JobState.QUEUED, result=None, poll_after=1.5)
    failed = Job(id="j2", state=JobState.FAILED, result=ServiceResult.fail(ErrorCode.RATE_LIMIT), poll_after=None)

    def poll(request):
        job = queued if request.path_params["id"] == "j1" else failed
        return (ResultResponse if request.query_params.get("via") == "result" else JobResponse)(job)

    app = Starlette(routes=[Route("/jobs/{id}", poll)])
    install(app)
    with client_for(app) as client:
        for path in ("/jobs/j1", "/jobs/j2"):
            via_result, via_job = client.get(path, params={"via": "result"}), client.get(path)
            assert (via_result.status_code, via_result.content) == (via_job.status_code, via_job.content)
            assert via_result.headers.get("retry-after") == via_job.headers.get("retry-after")
    assert isinstance(ResultResponse(queued), JobResponse)
