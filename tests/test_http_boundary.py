"""The boundary's answers beyond a result's own: problem+json on request, the
framework's own answers in palvin's form, the request id, headers a service
adds, and what a failure leaves behind for the garbage collector."""

from __future__ import annotations

import asyncio
import gc
import json
import logging
import re
import types

import pytest
from fastapi import Depends, FastAPI, HTTPException, Response
from pydantic import BaseModel, Field
from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.routing import Route

from testsupport import client_for
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, RateLimitError
from palvin.handler import raise_for_error, register_error_code
from palvin.http import (
    CUSTOM_PROBLEM_TYPE_BASE,
    METHOD_NOT_ALLOWED,
    NOT_FOUND,
    PROBLEM_TYPE_PREFIX,
    RETRY_AFTER_LIMIT,
    fail_with_retry_after,
    framework_code,
    framework_result,
    message_for,
    prefers_problem,
    problem_type,
    reply_for,
    result_from_body,
)
from palvin.http import fastapi as palvin_fastapi
from palvin.http import starlette as palvin_starlette
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

WATERMARK = CustomErrorCode("WATERMARK", "暂不支持带水印的参考图", http_status=409, msg_en="No watermarks")
PROBLEM = {"Accept": "application/problem+json"}


# -- which form the client prefers --------------------------------------------

@pytest.mark.parametrize("accept, problem", [
    (None, False),
    ("", False),
    ("*/*", False),  # one range for both: palvin's form
    ("application/json", False),
    ("application/problem+json", True),
    ("Application/Problem+JSON", True),
    ("application/problem+json, application/json", True),  # equal weights: the one listed first
    ("application/json, application/problem+json", False),
    ("application/json;q=0.5, application/problem+json", True),
    ("application/problem+json;q=0.5, application/json", False),
    ("application/problem+json, */*", True),
    ("*/*, application/problem+json", True),  # equal weights: the more specific range
    ("application/*, application/problem+json;q=0.9", False),
    ("application/problem+json;q=0", False),
    ("application/problem+json; charset=utf-8", True),
    ("text/html, application/problem+json;q=0.9, */*;q=0.8", True),
    ("application/problem+json;q=2", False),  # malformed: ignored as a whole
    ("problem", False),
    ("application/problem+json;q=abc, application/json", False),
])
def test_prefers_problem(accept, problem):
    assert prefers_problem(accept) is problem


def test_problem_types():
    assert problem_type(ErrorCode.RATE_LIMIT) == PROBLEM_TYPE_PREFIX + "RATE_LIMIT" == "urn:palvin:error:RATE_LIMIT"
    assert problem_type(WATERMARK) == CUSTOM_PROBLEM_TYPE_BASE + "WATERMARK"
    assert problem_type(WATERMARK, base="https://errors.example/") == "https://errors.example/WATERMARK"
    assert problem_type(CustomErrorCode("含 空格/x")) == CUSTOM_PROBLEM_TYPE_BASE + "%E5%90%AB%20%E7%A9%BA%E6%A0%BC%2Fx"
    # Every built-in type is an absolute URI, one per code.
    types = {problem_type(code) for code in ErrorCode}
    assert len(types) == len(ErrorCode) and all(re.match(r"^[a-z]+:", uri) for uri in types)


def test_reply_as_problem():
    exc = RateLimitError("慢一点", extra_data={"retry_after": 3})
    reply = reply_for(ServiceResult.from_exception(exc), language="en", problem=True)
    assert reply.media_type == "application/problem+json" and reply.status == 429
    assert reply.headers == {"Vary": "Accept-Language, Accept", "Retry-After": "3"}
    assert reply.body == {"type": "urn:palvin:error:RATE_LIMIT", "title": "Too many requests, please try again later",
                          "status": 429, "detail": "慢一点", "code": 1003}
    custom = reply_for(ServiceResult.fail(WATERMARK), problem=True, problem_type_base="tag:example.com,2026:")
    assert custom.body == {"type": "tag:example.com,2026:WATERMARK", "title": "暂不支持带水印的参考图", "status": 409,
                           "detail": "暂不支持带水印的参考图", "code": "WATERMARK"}
    # No message at all: the members RFC 9457 wants as strings are left out.
    assert reply_for(ServiceResult.fail(CustomErrorCode("BARE")), problem=True).body == {
        "type": CUSTOM_PROBLEM_TYPE_BASE + "BARE", "status": 500, "code": "BARE"}
    # A success has no problem form.
    assert reply_for(ServiceResult.success(data=1), problem=True).body["is_success"] is True


# -- the adapters ---------------------------------------------------------------

async def limited(request):
    raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 30})


async def refused(request):
    return palvin_starlette.ResultResponse(ServiceResult.fail(WATERMARK), headers={"Vary": "Cookie, accept-language"})


async def fine(request):
    return palvin_starlette.ResultResponse(ServiceResult.success(data={"url": "u"}), headers={"Vary": "Cookie"})


async def gone(request):
    raise HTTPException(403, detail="这张图不属于你", headers={"WWW-Authenticate": "Bearer"})


async def unchanged(request):
    raise HTTPException(304, headers={"ETag": '"v1"'})


def starlette_app(**kwargs):
    routes = [Route("/limited", limited), Route("/refused", refused), Route("/fine", fine),
              Route("/gone", gone), Route("/unchanged", unchanged), Route("/only-post", fine, methods=["POST"])]
    app = Starlette(routes=routes)
    palvin_starlette.install(app, **kwargs)
    return app


@pytest.fixture
def starlette_client():
    with client_for(starlette_app(problem_type_base="https://errors.example/")) as client:
        yield client


