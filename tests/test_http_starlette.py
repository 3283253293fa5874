"""palvin.http.starlette: exception handlers and results as responses, in a
Starlette app driven by its test client."""

import dataclasses
import json
import logging
import re
import threading
from types import SimpleNamespace

import pytest
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.responses import JSONResponse
from starlette.routing import Route, WebSocketRoute

from testsupport import client_for
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, RateLimitError
from palvin.handler import raise_for_error
import palvin.http.starlette as palvin_starlette
from palvin.http.starlette import PREPARED_KEPT, ResultResponse, install
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

WATERMARK = CustomErrorCode("WATERMARK", "暂不支持带水印的参考图", http_status=409, msg_en="No watermarks")


async def limited(request):
    raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 30, "prompt": "秘密"}, user="u1")


async def broken(request):
    raise RuntimeError("db password=hunter2 at 10.0.0.5")


async def image(request):
    return ResultResponse(ServiceResult.success(data={"url": "https://images.example/猫.png"}), success_status=201)


async def refused(request):
    return ResultResponse(ServiceResult.fail(WATERMARK), headers={"X-Request-Id": "r1"})


async def explained(request):
    return ResultResponse(ServiceResult.fail(ErrorCode.INVALID_PARAMS, msg="尺寸必须是 64 的倍数"))


async def swallowed(request):
    try:
        raise KeyError("internal key")
    except KeyError as exc:
        return ResultResponse(ServiceResult.from_exception(exc))


async def own_handler(request, exc):
    return JSONResponse({"mine": True}, 418)


