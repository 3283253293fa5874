"""palvin.http.fastapi: endpoints returning ServiceResult, their OpenAPI
description, and the exception handlers, through FastAPI's test client."""

import logging
from collections.abc import AsyncIterator

import pytest
from fastapi import APIRouter, FastAPI
from pydantic import BaseModel

from testsupport import client_for
from palvin.codes import ErrorCode
from palvin.handler import raise_for_error
from palvin.http import RESPONSE_STATUSES
from palvin.http.fastapi import FailureBody, ResultBody, ResultRoute, failure_responses, install
from palvin.result import ServiceResult


class Prompt(BaseModel):
    prompt: str


class Image(BaseModel):
    url: str


class StoredImage(Image):
    storage_key: str  # internal: an endpoint declaring Image never sends it


async def generate(body: Prompt) -> ServiceResult[Image]:
    match body.prompt:
        case "busy":
            raise_for_error(ErrorCode.SERVICE_BUSY, extra_data={"retry_after": 12})
        case "banned":
            return ServiceResult.fail(ErrorCode.PROMPT_BANNED)
        case "crash":
            raise RuntimeError("db password=hunter2")
        case "wrong payload":
            return ServiceResult.success(data={"path": "/srv/images/x"})
    image = StoredImage(url=f"https://images.example/{body.prompt}.png", storage_key="s3://k")
    return ServiceResult.success(data=image)


def count() -> ServiceResult[int]:  # a plain function: FastAPI runs it in a thread
    return ServiceResult.success(data=3)


def untyped():
    return ServiceResult.from_exception(RuntimeError("secret"))


def stated() -> "ServiceResult[Image]":
    return ServiceResult.success(data=Image(url="u"))


def stored():
    return ServiceResult.success(data=StoredImage(url="u", storage_key="s3://k"))


async def numbers() -> AsyncIterator[dict]:
    for n in range(3):
        yield {"n": n}


def plain() -> dict[str, int]:
    return {"a": 1}


def make_app():
    app = FastAPI()
    install(app)
    app.post("/images", status_code=201)(generate)
    app.get("/count")(count)
    app.get("/untyped")(untyped)
    app.get("/stated")(stated)
    app.get("/numbers")(numbers)
    app.get("/plain")(plain)
    app.get("/documented", responses={409: {"description": "a conflict of its own"}})(count)
    app.get("/unmodelled", response_model=None)(count)
    app.get("/modelled", response_model=ResultBody[Image])(stored)
    return app


@pytest.fixture(scope="module")
def app():
    return make_app()


@pytest.fixture
def client(app):
    with client_for(app, framework="fastapi") as client:
        yield client


def post(client, prompt, **headers):
    return client.post("/images", json={"prompt": prompt}, headers=headers)


def test_an_endpoint_returns_a_result(client):
    response = post(client, "cat")
    assert response.status_code == 201  # the route's status for a success
    assert response.headers["content-type"] == "application/json; charset=utf-8"
    # The payload is sent as the type the endpoint declares: Image, without storage_key.
    assert response.json() == {"is_success": True, "code": 0, "msg": "成功",
                               "data": {"url": "https://images.example/cat.png"}}
    assert post(client, "cat", **{"Accept-Language": "en"}).json()["msg"] == "Success"
    assert client.get("/count").json() == {"is_success": True, "code": 0, "msg": "成功", "data": 3}
    assert client.get("/stated").json()["data"] == {"url": "u"}  # a string annotation resolves too


@pytest.mark.parametrize("prompt, status, body, retry_after", [
    ("busy", 503, {"is_success": False, "code": 1006, "msg": "服务繁忙，请稍后再试！", "data": None}, "12"),
    ("banned", 400, {"is_success": False, "code": 3001, "msg": "提示词包含违禁内容", "data": None}, None),
    ("crash", 500, {"is_success": False, "code": 1000, "msg": "未知错误", "data": None}, None),
    # A payload that is not what the endpoint declares is the service's fault.
    ("wrong payload", 500, {"is_success": False, "code": 1000, "msg": "未知错误", "data": None}, None),
])
def test_failures(client, caplog, prompt, status, body, retry_after):
    caplog.set_level(logging.INFO, logger="palvin.http")
    response = post(client, prompt)
    assert (response.status_code, response.json(), response.headers.get("retry-after")) == (status, body, retry_after)
    assert b"hunter2" not in response.content and b"/srv/images" not in response.content
    assert [record.name for record in caplog.records] == (["palvin.http"] if prompt != "banned" else [])


def test_a_result_from_an_unannotated_endpoint_is_answered_not_serialised(client):
    # FastAPI would serialise the object's attributes, message included.
    response = client.get("/untyped")
    assert (response.status_code, response.json()["msg"]) == (500, "未知错误")
    assert b"secret" not in response.content


