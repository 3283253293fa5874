"""palvin.http.django: PalvinMiddleware in a Django project (django_app),
through Django's test clients, its ASGI handler, and once over a real socket
with uvicorn. What every adapter answers alike is test_adapters_agree's;
here is what only Django has: its own failure pages (with DEBUG too), its
settings, when the failure hook runs, and the request id on the request."""

import asyncio
import datetime
import decimal
import http.client
import json
import logging
import re
import uuid

import pytest
from asgiref.sync import iscoroutinefunction
from django.core.exceptions import ImproperlyConfigured
from django.core.handlers.asgi import ASGIHandler
from django.core.signals import request_finished
from django.test import AsyncClient, Client, RequestFactory, override_settings

import django_app  # noqa: F401  (configures Django)
import palvin
from palvin.codes import ErrorCode
from palvin.http.django import PalvinMiddleware
from palvin.result import ServiceResult
from test_http_live import example  # noqa: F401  (a fixture: uvicorn on 127.0.0.1)

PALVIN = "palvin.http.django.PalvinMiddleware"
GUARDED = ["django_app.FailingViews", PALVIN]
WITH_CSRF = ["django.middleware.csrf.CsrfViewMiddleware", PALVIN]


def body(response):
    return json.loads(response.content)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="palvin.http")
    return lambda: [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "palvin.http"]


# -- Django's own failures, with and without DEBUG ----------------------------

# Each answered by Django itself (its logging, its handler views or, with
# DEBUG, its technical pages), then put in palvin's form. None of their
# texts reaches the client.
DJANGO_FAILURES = [
    # (path, middleware, request headers, status, code, the code's log name)
    ("/nowhere", [PALVIN], {}, 404, "NOT_FOUND", "NOT_FOUND"),
    ("/missing", [PALVIN], {}, 404, "NOT_FOUND", "NOT_FOUND"),  # Http404("No Image matches ...")
    ("/forbidden", [PALVIN], {}, 403, "FORBIDDEN", "FORBIDDEN"),  # PermissionDenied
    ("/suspicious", [PALVIN], {}, 400, 2001, "INVALID_PARAMS"),  # SuspiciousOperation
    ("/bad", [PALVIN], {}, 400, 2001, "INVALID_PARAMS"),  # BadRequest
    # An exception in another middleware's process_view: Django's 500.
    ("/image", GUARDED, {"X-Fail": "guard"}, 500, 1000, "UNKNOWN_ERROR"),
]


@pytest.mark.parametrize("debug", [False, True], ids=["production", "DEBUG"])
@pytest.mark.parametrize(("path", "middleware", "headers", "status", "code", "name"), DJANGO_FAILURES,
                         ids=[row[0] + ("-guarded" if row[2] else "") for row in DJANGO_FAILURES])
def test_django_own_failures_come_in_palvin_form(debug, path, middleware, headers, status, code, name, records):
    with override_settings(DEBUG=debug, MIDDLEWARE=middleware):
        # Django signals an exception from no view to its test client, which
        # would raise it here.
        response = Client(raise_request_exception=False).get(path, headers={"X-Request-ID": "r1", **headers})
    assert (response.status_code, response["Content-Type"], response["X-Request-ID"]) == (
        status, "application/json; charset=utf-8", "r1")
    answer = body(response)
    assert (answer["is_success"], answer["code"], answer["data"]) == (False, code, None)
    for secret in (b"u1", b"10.0.0.5", b"Image", b"Traceback", b"<"):
        assert secret not in response.content
    # Carrying no exception: the client's doing at DEBUG, a 500 at WARNING
    # (Django logs the exception itself to django.request).
    assert records() == [(logging.DEBUG if status < 500 else logging.WARNING,
                          f"GET {path} [r1]: answered {status} for {name}")]


@pytest.mark.parametrize("debug", [False, True], ids=["production", "DEBUG"])
def test_a_view_exception_is_answered_by_palvin_with_debug_too(debug, records):
    with override_settings(DEBUG=debug):
        response = Client().get("/broken", headers={"Accept-Language": "en"})
    assert (response.status_code, body(response)["msg"]) == (500, "Unknown error")
    assert b"hunter2" not in response.content
    [(level, line)] = records()
    assert level == logging.ERROR and line.endswith("answered 500 for RuntimeError")


