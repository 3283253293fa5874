"""One request id through the whole request: on every answer, inside the
endpoint (and the threads it hands work to), on the way to the back end, on
every log record, and a client that went away mid-request."""

import asyncio
import logging

import pytest
from fastapi import FastAPI
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, PlainTextResponse
from starlette.routing import Route

import palvin
from palvin.codes import ErrorCode
from palvin.handler import raise_for_error
from palvin.http import outgoing_headers
from palvin.http import fastapi as palvin_fastapi
from palvin.http import starlette as palvin_starlette
from palvin.log import ContextFilter
from palvin.result import ServiceResult
from testsupport import client_for

child = logging.getLogger("service.images.worker")


def seen_inside():
    child.info("generating")
    return {"id": palvin.request_id(), "headers": outgoing_headers()}


async def seen_async(request):
    return JSONResponse(seen_inside())


def seen_sync(request):  # Starlette runs it in its thread pool
    return JSONResponse(seen_inside())


async def own_id(request):
    return PlainTextResponse("mine", headers={"X-Request-ID": "the-service-s-own"})


async def limited(request):
    raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"prompt": "秘密"})


def starlette_app():
    app = Starlette(routes=[Route("/async", seen_async), Route("/sync", seen_sync), Route("/own", own_id),
                            Route("/limited", limited)])
    palvin_starlette.install(app)
    return app


def fastapi_app():
    app = FastAPI()
    palvin_fastapi.install(app)

    @app.get("/async")
    async def inside_async() -> dict[str, object]:
        return seen_inside()

    @app.get("/sync")
    def inside_sync() -> ServiceResult[dict[str, object]]:
        return ServiceResult.success(data=seen_inside())

    @app.get("/own")
    async def own() -> PlainTextResponse:
        return await own_id(None)

    @app.get("/limited")
    async def failing() -> None:
        await limited(None)

    return app


@pytest.fixture(params=["starlette", "fastapi"])
def client(request):
    app = starlette_app() if request.param == "starlette" else fastapi_app()
    with client_for(app, framework=request.param) as client:
        yield client


def seen(response):
    body = response.json()
    return body["data"] if "is_success" in body else body


@pytest.mark.parametrize("path", ["/async", "/sync"])
def test_the_id_is_sent_on_a_success_and_read_inside_the_request(client, path):
    response = client.get(path, headers={"X-Request-ID": "req-1", "Accept-Language": "en-US"})
    assert response.status_code == 200 and response.headers["x-request-id"] == "req-1"
    assert seen(response) == {"id": "req-1", "headers": {"X-Request-ID": "req-1", "Accept-Language": "en-US"}}
    # A new id when the client sent none (or an unusable one), the same in both places.
    for sent in ({}, {"X-Request-ID": "bad id with spaces"}):
        response = client.get(path, headers=sent)
        made = response.headers["x-request-id"]
        assert len(made) == 32 and seen(response) == {"id": made, "headers": {"X-Request-ID": made}}
    assert palvin.request_id() is None and outgoing_headers() == {}  # outside any request


def test_repeated_accept_language_lines_reach_the_back_end_as_one(client):
    response = client.get("/async", headers=[("Accept-Language", "zh-CN"), ("Accept-Language", "en;q=0.5")])
    assert seen(response)["headers"]["Accept-Language"] == "zh-CN, en;q=0.5"


def test_a_service_s_own_request_id_header_stays_and_failures_carry_it_too(client):
    own = client.get("/own", headers={"X-Request-ID": "req-2"})
    assert own.headers.get_list("x-request-id") == ["the-service-s-own"]
    failed = client.get("/limited", headers={"X-Request-ID": "req-3"})
    assert failed.status_code == 429 and failed.headers.get_list("x-request-id") == ["req-3"]


def test_concurrent_requests_each_see_their_own_id():
    async def slow(request):
        await asyncio.sleep(0.01)
        return JSONResponse({"id": palvin.request_id()})

    app = Starlette(routes=[Route("/slow", slow)])
    palvin_starlette.install(app)

    async def call(n):
        sent = []

        async def receive():
            return {"type": "http.request", "body": b""}

        async def send(message):
            sent.append(message)

        scope = {"type": "http", "method": "GET", "path": "/slow", "headers": [(b"x-request-id", f"r{n}".encode())],
                 "query_string": b"", "app": app}
        await app(scope, receive, send)
        return sent[-1]["body"]

    async def all_at_once():
        return await asyncio.gather(*(call(n) for n in range(20)))

    assert asyncio.run(all_at_once()) == [f'{{"id":"r{n}"}}'.encode() for n in range(20)]


@pytest.fixture
def records():
    """What a handler with ContextFilter on the root logger sees, formatted
    by one format string for every logger."""
    lines = []

    class Keep(logging.Handler):
        def emit(self, record):
            lines.append(self.format(record))

    handler = Keep(logging.DEBUG)
    handler.addFilter(ContextFilter())
    handler.setFormatter(logging.Formatter(
        "%(name)s [%(palvin_request_id)s] %(palvin_code_name)s %(palvin_http_status)s: %(message)s"))
    root = logging.getLogger()
    old_level = root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    try:
        yield lines
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)


def test_one_format_serves_every_logger(client, records):
    client.get("/async", headers={"X-Request-ID": "req-4"})
    client.get("/limited", headers={"X-Request-ID": "req-5"})
    logging.getLogger("elsewhere").warning("outside a request")
    assert "service.images.worker [req-4] None None: generating" in records  # a child logger's record
    assert any(line.startswith("palvin.http [req-5] RATE_LIMIT 429: GET /limited") for line in records)
    assert "elsewhere [None] None None: outside a request" in records
    assert not any("秘密" in line for line in records)


def test_the_filter_never_overwrites_what_a_record_was_given():
    record = logging.LogRecord("x", logging.INFO, __file__, 1, "m", (), None)
    record.palvin_request_id, record.palvin_code = "given", 1003
    assert ContextFilter().filter(record) is True
    assert (record.palvin_request_id, record.palvin_code, record.palvin_code_name) == ("given", 1003, None)


@pytest.mark.parametrize("framework", ["starlette", "fastapi"])
def test_a_client_that_went_away_mid_body_is_one_debug_line(framework, caplog):
    hooks = []
    if framework == "starlette":
        async def upload(request):
            await request.body()
            return JSONResponse({})

        app = Starlette(routes=[Route("/upload", upload, methods=["POST"])])
        palvin_starlette.install(app, on_failure=lambda **kwargs: hooks.append(kwargs))
    else:
        app = FastAPI()
        palvin_fastapi.install(app, on_failure=lambda **kwargs: hooks.append(kwargs))

        @app.post("/upload")
        async def upload_endpoint(request: Request) -> dict[str, str]:
            await request.body()
            return {}

    messages = [{"type": "http.request", "body": b"half", "more_body": True}, {"type": "http.disconnect"}]

    async def receive():
        return messages.pop(0) if messages else {"type": "http.disconnect"}

    async def send(message):
        pass

    scope = {"type": "http", "method": "POST", "path": "/upload", "headers": [], "query_string": b"", "app": app}
    with caplog.at_level(logging.DEBUG, logger="palvin.http"):
        asyncio.run(app(scope, receive, send))
    assert [(record.levelno, record.getMessage()) for record in caplog.records if record.name == "palvin.http"] == [
        (logging.DEBUG, "POST /upload: the client disconnected before its request was read")]
    assert hooks == []