def test_problem_json_on_request(starlette_client):
    response = starlette_client.get("/limited", headers={**PROBLEM, "Accept-Language": "en"})
    assert response.headers["content-type"] == "application/problem+json"
    assert response.headers["retry-after"] == "30"
    assert response.headers["content-length"] == str(len(response.content))
    assert response.json() == {"type": "urn:palvin:error:RATE_LIMIT", "title": "Too many requests, please try again later",
                               "status": 429, "detail": "Too many requests, please try again later", "code": 1003}
    custom = starlette_client.get("/refused", headers=PROBLEM)
    assert custom.json()["type"] == "https://errors.example/WATERMARK" and custom.json()["code"] == "WATERMARK"
    # Other answers are as before: a success, and a failure to a client that did not ask.
    assert starlette_client.get("/fine", headers=PROBLEM).json()["is_success"] is True
    assert starlette_client.get("/limited").headers["content-type"] == "application/json; charset=utf-8"


@pytest.mark.parametrize("first, last", [(0, 1), (1, 0)])
def test_repeated_lines_of_accept_and_accept_language_are_read_as_one(starlette_client, first, last):
    # Either line alone would answer otherwise in one of the two orders.
    languages, media = ("fr", "en;q=0.8"), ("application/json;q=0.5", "application/problem+json")
    response = starlette_client.get("/limited", headers=[
        ("Accept-Language", languages[first]), ("Accept-Encoding", "identity"), ("Accept-Language", languages[last]),
        ("Accept", media[first]), ("X-Trace", "t1"), ("Accept", media[last]),
    ])
    assert response.headers["content-type"] == "application/problem+json"
    assert response.json()["detail"] == "Too many requests, please try again later"


def test_a_service_vary_joins_palvin_vary(starlette_client):
    assert starlette_client.get("/fine").headers["vary"] == "Accept-Language, Cookie"
    # Named twice in another case, a field is named once.
    assert starlette_client.get("/refused").headers["vary"] == "Accept-Language, Accept, Cookie"


def test_install_needs_an_absolute_base():
    with pytest.raises(ValueError, match="absolute URI"):
        starlette_app(problem_type_base="errors/")


@pytest.mark.parametrize("path, method, status, code, headers", [
    ("/nowhere", "GET", 404, "NOT_FOUND", {}),
    ("/only-post", "GET", 405, "METHOD_NOT_ALLOWED", {"allow": "POST"}),
    ("/gone", "GET", 403, "FORBIDDEN", {"www-authenticate": "Bearer"}),
])
def test_framework_answers_in_palvin_form(starlette_client, caplog, path, method, status, code, headers):
    caplog.set_level(logging.DEBUG, logger="palvin.http")
    response = starlette_client.request(method, path)
    assert response.status_code == status
    body = response.json()
    assert (body["is_success"], body["code"], body["data"]) == (False, code, None)
    assert {name: response.headers[name] for name in headers} == headers
    assert response.headers["x-request-id"]
    problem = starlette_client.request(method, path, headers=PROBLEM).json()
    assert (problem["status"], problem["code"]) == (status, code)
    # Probing for routes is no reason for a line in the log.
    assert [record for record in caplog.records if record.levelno > logging.DEBUG] == []


def test_framework_messages(starlette_client):
    assert starlette_client.get("/nowhere").json()["msg"] == "请求的资源不存在"
    assert starlette_client.get("/nowhere", headers={"Accept-Language": "en"}).json()["msg"] == "Not found"
    assert starlette_client.get("/gone").json()["msg"] == "这张图不属于你"  # the service's own detail


def test_no_body_where_http_has_none(starlette_client):
    response = starlette_client.get("/unchanged")
    assert (response.status_code, response.content, response.headers["etag"]) == (304, b"", '"v1"')


@pytest.mark.parametrize("status, code", [
    (400, ErrorCode.INVALID_PARAMS), (401, ErrorCode.AUTHENTICATION_ERROR), (404, NOT_FOUND),
    (405, METHOD_NOT_ALLOWED), (422, ErrorCode.INVALID_PARAMS), (429, ErrorCode.RATE_LIMIT),
    (503, ErrorCode.SERVICE_BUSY), (409, CustomErrorCode("CONFLICT")), (418, CustomErrorCode("IM_A_TEAPOT")),
    (499, CustomErrorCode("HTTP_499")),
])
def test_framework_code(status, code):
    assert framework_code(status) == code
    result = framework_result(status)
    assert result.code == code and result.exception is None and not result.is_success
    assert reply_for(result, status=status).status == status


def test_framework_result_details():
    assert framework_result(404, "Not Found").msg == "请求的资源不存在"  # only the phrase: the code's message
    assert framework_result(404, "没有这张图").msg == "没有这张图"
    assert framework_result(400, {"field": "size"}).data == {"field": "size"}


# -- the request id -------------------------------------------------------------

@pytest.mark.parametrize("sent, kept", [
    ("client-7", True),
    ("a" * 128, True),
    ("a" * 129, False),
    ("has space", False),
    ("", False),
    ("ünicode", False),
])
def test_request_id(starlette_client, caplog, sent, kept):
    caplog.set_level(logging.INFO, logger="palvin.http")
    response = starlette_client.get("/limited", headers={"X-Request-ID": sent.encode()})
    request_id = response.headers["x-request-id"]
    assert (request_id == sent) is kept
    if not kept:
        assert re.fullmatch(r"[0-9a-f]{32}", request_id)
    [record] = caplog.records
    assert record.getMessage().startswith(f"GET /limited [{request_id}]: answered 429")


def test_request_id_is_in_the_scope_state():
    app = FastAPI()
    palvin_fastapi.install(app)

    @app.get("/whoami")
    async def whoami(request: palvin_fastapi.Request) -> dict[str, str]:
        return {"id": request.state.palvin_request_id}

    with client_for(app, framework="fastapi") as client:
        assert client.get("/whoami", headers={"X-Request-ID": "abc"}).json() == {"id": "abc"}
        assert len(client.get("/whoami").json()["id"]) == 32