def test_a_method_django_refuses_keeps_allow_and_csrf_refusals_come_in_palvin_form():
    with override_settings(MIDDLEWARE=WITH_CSRF):
        refused = Client(enforce_csrf_checks=True).post("/limited", headers={"Accept-Language": "en"})
        wrong = Client().put("/image")
    # CsrfViewMiddleware refuses in its process_view, inside the middleware.
    assert (refused.status_code, body(refused)["code"], body(refused)["msg"]) == (403, "FORBIDDEN", "Forbidden")
    assert (wrong.status_code, wrong["Allow"], body(wrong)["code"]) == (405, "GET, HEAD", "METHOD_NOT_ALLOWED")


def test_a_page_of_the_views_own_keeps_its_headers_and_cookies():
    response = Client().get("/own-page")
    assert (response.status_code, body(response)["code"]) == (410, "GONE")
    assert (response["Vary"], response["X-Own"], response.cookies["seen"].value) == (
        "Accept-Language, Accept, Cookie", "kept", "1")
    assert response["Content-Length"] == str(len(response.content))


@pytest.mark.parametrize(("path", "status", "content"), [
    ("/own-json", 409, b'{"error": "mine"}'),  # a JSON answer the view made itself
    ("/streamed", 500, b"partial"),  # a streamed one: its body is not at hand
])
def test_answers_palvin_leaves_alone(path, status, content, records):
    response = Client().get(path, headers={"X-Request-ID": "r1"})
    got = b"".join(response.streaming_content) if response.streaming else response.content
    # Only the request's id is added, as to every answer.
    assert (response.status_code, got, response["X-Request-ID"]) == (status, content, "r1")
    assert records() == []


# -- results a view returns ---------------------------------------------------

def test_a_payload_json_cannot_carry_is_a_redacted_500(records):
    response = Client().get("/not-json")
    assert (response.status_code, body(response)["code"]) == (500, 1000)
    [(level, line)] = records()
    assert level == logging.ERROR and line.endswith("answered 500 for TypeError")


def test_payloads_are_encoded_as_json_response_encodes_them():
    data = {"at": datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=datetime.UTC), "price": decimal.Decimal("1.50"),
            "id": uuid.UUID(int=1), "name": "猫"}
    middleware = PalvinMiddleware(lambda request: ServiceResult.success(data=data))
    response = middleware(RequestFactory().get("/anything"))
    assert response.content.decode() == (
        '{"is_success":true,"code":0,"msg":"成功","data":{"at":"2026-01-02T03:04:05Z","price":"1.50",'
        '"id":"00000000-0000-0000-0000-000000000001","name":"猫"}}')


@pytest.mark.parametrize(("sent", "kept"), [("client-42", True), ("", False), ("x" * 129, False), ("a b", False)])
def test_the_request_id_is_on_the_request_and_in_its_context(sent, kept):
    response = Client().get("/request-id", headers={"X-Request-ID": sent})
    data = body(response)["data"]
    # The view reads it from the request and from what is being served.
    assert data["request"] == data["served"] == response["X-Request-ID"]
    assert (data["request"] == sent) if kept else re.fullmatch(r"[0-9a-f]{32}", data["request"])
    assert palvin.request_id() is None  # only while the request is served


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync client", "async client"])
def test_async_views_under_either_handler(asynchronous):
    async def ask():
        client = AsyncClient()
        return await client.get("/async/limited"), await client.get("/async/success")

    limited, success = asyncio.run(ask()) if asynchronous else (Client().get("/async/limited"),
                                                                 Client().get("/async/success"))
    assert (limited.status_code, limited["Retry-After"], body(limited)["code"]) == (429, "7", 1003)
    assert (success.status_code, body(success)["data"]) == (200, {"n": 1})


