"""End to end over real sockets: apps served by uvicorn on 127.0.0.1, called
with httpx, and the HTTP example (examples/http_service.py) that walks the
road of a failure from a back end through the image service to a client."""

import http.client
import importlib.util
import logging
import re
from pathlib import Path

import httpx
import pytest

from test_http_starlette import make_app

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "http_service.py"


@pytest.fixture
def example(keep_table):
    import palvin.handler as handler

    keep_table(handler, "_ERROR_CODE_MAP")  # the service registers its code
    spec = importlib.util.spec_from_file_location("http_service", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_starlette_app_over_http(example):
    with example.serve(make_app()) as url, httpx.Client(base_url=url, timeout=10.0) as client:
        limited = client.get("/limited", headers={"Accept-Language": "en"})
        assert (limited.status_code, limited.headers["retry-after"], limited.headers["vary"]) == (
            429, "30", "Accept-Language, Accept")
        assert limited.json()["msg"] == "Too many requests, please try again later"
        image = client.get("/image")
        assert image.headers["content-type"] == "application/json; charset=utf-8"
        expected = '{"is_success":true,"code":0,"msg":"成功","data":{"url":"https://images.example/猫.png"}}'
        assert image.content == expected.encode()


def test_a_failure_keeps_the_connection_open(example):
    """An unhandled exception is answered inside the app; re-raised to the
    server, it would make uvicorn close the connection after the 500."""
    with example.serve(make_app()) as url:
        host, port = url.removeprefix("http://").split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=10)
        try:
            for path, status in [("/broken", 500), ("/image", 201), ("/broken", 500), ("/limited", 429)]:
                connection.request("GET", path)
                response = connection.getresponse()
                response.read()
                assert response.status == status and response.getheader("connection") != "close"
        finally:
            connection.close()


def test_faults_at_the_boundary_are_answered_once_and_keep_the_connection(example, caplog):
    """An exception whose str() raises, and one from a middleware added after
    install(): each answered with a 500, logged once, over a connection that
    stays open."""
    from test_http_boundary import RaisingMiddleware, unprintable
    from starlette.routing import Route

    app = make_app()
    app.router.routes.append(Route("/unprintable", unprintable))
    app.add_middleware(RaisingMiddleware)
    caplog.set_level(logging.INFO)
    with example.serve(app) as url:
        host, port = url.removeprefix("http://").split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=10)
        try:
            for path, status in [("/unprintable", 500), ("/outer", 500), ("/image", 201), ("/limited", 429)]:
                connection.request("GET", path, headers={"X-Request-ID": f"live-{path[1:]}"})
                response = connection.getresponse()
                response.read()
                assert (response.status, response.getheader("connection")) == (status, None), path
                if status >= 400:
                    assert response.getheader("x-request-id") == f"live-{path[1:]}"
        finally:
            connection.close()
    lines = [record.getMessage() for record in caplog.records if record.levelno >= logging.ERROR]
    assert lines == ["GET /unprintable [live-unprintable]: answered 500 for Unprintable",
                     "GET /outer [live-outer]: answered 500 for RuntimeError"]


# (prompt, status, code, whether Retry-After is sent)
ROAD = [
    ("a cat on the moon", 200, 0, False),
    ("again, quickly", 429, 1003, True),
    ("a very large batch", 502, 1001, False),  # the service's own balance, not the client's
    ("something forbidden", 400, 3003, False),
    ("copy this watermarked photo", 400, "WATERMARK_REFUSED", False),
    ("at rush hour", 503, 1006, True),
    ("anything else", 500, 1000, False),
]


def test_the_road_of_a_failure_over_http(example, caplog):
    assert [prompt for prompt, *_ in ROAD] == [*example.ANSWERS, "anything else"]
    with (
        example.serve(example.backend) as backend_url,
        example.serve(example.make_service(backend_url)) as service_url,
        httpx.Client(base_url=service_url, timeout=10.0) as client,
    ):
        for prompt, status, code, retries in ROAD:
            answer = client.post("/images", json={"prompt": prompt}, headers={"Accept-Language": "en"})
            assert (answer.status_code, answer.json()["code"]) == (status, code), prompt
            assert ("retry-after" in answer.headers) == retries, prompt
        rush = client.post("/images", json={"prompt": "at rush hour"})
        # The back end's HTTP-date, two minutes ahead, arrives as seconds.
        assert 110 <= int(rush.headers["retry-after"]) <= 120
        watermark = client.post("/images", json={"prompt": "copy this watermarked photo"})
        assert watermark.json()["msg"] == "暂不支持带水印的参考图"
        success = client.post("/images", json={"prompt": "a cat on the moon"}).json()
        assert success["data"]["url"] == "https://images.example/cat-moon.png"
        assert success["data"]["request_id"].startswith("req-")
    assert "KeyError: 'url'" in caplog.text  # what the client never sees


def test_the_example_runs_and_prints_what_the_readme_shows(run_python):
    proc = run_python(f"import runpy; runpy.run_path({str(EXAMPLE)!r}, run_name='__main__')")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    readme = (EXAMPLE.parent.parent / "README.md").read_text(encoding="utf-8")
    shown = re.search(r"^make demo-http\n```\n\nprints, among the rest:\n\n```text\n(.*?)^```$", readme, re.M | re.S)
    assert shown and [line for line in shown[1].splitlines() if line not in lines] == []
    assert '  en    -> 429 Retry-After: 30 {"is_success":false,"code":1003,' \
           '"msg":"Too many requests, please try again later","data":null}' in lines
    assert '  zh-CN -> 500 {"is_success":false,"code":1000,"msg":"未知错误","data":null}' in lines
    assert "    log: ERROR POST /images [client-13]: answered 500 for KeyError" in lines
    assert "  429: Too Many Requests: RATE_LIMIT (1003)" in lines