@pytest.mark.parametrize("scope", [{}, {"state": None}, {"state": {}}, {"state": {palvin_starlette.REQUEST_ID_STATE: 7}}])
def test_no_request_id_in_a_scope_palvin_did_not_fill(scope):
    assert palvin_starlette.request_id(scope) is None
    assert palvin_starlette.request_id({"state": {palvin_starlette.REQUEST_ID_STATE: "r1"}}) == "r1"


# -- returned failures that say when to retry ----------------------------------

def test_fail_with_retry_after(keep_table):
    import palvin.handler as handler

    keep_table(handler, "_ERROR_CODE_MAP")

    class WatermarkError(PalvinError):
        error_code = WATERMARK

    register_error_code(WATERMARK, WatermarkError)
    result = fail_with_retry_after(ErrorCode.SERVICE_BUSY, 2.5, extra_data={"queue": 7}, node="n1")
    exc = result.exception
    assert type(exc).__name__ == "ServiceBusyError" and exc.__traceback__ is None
    assert exc.extra_data == {"queue": 7, "retry_after": 2.5} and exc.node == "n1"
    assert reply_for(result).headers["Retry-After"] == "3" and reply_for(result).status == 503
    custom = fail_with_retry_after(WATERMARK, 60, msg="稍后再试")
    assert type(custom.exception) is WatermarkError and custom.msg == "稍后再试"
    assert reply_for(custom).headers["Retry-After"] == "60"
    # A custom code nobody registered a class for keeps its code and status.
    queue_full = CustomErrorCode("QUEUE_FULL", "队列已满", http_status=503)
    queued = reply_for(fail_with_retry_after(queue_full, 20))
    assert queued.status == 503 and queued.headers["Retry-After"] == "20"
    assert queued.body == {"is_success": False, "code": "QUEUE_FULL", "msg": "队列已满", "data": None}
    for bad in (-1, RETRY_AFTER_LIMIT + 1, float("nan"), True, "5"):
        with pytest.raises(ValueError, match="retry_after"):
            fail_with_retry_after(ErrorCode.RATE_LIMIT, bad)
    with pytest.raises(ValueError, match="SUCCESS"):
        fail_with_retry_after(ErrorCode.SUCCESS, 5)


# -- FastAPI ----------------------------------------------------------------------

class Prompt(BaseModel):
    prompt: str
    size: int


class Image(BaseModel):
    url: str
    caption: str | None = None
    width: int = 512


class Scored(BaseModel):
    url: str
    score: float


class Aliased(BaseModel):
    image_url: str = Field(alias="imageUrl")


def with_cookie(response: Response) -> None:
    response.headers["X-From-Dependency"] = "yes"


def fastapi_app():
    app = FastAPI()
    palvin_fastapi.install(app, codes=[WATERMARK])

    @app.post("/images")
    async def generate(body: Prompt) -> ServiceResult[Image]:
        return ServiceResult.success(data=Image(url=f"https://images.example/{body.prompt}.png"))

    @app.get("/limited")
    async def limited_later() -> ServiceResult[Image]:
        return fail_with_retry_after(ErrorCode.RATE_LIMIT, 30)

    @app.get("/cookies", dependencies=[Depends(with_cookie)])
    def cookies(response: Response) -> ServiceResult[Image]:
        response.set_cookie("session", "s1")
        response.set_cookie("theme", "dark")
        response.headers["Vary"] = "Cookie"
        response.headers["Cache-Control"] = "no-store"
        return ServiceResult.success(data=Image(url="u"))

    @app.get("/created", dependencies=[Depends(with_cookie)])
    async def created(response: Response) -> ServiceResult[Image]:
        response.status_code = 201
        return ServiceResult.success(data=Image(url="u"))

    @app.get("/refused-with-cookie")
    async def refused_with_cookie(response: Response) -> ServiceResult[Image]:
        response.set_cookie("seen", "1")
        response.headers["Vary"] = "Cookie"
        return ServiceResult.fail(WATERMARK)

    @app.get("/bare", response_model_exclude_none=True, response_model_exclude={"width"})
    async def bare() -> ServiceResult[Image]:
        return ServiceResult.success(data=Image(url="u"))

    @app.get("/bare-failure", response_model_exclude_none=True)
    async def bare_failure() -> ServiceResult[Image]:
        return ServiceResult.fail(CustomErrorCode("NO_MESSAGE"))

    @app.get("/raised-with-cookie")
    async def raised_with_cookie(response: Response) -> ServiceResult[Image]:
        response.set_cookie("seen", "1")
        response.headers["Vary"] = "Cookie"
        raise_for_error(ErrorCode.RATE_LIMIT)

    @app.get("/raised-with-cookie-past-a-dependency", dependencies=[Depends(_yielding)])
    async def raised_with_cookie_past_a_dependency(response: Response) -> ServiceResult[Image]:
        response.set_cookie("seen", "1")
        raise_for_error(ErrorCode.RATE_LIMIT)

    @app.get("/by-alias")
    async def by_alias() -> ServiceResult[Aliased]:
        return ServiceResult.success(data=Aliased(imageUrl="u"))

    @app.get("/by-field-name", response_model_by_alias=False)
    async def by_field_name() -> ServiceResult[Aliased]:
        return ServiceResult.success(data=Aliased(imageUrl="u"))

    @app.get("/only-url", response_model_include={"url"})
    async def only_url() -> ServiceResult[Image]:
        return ServiceResult.success(data=Image(url="u", caption="c"))

    @app.get("/not-a-number")
    async def not_a_number() -> ServiceResult[Scored]:
        return ServiceResult.success(data=Scored(url="u", score=float("nan")))

    @app.get("/not-a-number-with-options", response_model_exclude_none=True)
    async def not_a_number_with_options() -> ServiceResult[Scored]:
        return ServiceResult.success(data=Scored(url="u", score=float("inf")))

    @app.get("/not-a-number-failed")
    async def not_a_number_failed() -> ServiceResult[Scored]:
        return ServiceResult(False, ErrorCode.SERVICE_BUSY, None, {"load": float("nan")})

    @app.get("/not-modified")
    async def not_modified(response: Response) -> ServiceResult[Image]:
        response.status_code = 304
        return ServiceResult.success(data=Image(url="u"))

    @app.get("/no-content", status_code=204, response_model=None)
    async def no_content() -> ServiceResult[None]:
        return ServiceResult.success()

    @app.get("/narrow", responses=palvin_fastapi.failure_responses(429, 503))
    async def narrow() -> ServiceResult[Image]:
        return ServiceResult.success(data=Image(url="u"))

    return app