class RaisingMiddleware:
    """Fails for paths under /outer."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http" and scope["path"].startswith("/outer"):
            raise_for_error(ErrorCode.SERVICE_BUSY, extra_data={"retry_after": 5})
        await self.app(scope, receive, send)


ROUTES = [
    Route(path, endpoint)
    for path, endpoint in [("/limited", limited), ("/broken", broken), ("/image", image), ("/refused", refused),
                           ("/explained", explained), ("/swallowed", swallowed)]
]


def make_app(expose_internal_errors=False, **kwargs):
    app = Starlette(routes=ROUTES, **kwargs)
    install(app, expose_internal_errors=expose_internal_errors)
    return app


@pytest.fixture
def client():
    with client_for(make_app()) as client:
        yield client


def test_a_palvin_error_answers_with_its_status_and_retry_after(client):
    response = client.get("/limited")
    assert response.status_code == 429
    # The body depends on both: the message's language, and the form (problem+json on request).
    assert response.headers["retry-after"] == "30" and response.headers["vary"] == "Accept-Language, Accept"
    assert response.headers["content-type"] == "application/json; charset=utf-8"
    assert response.json() == {"is_success": False, "code": 1003, "msg": "请求频率超限，请稍后重试", "data": None}
    # Readable UTF-8, not \\u escapes; and the context stays inside.
    assert "请求频率超限".encode() in response.content and b"\\u" not in response.content
    assert "秘密".encode() not in response.content and b"u1" not in response.content


def test_any_other_exception_is_a_redacted_500_and_logged(client, caplog):
    caplog.set_level(logging.INFO, logger="palvin.http")
    # The test client raises what reaches the server; nothing does.
    response = client.get("/broken", headers={"X-Request-ID": "client-7"})
    assert response.status_code == 500 and response.headers["x-request-id"] == "client-7"
    assert response.json() == {"is_success": False, "code": 1000, "msg": "未知错误", "data": None}
    assert b"hunter2" not in response.content and b"RuntimeError" not in response.content
    [record] = caplog.records
    assert (record.name, record.levelno, record.getMessage()) == (
        "palvin.http", logging.ERROR, "GET /broken [client-7]: answered 500 for RuntimeError")
    assert "hunter2" in record.exc_text and "in broken" in record.exc_text


def test_the_logged_path_is_percent_encoded(client, caplog):
    caplog.set_level(logging.DEBUG, logger="palvin.http")
    assert client.get("/nowhere%0a2026-01-01 ERROR palvin.http: forged", headers={"X-Request-ID": "r1"}).status_code == 404
    [record] = caplog.records
    assert record.getMessage().startswith("GET /nowhere%0A2026-01-01%20ERROR%20palvin.http%3A%20forged [r1]: answered 404")


def test_a_result_carrying_a_foreign_exception_is_redacted_too(client):
    response = client.get("/swallowed")
    assert (response.status_code, response.json()["msg"]) == (500, "未知错误")


def test_internal_errors_are_exposed_only_on_request():
    with client_for(make_app(expose_internal_errors=True)) as client:
        assert client.get("/broken").json()["msg"] == "RuntimeError: db password=hunter2 at 10.0.0.5"
        assert client.get("/swallowed").json()["msg"] == "KeyError: 'internal key'"
        assert client.get("/limited").json()["msg"] == "请求频率超限，请稍后重试"


@pytest.mark.parametrize("path, status, chinese, english", [
    ("/image", 201, "成功", "Success"),
    ("/limited", 429, "请求频率超限，请稍后重试", "Too many requests, please try again later"),
    ("/broken", 500, "未知错误", "Unknown error"),
    ("/refused", 409, "暂不支持带水印的参考图", "No watermarks"),
    ("/explained", 400, "尺寸必须是 64 的倍数", "尺寸必须是 64 的倍数"),  # a message given is sent as given
])
def test_the_message_follows_accept_language(client, path, status, chinese, english):
    for header, message in [({}, chinese), ({"Accept-Language": "en-US,en;q=0.9"}, english),
                            ({"Accept-Language": "fr"}, chinese), ({"Accept-Language": "en;q=2"}, chinese)]:
        response = client.get(path, headers=header)
        assert (response.status_code, response.json()["msg"]) == (status, message)
        assert response.headers["content-length"] == str(len(response.content))


def test_result_responses(client):
    response = client.get("/image")
    assert response.json() == {
        "is_success": True, "code": 0, "msg": "成功", "data": {"url": "https://images.example/猫.png"}}
    assert "retry-after" not in response.headers
    refused = client.get("/refused")
    assert refused.json()["code"] == "WATERMARK" and refused.headers["x-request-id"] == "r1"


def test_the_body_before_sending_is_the_default_rendering():
    response = ResultResponse(ServiceResult.from_exception(RateLimitError("频率", extra_data={"retry_after": 2})))
    assert response.status_code == 429 and response.headers["retry-after"] == "2"
    assert json.loads(response.body) == {"is_success": False, "code": 1003, "msg": "频率", "data": None}


# -- the answers kept for the failures a service repeats ------------------------

def test_a_kept_answer_follows_the_delay_the_message_and_the_status():
    exc = RateLimitError("慢", extra_data={"retry_after": 2})
    first = ResultResponse(ServiceResult.from_exception(exc))
    assert (first.status_code, first.headers["retry-after"]) == (429, "2")
    exc.extra_data["retry_after"] = 7  # the same exception, with another delay now
    again = ResultResponse(ServiceResult.from_exception(exc))
    assert (again.headers["retry-after"], again.body) == ("7", first.body)
    exc.extra_data.clear()
    assert "retry-after" not in ResultResponse(ServiceResult.from_exception(exc)).headers
    other = ResultResponse(ServiceResult.fail(ErrorCode.RATE_LIMIT, msg="另一条"))
    assert json.loads(other.body)["msg"] == "另一条"
    assert ResultResponse(ServiceResult.from_exception(exc), status=503).status_code == 503
    assert ResultResponse(ServiceResult.from_exception(exc)).status_code == 429


def test_headers_added_to_a_kept_answer_stay_with_that_response():
    result = ServiceResult.fail(ErrorCode.SERVICE_BUSY)
    ResultResponse(result)
    own = ResultResponse(result, headers={"X-Trace": "t1", "Vary": "Cookie"})
    own.headers["X-Later"] = "1"
    assert (own.headers["x-trace"], own.headers["vary"]) == ("t1", "Accept-Language, Accept, Cookie")
    plain = ResultResponse(result)
    assert [name for name, _ in plain.raw_headers] == [b"content-length", b"content-type", b"vary"]
    assert plain.headers["vary"] == "Accept-Language, Accept"


def test_a_subclass_render_is_called_for_every_answer():
    rendered = []

    class Stamped(ResultResponse):
        def render(self, content):
            rendered.append(content)
            return json.dumps({**content, "n": len(rendered)}, ensure_ascii=False).encode()

    result = ServiceResult.fail(ErrorCode.SERVICE_BUSY)
    kept = ResultResponse(result).body
    assert [json.loads(Stamped(result).body)["n"] for _ in range(3)] == [1, 2, 3]
    assert ResultResponse(result).body == kept


def test_an_answer_reads_a_result_as_its_properties_give_it(caplog):
    """The answer reads palvin's own record past its properties: it must
    still follow what they would give, and refuse what they refuse."""
    caplog.set_level(logging.INFO, logger="palvin.http")
    ResultResponse(ServiceResult.fail(ErrorCode.SERVICE_BUSY))  # its answer kept
    changed = ServiceResult.fail(ErrorCode.SERVICE_BUSY)
    changed._code, changed._msg = ErrorCode.RATE_LIMIT, "改过的"
    changed._exception = RateLimitError("改过的", extra_data={"retry_after": 4})

    class Delayed(ServiceResult):  # answered through its properties
        @property
        def exception(self):
            return RateLimitError(extra_data={"retry_after": 9})

    async def answer(request):
        return ResultResponse(changed if request.path_params["which"] == "changed" else Delayed(False, ErrorCode.RATE_LIMIT))

    app = Starlette(routes=[Route("/{which}", answer)])
    install(app)
    with client_for(app) as client:
        sent = client.get("/changed")
        assert (sent.status_code, sent.json()["code"], sent.json()["msg"], sent.headers["retry-after"]) == (
            429, 1003, "改过的", "4")
        assert client.get("/delayed").headers["retry-after"] == "9"
    assert [(record.palvin_code_name, record.levelno) for record in caplog.records] == [
        ("RATE_LIMIT", logging.INFO), ("RATE_LIMIT", logging.INFO)]
    for name, value, refusal in [("_msg", 5, "Expected str, got int"), ("_exception", "x", "Expected Exception, got str")]:
        refused = ServiceResult.fail(ErrorCode.SERVICE_BUSY)
        setattr(refused, name, value)
        with pytest.raises(TypeError, match=refusal):
            ResultResponse(refused)


def test_kept_answers_stay_bounded():
    for n in range(PREPARED_KEPT * 2 + 3):
        response = ResultResponse(ServiceResult.fail(ErrorCode.SERVICE_BUSY, msg=f"message {n}"))
        assert json.loads(response.body)["msg"] == f"message {n}"
        assert len(palvin_starlette._PREPARED) <= PREPARED_KEPT


@pytest.mark.parametrize("state", ["Starlette's", "another object"])
def test_settings_changed_while_serving_apply_to_the_next_failure(state):
    hooks = Hooks()
    app = make_app()
    if state == "another object":
        names = [palvin_starlette.OPTIONS_STATE, palvin_starlette.RESPONSE_CLASS_STATE]
        app.state = SimpleNamespace(**{name: getattr(app.state, name) for name in names})
    with client_for(app) as client:
        assert client.get("/broken").json()["msg"] == "未知错误"
        client.get("/limited")
        app.state.palvin_options = dataclasses.replace(
            app.state.palvin_options, on_failure=hooks.coroutine, expose_internal_errors=True)
        assert client.get("/broken").json()["msg"] == "RuntimeError: db password=hunter2 at 10.0.0.5"
        client.get("/limited")
    assert [call[:4] for call in hooks.calls] == [
        ("GET", "/broken", ErrorCode.UNKNOWN_ERROR, 500), ("GET", "/limited", ErrorCode.RATE_LIMIT, 429)]


def test_exceptions_in_middleware_are_answered_too():
    inside = make_app(middleware=[Middleware(RaisingMiddleware)])  # the app's own, inside install's
    with client_for(inside) as client:
        response = client.get("/outer")
    assert (response.status_code, response.headers["retry-after"], response.json()["code"]) == (503, "5", 1006)

    outside = make_app()
    outside.add_middleware(RaisingMiddleware)  # added later: outside the app's own
    # Starlette's outermost middleware answers, then re-raises: the exception
    # ends there, answered once; the server never sees it.
    with client_for(outside) as client:
        response = client.get("/outer")
    assert (response.status_code, response.headers["retry-after"], response.json()["code"]) == (503, "5", 1006)


def test_the_app_own_handlers_keep_working():
    app = make_app(exception_handlers={RateLimitError: own_handler, HTTPException: own_handler})
    with client_for(app) as client:
        assert (client.get("/limited").status_code, client.get("/limited").json()) == (418, {"mine": True})
        assert (client.get("/nowhere").status_code, client.get("/nowhere").json()) == (418, {"mine": True})


def test_websockets_pass_the_middleware():
    async def echo(websocket):
        await websocket.accept()
        await websocket.send_text(await websocket.receive_text())
        await websocket.close()

    app = Starlette(routes=[WebSocketRoute("/ws", echo)])
    install(app)
    with client_for(app) as client, client.websocket_connect("/ws") as websocket:
        websocket.send_text("你好")
        assert websocket.receive_text() == "你好"


# -- what is recorded of a failure: the hook, the log's fields, user data -----

class Hooks:
    """Failure hooks of each kind, recording what they were given and on
    which thread they ran."""

    def __init__(self):
        self.calls = []

    def record(self, request, result, status):
        self.calls.append((request.method, request.url.path, result.code, status, threading.get_ident()))

    def plain(self, *, request, result, status):
        self.record(request, result, status)

    async def coroutine(self, *, request, result, status):
        self.record(request, result, status)

    def awaitable_object(self):
        hooks = self

        class Hook:
            async def __call__(self, *, request, result, status):
                hooks.record(request, result, status)

        return Hook()


@pytest.mark.parametrize("kind", ["plain", "coroutine", "awaitable_object"])
def test_on_failure_is_called_once_per_failure_answered(kind):
    hooks = Hooks()
    hook = hooks.awaitable_object() if kind == "awaitable_object" else getattr(hooks, kind)
    app = Starlette(routes=ROUTES, middleware=[Middleware(RaisingMiddleware)])
    install(app, on_failure=hook)
    loop_thread = []

    async def where(request):
        loop_thread.append(threading.get_ident())
        return ResultResponse(ServiceResult.success(data=1))

    app.router.routes.append(Route("/where", where))
    with client_for(app) as client:
        statuses = [client.get(path).status_code
                    for path in ["/limited", "/image", "/broken", "/refused", "/outer", "/where"]]
    assert statuses == [429, 201, 500, 409, 503, 200]
    assert [call[:4] for call in hooks.calls] == [
        ("GET", "/limited", ErrorCode.RATE_LIMIT, 429),
        ("GET", "/broken", ErrorCode.UNKNOWN_ERROR, 500),
        ("GET", "/refused", WATERMARK, 409),
        ("GET", "/outer", ErrorCode.SERVICE_BUSY, 503),
    ]
    # A plain hook runs in the thread pool, so one that blocks does not stall the server.
    threads = {call[4] for call in hooks.calls}
    assert (loop_thread[0] in threads) == (kind != "plain")


@pytest.mark.parametrize("asynchronous", [False, True], ids=["plain", "coroutine"])
def test_a_failing_hook_is_logged_once_and_changes_nothing(caplog, asynchronous):
    caplog.set_level(logging.INFO, logger="palvin.http")

    def fail(*, request, result, status):
        raise LookupError("the hook's own fault")

    async def fail_async(*, request, result, status):
        fail(request=request, result=result, status=status)

    app = Starlette(routes=ROUTES)
    install(app, on_failure=fail_async if asynchronous else fail)
    with client_for(app) as client:
        response = client.get("/limited")
        assert client.get("/limited").content == response.content
    assert (response.status_code, response.headers["retry-after"], response.json()["code"]) == (429, "30", 1003)
    answered, hook_failed = caplog.records[:2]
    assert len(caplog.records) == 4  # the answer's line and the hook's, for each request
    assert re.match(r"GET /limited \[[0-9a-f]{32}\]: answered 429", answered.getMessage())
    assert (hook_failed.levelno, hook_failed.getMessage()) == (
        logging.ERROR, f"on_failure hook {(fail_async if asynchronous else fail).__qualname__} failed")
    assert "the hook's own fault" in hook_failed.exc_text
    assert (hook_failed.palvin_code, hook_failed.palvin_http_status, hook_failed.palvin_retry_after) == (1003, 429, 30)


class RequestIds:
    """Stands in for the middleware that gives each request its id."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        scope.setdefault("state", {})["palvin_request_id"] = "req-9"
        await self.app(scope, receive, send)


@pytest.mark.parametrize("log_user_data", [False, True])
def test_failure_records_carry_fields_and_user_data_only_on_request(caplog, log_user_data):
    caplog.set_level(logging.INFO, logger="palvin.http")
    app = Starlette(routes=ROUTES, middleware=[Middleware(RequestIds)])
    install(app, log_user_data=log_user_data)
    with client_for(app) as client:
        client.get("/limited")
        client.get("/broken")
    limited, broken = caplog.records
    shown = "RateLimitError[1003]('请求频率超限，请稍后重试'" if log_user_data else "RateLimitError('请求频率超限，请稍后重试'"
    assert limited.getMessage().startswith(f"GET /limited [req-9]: answered 429 for {shown}")
    assert ("秘密" in limited.getMessage() and "u1" in limited.getMessage()) == log_user_data
    assert {name: getattr(limited, name) for name in vars(limited) if name.startswith("palvin_")} == {
        "palvin_code": 1003, "palvin_code_name": "RATE_LIMIT", "palvin_http_status": 429,
        "palvin_request_id": "req-9", "palvin_retry_after": 30}
    # A foreign exception's traceback is the operator's either way.
    assert "hunter2" in broken.exc_text and broken.palvin_request_id == "req-9"