def test_other_endpoints_are_left_alone(client):
    assert client.get("/plain").json() == {"a": 1}
    assert client.get("/numbers").text == '{"n":0}\n{"n":1}\n{"n":2}\n'


def test_a_router_of_result_routes_in_an_app_without_install():
    router = APIRouter(route_class=ResultRoute)
    router.get("/count")(count)
    app = FastAPI()
    app.include_router(router, prefix="/v1")
    with client_for(app, framework="fastapi") as client:
        assert client.get("/v1/count").json()["data"] == 3
        assert "ResultBody_int_" in client.get("/openapi.json").json()["components"]["schemas"]


def test_openapi_describes_the_dictionary_form(client):
    document = client.get("/openapi.json").json()
    schemas = document["components"]["schemas"]

    def ref(name):
        return {"$ref": f"#/components/schemas/{name}"}

    responses = document["paths"]["/images"]["post"]["responses"]
    failures = {str(row.status) for code, row in RESPONSE_STATUSES.items() if code is not ErrorCode.SUCCESS}
    assert set(responses) == {"201", "422"} | failures
    assert responses["201"]["content"]["application/json"]["schema"] == ref("ResultBody_Image_")
    for status in failures:
        assert responses[status]["content"]["application/json"]["schema"] == ref(f"Failure{status}")
    assert responses["429"]["description"] == "Too Many Requests: RATE_LIMIT (1003)"
    # The validation answer is palvin's too.
    assert responses["422"]["content"]["application/json"]["schema"] == ref("ValidationFailure")

    body = schemas["ResultBody_Image_"]
    assert body["required"] == ["is_success", "code", "msg", "data"]
    assert list(body["properties"]) == ["is_success", "code", "msg", "data"]
    assert body["properties"]["is_success"]["type"] == "boolean"
    assert body["properties"]["code"]["anyOf"] == [{"type": "integer"}, {"type": "string"}]
    assert body["properties"]["msg"]["anyOf"] == [{"type": "string"}, {"type": "null"}]
    assert body["properties"]["data"]["anyOf"] == [ref("Image"), {"type": "null"}]
    assert schemas["ResultBody_int_"]["properties"]["data"]["anyOf"] == [{"type": "integer"}, {"type": "null"}]
    failure = schemas["Failure429"]["properties"]
    # Any data: a failure passed on from a back end keeps what it carries.
    assert failure["data"] == {
        "title": "Data", "description": "null, or what the failure carries: field errors, or a back end's data passed on"}
    # is_success is fixed by the schema: true on a success, false on a failure.
    assert (body["properties"]["is_success"]["const"], failure["is_success"]["const"]) == (True, False)


def test_openapi_keeps_what_a_route_states(client):
    paths = client.get("/openapi.json").json()["paths"]
    documented = paths["/documented"]["get"]["responses"]
    assert documented["409"] == {"description": "a conflict of its own"} and "429" in documented
    unmodelled = paths["/unmodelled"]["get"]["responses"]["200"]
    assert unmodelled["content"]["application/json"]["schema"] == {}
    assert client.get("/unmodelled").json()["data"] == 3  # still answered as a result
    # A response model the route states is also how its results are sent.
    assert client.get("/modelled").json()["data"] == {"url": "u"}
    assert paths["/plain"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]["type"] == "object"
    assert set(paths["/plain"]["get"]["responses"]) == {"200"}


def test_failure_responses_name_every_failing_code():
    described = " ".join(response["description"] for response in failure_responses().values())
    assert all(f"{code.name} ({code.value})" in described for code in ErrorCode if code is not ErrorCode.SUCCESS)
    assert all(issubclass(response["model"], FailureBody) for response in failure_responses().values())
    assert issubclass(FailureBody, ResultBody)


def test_install_passes_the_hook_and_the_log_choice_on(caplog):
    caplog.set_level(logging.INFO, logger="palvin.http")
    calls = []

    async def on_failure(*, request, result, status):
        calls.append((request.url.path, result.code, status))

    app = FastAPI()
    install(app, on_failure=on_failure, log_user_data=True)
    app.post("/images")(generate)
    with client_for(app, framework="fastapi") as client:
        for prompt in ["cat", "busy", "banned", "crash"]:
            post(client, prompt)
    assert calls == [("/images", ErrorCode.SERVICE_BUSY, 503), ("/images", ErrorCode.PROMPT_BANNED, 400),
                     ("/images", ErrorCode.UNKNOWN_ERROR, 500)]
    assert "extra_data={'retry_after': 12}" in caplog.records[0].getMessage()