@pytest.fixture(scope="module")
def fastapi_client():
    with client_for(fastapi_app(), framework="fastapi") as client:
        yield client


def test_validation_failure_in_palvin_form(fastapi_client):
    secret = "my secret prompt"
    response = fastapi_client.post("/images", json={"prompt": secret, "size": "big"})
    assert response.status_code == 422
    assert response.json() == {"is_success": False, "code": 2001, "msg": "请求参数无效", "data": {"errors": [
        {"loc": ["body", "size"], "msg": "Input should be a valid integer, unable to parse string as an integer",
         "type": "int_parsing"}]}}
    assert b"big" not in response.content and secret.encode() not in response.content  # never the input
    problem = fastapi_client.post("/images", json={}, headers=PROBLEM)
    assert problem.headers["content-type"] == "application/problem+json"
    assert problem.json()["code"] == 2001 and problem.json()["status"] == 422
    assert [error["loc"] for error in problem.json()["errors"]] == [["body", "prompt"], ["body", "size"]]
    missing = fastapi_client.get("/nowhere")
    assert (missing.status_code, missing.json()["code"]) == (404, "NOT_FOUND")
    wrong = fastapi_client.delete("/images")
    assert (wrong.status_code, wrong.json()["code"], wrong.headers["allow"]) == (405, "METHOD_NOT_ALLOWED", "POST")


def test_a_returned_failure_sends_retry_after(fastapi_client):
    response = fastapi_client.get("/limited")
    assert (response.status_code, response.headers["retry-after"], response.json()["code"]) == (429, "30", 1003)


def test_headers_and_cookies_of_the_injected_response_are_kept(fastapi_client):
    response = fastapi_client.get("/cookies")
    assert response.json()["data"]["url"] == "u"
    assert response.headers.get_list("set-cookie") == ["session=s1; Path=/; SameSite=lax", "theme=dark; Path=/; SameSite=lax"]
    assert response.headers["x-from-dependency"] == "yes" and response.headers["cache-control"] == "no-store"
    assert response.headers["vary"] == "Accept-Language, Cookie"
    assert response.headers["content-length"] == str(len(response.content))
    created = fastapi_client.get("/created")
    assert (created.status_code, created.headers["x-from-dependency"]) == (201, "yes")
    refused = fastapi_client.get("/refused-with-cookie")
    assert refused.status_code == 409  # a failure keeps its code's status
    assert refused.headers["set-cookie"].startswith("seen=1") and refused.headers["vary"] == "Accept-Language, Accept, Cookie"


def test_a_raised_failure_keeps_the_injected_headers_unless_the_framework_answers_it(fastapi_client):
    answered_here = fastapi_client.get("/raised-with-cookie")
    assert (answered_here.status_code, answered_here.json()["code"]) == (429, 1003)
    assert answered_here.headers["set-cookie"].startswith("seen=1")
    assert answered_here.headers["vary"] == "Accept-Language, Accept, Cookie"
    # A dependency with yield sees the exception: the framework's handlers
    # answer it, and drop the injected response's headers, as for any exception.
    through_framework = fastapi_client.get("/raised-with-cookie-past-a-dependency")
    assert (through_framework.status_code, through_framework.json()["code"]) == (429, 1003)
    assert "set-cookie" not in through_framework.headers


class DrawLimitError(PalvinError):
    error_code = CustomErrorCode("DRAW_LIMIT", "今日次数已用完", http_status=429)


@pytest.mark.parametrize("make", [
    lambda: RateLimitError("慢一点", extra_data={"retry_after": 5}),
    lambda: PalvinError(),  # no message: its code's
    lambda: PalvinError(""),
    lambda: DrawLimitError(extra_data={"retry_after": 60}, user="u1"),
])
def test_a_failure_raised_in_a_route_is_answered_as_the_handler_answers_it(make, monkeypatch):
    """The route answers an exception its endpoint raises itself; past a
    dependency with yield, the framework's handler does."""
    app = FastAPI()
    palvin_fastapi.install(app)

    @app.get("/here")
    async def here() -> ServiceResult[Image]:
        raise make()

    @app.get("/through-the-framework", dependencies=[Depends(_yielding)])
    async def through_the_framework() -> ServiceResult[Image]:
        raise make()

    def answers():
        return [(r.status_code, r.json(), r.headers.get("retry-after"))
                for r in (client.get("/here"), client.get("/through-the-framework"))]

    with client_for(app, framework="fastapi") as client:
        here_answer, framework_answer = answers()
        assert here_answer == framework_answer
        # What the answer relies on is read anew each time: the class's code.
        monkeypatch.setattr(type(make()), "error_code", ErrorCode.SERVICE_BUSY)
        again, framework_again = answers()
        assert again == framework_again and again[1]["code"] == 1006 and again[0] == 503


def test_response_model_options_apply_to_the_payload_only(fastapi_client):
    assert fastapi_client.get("/bare").json() == {"is_success": True, "code": 0, "msg": "成功", "data": {"url": "u"}}
    # A failure keeps its four keys, null message included.
    assert fastapi_client.get("/bare-failure").json() == {
        "is_success": False, "code": "NO_MESSAGE", "msg": None, "data": None}
    assert fastapi_client.get("/only-url").json()["data"] == {"url": "u"}
    assert fastapi_client.get("/by-alias").json()["data"] == {"imageUrl": "u"}
    assert fastapi_client.get("/by-field-name").json() == {
        "is_success": True, "code": 0, "msg": "成功", "data": {"image_url": "u"}}