def test_the_middleware_is_a_coroutine_function_only_under_an_async_handler():
    async def answer(request):
        return ServiceResult.success()

    assert iscoroutinefunction(PalvinMiddleware(answer))
    assert not iscoroutinefunction(PalvinMiddleware(lambda request: ServiceResult.success()))


# -- the PALVIN setting ------------------------------------------------------

def test_options_come_from_the_setting(records):
    options = {"expose_internal_errors": True, "problem_type_base": "https://errors.example/", "log_user_data": True}
    with override_settings(PALVIN=options):
        client = Client()
        broken = client.get("/broken")
        problem = client.get("/watermark", headers={"Accept": "application/problem+json"})
        client.get("/limited")
    assert body(broken)["msg"] == "RuntimeError: db password=hunter2 at 10.0.0.5"
    assert body(problem)["type"] == "https://errors.example/WATERMARK"
    assert "秘密" in records()[-1][1] and "u1" in records()[-1][1]


def test_user_data_stays_out_of_the_log_by_default(records):
    Client().get("/limited")
    [(_, line)] = records()
    assert "秘密" not in line and "u1" not in line


@pytest.mark.parametrize("options", [
    [],
    {"expose_internal_error": True},
    {"expose_internal_errors": "yes"},
    {"log_user_data": 1},
    {"problem_type_base": "errors/"},
    {"on_failure": 42},
    {"on_failure": "django_app.no_such_hook"},
])
def test_a_wrong_setting_fails_as_the_middleware_is_made(options):
    with override_settings(PALVIN=options), pytest.raises(ImproperlyConfigured):
        PalvinMiddleware(lambda request: ServiceResult.success())


# -- the failure hook: once per failure, after the answer is sent -------------

class Hooks:
    def __init__(self):
        self.calls = []

    def plain(self, *, request, result, status):
        # The request is over, but the hook still reads its id as it ran.
        self.calls.append((request.path, palvin.request_id(), result.code, status))

    async def coroutine(self, *, request, result, status):
        await asyncio.sleep(0)
        self.plain(request=request, result=result, status=status)


HOOKED = [("/limited", "h1", ErrorCode.RATE_LIMIT, 429), ("/broken", "h1", ErrorCode.UNKNOWN_ERROR, 500),
          ("/nowhere", "h1", "NOT_FOUND", 404)]


@pytest.mark.parametrize("kind", ["plain", "coroutine"])
@pytest.mark.parametrize("asynchronous", [False, True], ids=["WSGI", "ASGI"])
def test_on_failure_runs_once_per_failure(kind, asynchronous):
    hooks = Hooks()
    with override_settings(PALVIN={"on_failure": getattr(hooks, kind)}):
        if asynchronous:
            async def ask():
                client = AsyncClient()
                return [(await client.get(path, headers={"X-Request-ID": "h1"})).status_code
                        for path in ("/limited", "/image", "/broken", "/nowhere")]

            statuses = asyncio.run(ask())
        else:
            client = Client()
            statuses = [client.get(path, headers={"X-Request-ID": "h1"}).status_code
                        for path in ("/limited", "/image", "/broken", "/nowhere")]
    assert statuses == [429, 200, 500, 404]
    assert [(path, rid, getattr(code, "code", code), status) for path, rid, code, status in hooks.calls] == HOOKED


def test_on_failure_may_be_named_by_its_dotted_path(monkeypatch):
    hooks = Hooks()
    monkeypatch.setattr(django_app, "hook", hooks.plain, raising=False)
    with override_settings(PALVIN={"on_failure": "django_app.hook"}):
        Client().get("/limited", headers={"X-Request-ID": "h1"})
    assert hooks.calls == [HOOKED[0]]