def _strict_json(content):
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")
    return json.loads(content, parse_constant=refuse)


@pytest.mark.parametrize("path, data", [
    ("/not-a-number", {"url": "u", "score": None}),
    ("/not-a-number-with-options", {"url": "u", "score": None}),
    ("/not-a-number-failed", {"load": None}),
])
def test_numbers_json_has_not_are_sent_as_null(fastapi_client, path, data):
    assert _strict_json(fastapi_client.get(path, headers={"Accept-Language": "en"}).content)["data"] == data


@pytest.mark.parametrize("path, status", [("/not-modified", 304), ("/no-content", 204)])
def test_a_success_without_a_body_sends_none(fastapi_client, path, status):
    for language in ("zh", "en"):  # the English answer is rendered again as it is sent
        response = fastapi_client.get(path, headers={"Accept-Language": language})
        assert (response.status_code, response.content) == (status, b"")
        assert "content-length" not in response.headers and response.headers["vary"] == "Accept-Language"


def test_the_return_annotation_alone_decides(run_python):
    """Under postponed annotations a model local to a function does not
    resolve; that must not stop a result route from being declared."""
    proc = run_python("""
        from __future__ import annotations

        from fastapi import FastAPI
        from fastapi.testclient import TestClient
        from pydantic import BaseModel

        from palvin.http.fastapi import install
        from palvin.result import ServiceResult


        class Image(BaseModel):
            url: str


        def make():
            class Query(BaseModel):
                prompt: str

            app = FastAPI()
            install(app)

            @app.get("/images")
            async def generate(prompt: str, query: Query | None = None) -> ServiceResult[Image]:
                return ServiceResult.success(data=Image(url=prompt))

            return app

        app = make()
        [route] = [route for route in app.routes if getattr(route, "path", None) == "/images"]
        assert route.response_model.__name__ == "ResultBody[Image]", route.response_model
        print(TestClient(app).get("/images", params={"prompt": "cat"}).json())
    """)
    assert proc.returncode == 0, proc.stderr
    assert "'data': {'url': 'cat'}" in proc.stdout


def test_openapi_codes_statuses_and_headers(keep_table, fastapi_client):
    document = fastapi_client.get("/openapi.json").json()
    responses = document["paths"]["/images"]["post"]["responses"]
    schemas = document["components"]["schemas"]

    def codes(status):
        name = responses[status]["content"]["application/json"]["schema"]["$ref"].rsplit("/", 1)[1]
        code = schemas[name]["properties"]["code"]
        assert "enum" not in code  # any other code validates too
        return code["examples"]

    assert codes("400") == [2001, 3001, 3002, 3003, 4001, 4003]
    assert codes("429") == [1003] and codes("500") == [1000]
    assert codes("409") == ["WATERMARK"]  # given to install, with its status
    assert "WATERMARK" in responses["409"]["description"]
    problem = responses["429"]["content"]["application/problem+json"]["schema"]["properties"]
    assert problem["code"]["examples"] == [1003] and problem["status"]["const"] == 429
    assert set(responses["503"]["headers"]) == {"Retry-After", "X-Request-ID"}
    assert schemas["Failure429"]["properties"]["is_success"]["const"] is False
    assert schemas["ResultBody_Image_"]["properties"]["is_success"]["const"] is True
    # 422: palvin's body, its field errors documented, FastAPI's own form gone.
    validation = schemas["ValidationFailure"]["properties"]
    assert validation["code"]["examples"] == [2001]
    assert validation["data"]["$ref"] == "#/components/schemas/ValidationFailureData"
    assert set(schemas["FieldError"]["properties"]) == {"loc", "msg", "type"}
    assert "HTTPValidationError" not in schemas
    narrow = document["paths"]["/narrow"]["get"]["responses"]
    assert set(narrow) == {"200", "429", "503"}


def test_failure_responses_include_registered_custom_codes(keep_table):
    import palvin.handler as handler

    keep_table(handler, "_ERROR_CODE_MAP")
    code = CustomErrorCode("TOO_LARGE", "图片过大", http_status=413)

    class TooLargeError(PalvinError):
        error_code = code

    register_error_code(code, TooLargeError)
    described = palvin_fastapi.failure_responses()
    assert described[413]["model"].model_json_schema()["properties"]["code"]["examples"] == ["TOO_LARGE"]
    assert described[413]["description"] == "Content Too Large: TOO_LARGE"


# -- one answer, once -------------------------------------------------------------

class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text for you")


async def unprintable(request):
    raise Unprintable()


class RaisingMiddleware:
    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http" and scope["path"] == "/outer":
            raise RuntimeError("middleware broke")
        await self.app(scope, receive, send)


def test_an_exception_whose_str_raises_is_answered_once(caplog):
    caplog.set_level(logging.INFO)
    app = Starlette(routes=[Route("/unprintable", unprintable)])
    palvin_starlette.install(app)
    with client_for(app) as client:  # raises what reaches the server: nothing does
        response = client.get("/unprintable")
    assert (response.status_code, response.json()["code"], response.json()["msg"]) == (500, 1000, "未知错误")
    [record] = [record for record in caplog.records if record.name != "httpx"]  # the client's own line
    assert record.name == "palvin.http" and record.getMessage().endswith("answered 500 for Unprintable")


def test_a_middleware_added_after_install_is_answered_once(caplog):
    caplog.set_level(logging.INFO)
    app = starlette_app()
    app.add_middleware(RaisingMiddleware)
    with client_for(app) as client:
        response = client.get("/outer")
    assert (response.status_code, response.json()["code"]) == (500, 1000)
    records = [record for record in caplog.records if record.name != "httpx"]  # the client's own line
    assert [record.getMessage().split(": ", 1)[1] for record in records] == ["answered 500 for RuntimeError"]


# -- nothing left for the cyclic garbage collector ------------------------------

async def _drive(app, path, count):
    """Serves ``count`` requests for ``path`` straight through ASGI, with no
    client in the process to make garbage of its own."""
    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET", "scheme": "http",
             "path": path, "raw_path": path.encode(), "query_string": b"", "root_path": "",
             "headers": [(b"host", b"test"), (b"accept", b"*/*")], "client": ("127.0.0.1", 1), "server": ("test", 80)}
    statuses = []

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        if message["type"] == "http.response.start":
            statuses.append(message["status"])

    for _ in range(count):
        await app(dict(scope), receive, send)
    return statuses


def _yielding():
    yield "session"


def cyclic_app():
    app = FastAPI()
    palvin_fastapi.install(app)

    @app.get("/raised")
    async def raised() -> ServiceResult[Image]:
        raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 30})

    @app.get("/raised-past-a-dependency", dependencies=[Depends(_yielding)])
    async def raised_past_a_dependency() -> ServiceResult[Image]:
        raise_for_error(ErrorCode.RATE_LIMIT)

    @app.get("/returned")
    async def returned() -> ServiceResult[Image]:
        return fail_with_retry_after(ErrorCode.RATE_LIMIT, 30)

    @app.get("/crashed")
    async def crashed() -> ServiceResult[Image]:
        raise RuntimeError("db down")

    @app.get("/crashed-in-a-thread")
    def crashed_in_a_thread() -> ServiceResult[Image]:
        raise RuntimeError("db down")

    @app.get("/raised-in-a-thread")
    def raised_in_a_thread() -> ServiceResult[Image]:
        raise_for_error(ErrorCode.SERVICE_BUSY)

    @app.get("/http-exception")
    async def http_exception() -> ServiceResult[Image]:
        raise HTTPException(429)

    return app


@pytest.mark.parametrize("path, status", [
    ("/raised", 429),
    ("/raised-past-a-dependency", 429),  # through the exception handlers
    ("/returned", 429),
    ("/crashed", 500),
    ("/crashed-in-a-thread", 500),
    ("/raised-in-a-thread", 503),
    ("/http-exception", 429),
    ("/nowhere", 404),
])
def test_a_failure_leaves_no_reference_cycle(path, status):
    app = cyclic_app()
    loop = asyncio.new_event_loop()
    logging.getLogger("palvin.http").disabled = True  # a handler's own records are not the boundary's
    try:
        assert loop.run_until_complete(_drive(app, path, 20)) == [status] * 20  # warm: caches filled
        gc.collect()
        gc.disable()
        try:
            loop.run_until_complete(_drive(app, path, 50))
            found = gc.collect()
        finally:
            gc.enable()
    finally:
        logging.getLogger("palvin.http").disabled = False
        loop.close()
    assert found == 0


def test_a_starlette_failure_leaves_no_reference_cycle():
    app = starlette_app()
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(_drive(app, "/limited", 20))
        gc.collect()
        gc.disable()
        try:
            assert loop.run_until_complete(_drive(app, "/limited", 50)) == [429] * 50
            found = gc.collect()
        finally:
            gc.enable()
    finally:
        loop.close()
    assert found == 0


def _raised(exc):
    try:
        raise exc
    except RateLimitError as caught:
        return caught


@pytest.mark.parametrize("raised", [True, False], ids=["raised", "never raised"])
def test_the_response_lets_go_of_a_raised_exception_once_sent(raised):
    exc = RateLimitError("慢", extra_data={"retry_after": 1})
    if raised:
        exc = _raised(exc)
    response = palvin_starlette.ResultResponse(ServiceResult.from_exception(exc))
    assert response.result.exception is exc
    asyncio.run(_send(response))
    # Only a traceback's frames can hold the response: one never raised has none.
    assert response.result.exception is (None if raised else exc)
    assert response.result.code is ErrorCode.RATE_LIMIT and json.loads(response.body)["code"] == 1003


async def _send(response):
    async def receive():
        return {"type": "http.request"}

    async def send(message):
        pass

    await response({"type": "http", "method": "GET", "path": "/", "headers": []}, receive, send)


def test_forked_workers_make_different_request_ids(run_python):
    proc = run_python("""
        import os
        from palvin.http.starlette import AnswerExceptions

        ids = []

        async def app(scope, receive, send):
            ids.append(scope["state"]["palvin_request_id"])

        import asyncio
        read, write = os.pipe()
        child = os.fork()
        asyncio.run(AnswerExceptions(app)({"type": "http", "headers": []}, None, None))
        if child == 0:
            os.write(write, ids[0].encode())
            os._exit(0)
        os.waitpid(child, 0)
        print(ids[0], os.read(read, 64).decode())
    """)
    assert proc.returncode == 0, proc.stderr
    parent, child = proc.stdout.split()
    assert parent != child and len(parent) == len(child) == 32


# -- what cannot be sent as JSON ----------------------------------------------------

def _nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


DROPPED = object()  # the data is not sent: the failure goes out with data null

# (case, data, what Starlette sends of it, what FastAPI sends of it). FastAPI
# sends NaN and the infinities as null; its serializer stops at 255 levels,
# the standard library's encoder much deeper.
UNSENDABLE_DATA = [
    ("nan", {"load": float("nan")}, DROPPED, {"load": None}),
    ("infinity", {"load": float("-inf")}, DROPPED, {"load": None}),
    ("surrogate key", {"\ud800": 1}, DROPPED, DROPPED),
    ("surrogate value", {"prompt": "a\udfff"}, DROPPED, DROPPED),
    ("400 levels", _nested(400), _nested(400), DROPPED),
    ("10^5 levels", _nested(100_000), DROPPED, DROPPED),
]
UNSENDABLE_IDS = [case for case, *_ in UNSENDABLE_DATA]


def _outcome(case):
    made = ANSWERED[case]()
    if isinstance(made, Exception):
        raise made
    return made