def test_on_failure_runs_after_the_body_is_sent_and_before_request_finished():
    """Through Django's ASGI handler as a server drives it: the hook sees
    the whole answer already sent, and runs before Django's own cleanup."""
    seen = []

    def hook(*, request, result, status):
        seen.append(("hook", [message["type"] for message in sent]))

    def finished(sender, **kwargs):
        seen.append(("request_finished", None))

    sent = []
    requests = [{"type": "http.request", "body": b"", "more_body": False}]

    async def serve():
        async def receive():
            if requests:
                return requests.pop()
            await asyncio.Event().wait()  # the client stays: Django cancels this

        async def send(message):
            sent.append(message)

        scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET",
                 "scheme": "http", "path": "/limited", "raw_path": b"/limited", "query_string": b"", "root_path": "",
                 "headers": [(b"host", b"service")], "client": ("127.0.0.1", 5000), "server": ("service", 80)}
        await ASGIHandler()(scope, receive, send)

    request_finished.connect(finished)
    try:
        with override_settings(PALVIN={"on_failure": hook}):
            asyncio.run(serve())
    finally:
        request_finished.disconnect(finished)
    assert sent[0]["status"] == 429
    assert seen == [("hook", ["http.response.start", "http.response.body"]), ("request_finished", None)]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["plain", "coroutine"])
def test_a_failing_hook_is_logged_and_changes_nothing(asynchronous, caplog):
    caplog.set_level(logging.INFO, logger="palvin.http")

    def fail(*, request, result, status):
        raise LookupError("the hook's own fault")

    async def fail_async(*, request, result, status):
        fail(request=request, result=result, status=status)

    hook = fail_async if asynchronous else fail
    with override_settings(PALVIN={"on_failure": hook}):
        response = Client().get("/limited", headers={"X-Request-ID": "h2"})
    assert (response.status_code, response["Retry-After"], body(response)["code"]) == (429, "30", 1003)
    answered, failed = [record for record in caplog.records if record.name == "palvin.http"]
    assert answered.getMessage() == "GET /limited [h2]: answered 429 for RateLimitError('请求频率超限，请稍后重试')"
    assert (failed.levelno, failed.getMessage()) == (logging.ERROR, f"on_failure hook {hook.__qualname__} failed")
    assert "the hook's own fault" in failed.exc_text
    assert {name: getattr(failed, name) for name in vars(failed) if name.startswith("palvin_")} == {
        "palvin_code": 1003, "palvin_code_name": "RATE_LIMIT", "palvin_http_status": 429,
        "palvin_request_id": "h2", "palvin_retry_after": 30}


def test_the_logged_path_is_percent_encoded(records):
    Client().get("/nowhere%0a2026-01-01 ERROR palvin.http: forged", headers={"X-Request-ID": "r1"})
    [(_, line)] = records()
    assert line == "GET /nowhere%0A2026-01-01%20ERROR%20palvin.http%3A%20forged [r1]: answered 404 for NOT_FOUND"


# -- over a real socket --------------------------------------------------------

def test_django_over_http(example):
    """Django's ASGI application under uvicorn on 127.0.0.1: one connection
    kept open through failures of every kind."""
    from django.core.asgi import get_asgi_application

    hooks = Hooks()
    with override_settings(PALVIN={"on_failure": hooks.plain}), example.serve(get_asgi_application()) as url:
        host, port = url.removeprefix("http://").split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=10)
        answers = []
        try:
            for method, path in [("GET", "/limited"), ("GET", "/broken"), ("GET", "/nowhere"), ("POST", "/image"),
                                 ("GET", "/image")]:
                connection.request(method, path, headers={"X-Request-ID": "live-1", "Accept-Language": "en"})
                response = connection.getresponse()
                answers.append((response.status, response.getheader("retry-after"), response.getheader("allow"),
                                response.getheader("x-request-id"), json.loads(response.read())["msg"]))
                assert response.getheader("connection") is None
        finally:
            connection.close()
    assert answers == [
        (429, "30", None, "live-1", "Too many requests, please try again later"),
        (500, None, None, "live-1", "Unknown error"),
        (404, None, None, "live-1", "Not found"),
        (405, None, "GET, HEAD", "live-1", "Method not allowed"),
        (200, None, None, "live-1", "Success"),
    ]
    # Each hook runs once its answer is sent: the next request may be served first.
    assert sorted((path, status) for path, _, _, status in hooks.calls) == [
        ("/broken", 500), ("/image", 405), ("/limited", 429), ("/nowhere", 404)]