class DjangoClient:
    """Django's test client for views that answer ``ANSWERED``'s cases, with
    the ``PALVIN`` setting ``palvin``."""

    framework = "django"

    def __init__(self, **palvin):
        import django_app  # noqa: F401  (configures Django)
        from django.urls import path

        def view(request, case):
            return _outcome(case)

        urls = types.ModuleType("unsendable_urls")
        urls.urlpatterns = [path("<str:case>", view)]
        self.settings = {"ROOT_URLCONF": urls, "PALVIN": palvin}

    def get(self, url, headers=None):
        from django.test import Client, override_settings

        with override_settings(**self.settings):
            return Client().get(url, headers=headers or {})


def unsendable_app(framework):
    """An app whose route answers the result ``ANSWERED[case]()`` (or raises
    the exception it makes), as a gateway passes on what its back end said."""
    outcome = _outcome
    if framework == "starlette":
        async def answer(request):
            return palvin_starlette.ResultResponse(outcome(request.path_params["case"]))

        app = Starlette(routes=[Route("/{case}", answer)])
        palvin_starlette.install(app)
        return app
    app = FastAPI()
    palvin_fastapi.install(app)

    @app.get("/{case}")
    async def answer_fastapi(case: str) -> ServiceResult:
        return outcome(case)

    return app


def _failed_with(data):
    return ServiceResult(False, ErrorCode.SERVICE_BUSY, "后端忙", data)


ANSWERED = {
    **{f"failure, {case}": (lambda data=data: _failed_with(data)) for case, data, *_ in UNSENDABLE_DATA},
    **{f"success, {case}": (lambda data=data: ServiceResult.success(data)) for case, data, *_ in UNSENDABLE_DATA},
    # A back end's failure as a gateway reads it: NaN and a lone surrogate are
    # JSON text Python's parser takes.
    "passed on": lambda: result_from_body(json.loads(
        '{"is_success": false, "code": "NEVER_REGISTERED", "msg": "bad \\ud800", "data": {"score": NaN}}')),
    "raised message": lambda: raise_for_error(ErrorCode.SERVICE_BUSY, "bad \ud800", extra_data={"retry_after": 3}),
    "returned message": lambda: fail_with_retry_after(ErrorCode.SERVICE_BUSY, 3, msg="bad \ud800"),
    "exposed text": lambda: RuntimeError("bad \ud800"),
}


@pytest.fixture(scope="module", params=["starlette", "fastapi", "django"])
def unsendable_client(request):
    if request.param == "django":
        yield DjangoClient()
        return
    with client_for(unsendable_app(request.param), framework=request.param) as client:
        client.framework = request.param
        yield client


def _palvin_lines(caplog):
    return [record for record in caplog.records if record.name == "palvin.http"]


def _dropped_lines(caplog):
    return [record for record in _palvin_lines(caplog) if record.getMessage().startswith("dropped the data")]


@pytest.mark.parametrize("case, data, starlette_sends, fastapi_sends", UNSENDABLE_DATA, ids=UNSENDABLE_IDS)
def test_a_failure_whose_data_cannot_be_sent_keeps_its_code(unsendable_client, caplog, case, data, starlette_sends,
                                                             fastapi_sends):
    caplog.set_level(logging.INFO)
    sends = fastapi_sends if unsendable_client.framework == "fastapi" else starlette_sends
    response = unsendable_client.get(f"/failure, {case}")
    body = _strict_json(response.content)
    assert (response.status_code, body["code"], body["msg"]) == (503, 1006, "后端忙")
    assert body["data"] == (None if sends is DROPPED else sends)
    dropped = _dropped_lines(caplog)
    if sends is DROPPED:
        [line] = dropped
        assert line.levelno == logging.WARNING and line.palvin_code_name == "SERVICE_BUSY"
        assert line.palvin_request_id == response.headers["x-request-id"]  # the request's, as on its own line
        assert line.getMessage().startswith("dropped the data of a failure answered with SERVICE_BUSY: ")
    else:
        assert dropped == []
    # The answer's own line: a 503 with its code, never an internal error.
    assert [record.palvin_http_status for record in _palvin_lines(caplog) if record not in dropped] == [503]


@pytest.mark.parametrize("case, data, starlette_sends, fastapi_sends",
                         [row for row in UNSENDABLE_DATA if isinstance(row[1], dict)],
                         ids=[case for case, data, *_ in UNSENDABLE_DATA if isinstance(data, dict)])
def test_a_failure_whose_data_cannot_be_sent_as_a_problem_keeps_its_code(unsendable_client, caplog, case, data,
                                                                         starlette_sends, fastapi_sends):
    caplog.set_level(logging.INFO)
    sends = fastapi_sends if unsendable_client.framework == "fastapi" else starlette_sends
    response = unsendable_client.get(f"/failure, {case}", headers={**PROBLEM, "Accept-Language": "en"})
    assert response.headers["content-type"] == "application/problem+json"
    members = {"type": "urn:palvin:error:SERVICE_BUSY", "title": message_for(ErrorCode.SERVICE_BUSY, "en"),
               "status": 503, "detail": "后端忙", "code": 1006}
    assert _strict_json(response.content) == (members if sends is DROPPED else {**members, **sends})
    assert len(_dropped_lines(caplog)) == (sends is DROPPED)


@pytest.mark.parametrize("case, data, starlette_sends, fastapi_sends", UNSENDABLE_DATA, ids=UNSENDABLE_IDS)
def test_a_success_whose_data_cannot_be_sent_is_an_internal_error(unsendable_client, caplog, case, data,
                                                                  starlette_sends, fastapi_sends):
    caplog.set_level(logging.INFO)
    sends = fastapi_sends if unsendable_client.framework == "fastapi" else starlette_sends
    for language, message in (("zh", "未知错误"), ("en", "Unknown error")):
        caplog.clear()
        response = unsendable_client.get(f"/success, {case}", headers={"Accept-Language": language})
        body = _strict_json(response.content)
        if sends is not DROPPED:
            assert (response.status_code, body["data"]) == (200, sends)
            continue
        assert (response.status_code, body) == (500, {"is_success": False, "code": 1000, "msg": message, "data": None})
        assert response.headers["vary"] == "Accept-Language, Accept"
        [record] = _palvin_lines(caplog)
        assert record.levelno == logging.ERROR and record.palvin_code_name == "UNKNOWN_ERROR"
        assert record.exc_info[0] in (ValueError, RecursionError) or issubclass(record.exc_info[0], ValueError)
        assert _dropped_lines(caplog) == []


@pytest.mark.parametrize("problem", [False, True], ids=["json", "problem"])
@pytest.mark.parametrize("language", ["zh", "en"])
def test_messages_with_lone_surrogates_are_answered(unsendable_client, caplog, problem, language):
    caplog.set_level(logging.INFO)
    headers = {"Accept-Language": language, **(PROBLEM if problem else {})}
    for case in ("raised message", "returned message"):
        response = unsendable_client.get(f"/{case}", headers=headers)
        body = _strict_json(response.content)
        assert (response.status_code, response.headers["retry-after"]) == (503, "3")
        assert body["detail" if problem else "msg"] == "bad \ufffd" and body["code"] == 1006
    # A back end's failure passed on: its custom code and status, its message
    # made sendable as it was read, its data (NaN) dropped or sent as null.
    response = unsendable_client.get("/passed on", headers=headers)
    body = _strict_json(response.content)
    assert response.status_code == 500 and body["code"] == "NEVER_REGISTERED"
    assert body["detail" if problem else "msg"] == "bad \ufffd"
    assert not any(record.levelno >= logging.ERROR for record in _palvin_lines(caplog))


def test_an_exposed_exception_text_with_a_lone_surrogate_is_answered():
    clients = [DjangoClient(expose_internal_errors=True)]
    for framework in ("starlette", "fastapi"):
        app = unsendable_app(framework)
        palvin_starlette.install(app, expose_internal_errors=True)
        clients.append(client_for(app, framework=framework, raise_server_exceptions=False))
    for client in clients:
        for headers in ({}, PROBLEM):
            response = client.get("/exposed text", headers=headers)
            body = _strict_json(response.content)
            assert response.status_code == 500
            assert body["detail" if headers else "msg"] == "RuntimeError: bad \ufffd"


# -- every body sent validates against the app's own document --------------------

def documented_app():
    app = FastAPI()
    palvin_fastapi.install(app, codes=[WATERMARK])
    back_end_says = {
        # Codes a back end answers with that nobody here registered, passed on.
        "never registered": '{"is_success": false, "code": "NEVER_REGISTERED", "msg": "x", "data": null}',
        "unknown number": '{"is_success": false, "code": 7777, "msg": null, "data": null}',
        "field errors": '{"is_success": false, "code": 2001, "msg": "x", "data": {"errors": [{"loc": ["body"]}]}}',
        "unsendable data": '{"is_success": false, "code": "NEVER_REGISTERED", "msg": "x", "data": [NaN, "\\ud800"]}',
    }

    @app.get("/images/{case}")
    async def image(case: str, size: int = 512) -> ServiceResult[Image]:
        if case in back_end_says:
            return result_from_body(json.loads(back_end_says[case]))
        if case == "limited":
            raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 3})
        if case == "watermark":
            return ServiceResult.fail(WATERMARK)
        if case == "crash":
            raise RuntimeError("db down")
        return ServiceResult.success(data=Image(url=case, width=size))

    return app


def _schema_check(document):
    """A check of a body against the schema the document gives a route's
    answer of one status and media type, its references resolved in the
    document."""
    jsonschema = pytest.importorskip("jsonschema")
    from referencing import Registry, Resource
    from referencing.jsonschema import DRAFT202012

    registry = Registry().with_resource("urn:openapi", Resource.from_contents(document, DRAFT202012))

    def check(path, method, status, media_type, body):
        pointer = "/".join(part.replace("~", "~0").replace("/", "~1") for part in (
            "paths", path, method, "responses", str(status), "content", media_type, "schema"))
        jsonschema.Draft202012Validator({"$ref": f"urn:openapi#/{pointer}"}, registry=registry).validate(body)

    return check


def test_every_body_sent_validates_against_the_app_own_document():
    with client_for(documented_app(), framework="fastapi", raise_server_exceptions=False) as client:
        check = _schema_check(client.get("/openapi.json").json())
        seen = set()
        for case in ("cat", "never registered", "unknown number", "field errors", "unsendable data", "limited",
                     "watermark", "crash"):
            for headers in ({}, PROBLEM):
                response = client.get(f"/images/{case}", headers=headers)
                media_type = response.headers["content-type"].split(";")[0]
                check("/images/{case}", "get", response.status_code, media_type, response.json())
                seen.add((response.status_code, response.json().get("code")))
        invalid = client.get("/images/cat", params={"size": "big"})
        check("/images/{case}", "get", 422, "application/json", invalid.json())
    # The cases reached what they meant to: codes nobody here registered among them.
    assert {(500, "NEVER_REGISTERED"), (500, 7777), (400, 2001), (429, 1003), (409, "WATERMARK"),
            (500, 1000), (200, 0)} <= seen


class _Upload:
    """An ASGI endpoint, which a route serves whatever the method."""

    async def __call__(self, scope, receive, send):
        await Request(scope, receive).body()


def test_a_forged_method_cannot_start_a_line_of_the_log(caplog):
    app = Starlette(routes=[Route("/upload", _Upload())])
    palvin_starlette.install(app)

    async def receive():
        return {"type": "http.disconnect"}

    async def send(message):
        pass

    scope = {"type": "http", "method": "POST\nFORGED", "path": "/upload", "headers": [], "query_string": b"",
             "app": app}
    with caplog.at_level(logging.DEBUG, logger="palvin.http"):
        asyncio.run(app(scope, receive, send))
    assert [record.getMessage() for record in caplog.records if record.name == "palvin.http"] == [
        "POST\\nFORGED /upload: the client disconnected before its request was read"]
