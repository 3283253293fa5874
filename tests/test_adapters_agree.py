"""The Starlette, FastAPI and Django adapters answer one table of failures
and polls of jobs (adapter_cases) identically: status, body, headers, log
line, hook.

Starlette and FastAPI apps, and Django's ASGI handler, are called in
process through httpx; Django is also called through its test client,
which drives the handler as a WSGI server does. Django serves the routes as
plain views and as async views."""

import asyncio
import json
import logging
import re
from typing import Any

import httpx
import pytest
from django.core.handlers.asgi import ASGIHandler
from django.test import Client, override_settings
from fastapi import FastAPI
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.routing import Route

import django_app  # noqa: F401  (configures Django)
from adapter_cases import BAD_REQUEST_PATH, BEHAVIOURS, CASES, HEADERS, POLLS, hook_recording
from palvin.http import fastapi as palvin_fastapi
from palvin.http import starlette as palvin_starlette
from palvin.jobs import Job
from palvin.result import ServiceResult


def starlette_app(hook):
    def endpoint(behaviour):
        async def answer(request):
            outcome = behaviour()
            if isinstance(outcome, Job):
                return palvin_starlette.JobResponse(outcome)
            return palvin_starlette.ResultResponse(outcome)

        return answer

    async def bad(request):
        raise HTTPException(400)

    routes = [Route(path, endpoint(behaviour)) for path, behaviour in BEHAVIOURS.items()]
    app = Starlette(routes=[*routes, Route(BAD_REQUEST_PATH, bad)])
    palvin_starlette.install(app, on_failure=hook)
    return app


def fastapi_app(hook):
    app = FastAPI()
    palvin_fastapi.install(app, on_failure=hook)

    def endpoint(behaviour):
        async def answer() -> ServiceResult:
            return behaviour()

        return answer

    def poll(behaviour):
        async def answer() -> Job[dict[str, Any]]:
            return behaviour()

        return answer

    for path, behaviour in BEHAVIOURS.items():
        app.api_route(path, methods=["GET", "HEAD"])((poll if path in POLLS else endpoint)(behaviour))

    @app.get(BAD_REQUEST_PATH)
    async def bad() -> ServiceResult:
        raise HTTPException(400)

    return app


async def over_asgi(app, case):
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://service") as client:
        response = await client.request(case.method, case.path, headers=case.sent)
    return response.status_code, response.content, response.headers


def asgi_adapter(make_app):
    def call(case, hook):
        return asyncio.run(over_asgi(make_app(hook), case))

    return call


def django_adapter(handler, urlconf):
    def call(case, hook):
        with override_settings(PALVIN={"on_failure": hook}, ROOT_URLCONF=urlconf):
            if handler == "asgi":
                return asyncio.run(over_asgi(ASGIHandler(), case))
            response = Client().generic(case.method, case.path, headers=case.sent)
            return response.status_code, response.content, {k.lower(): v for k, v in response.headers.items()}

    return call


ADAPTERS = {
    "starlette": asgi_adapter(starlette_app),
    "fastapi": asgi_adapter(fastapi_app),
    "django-wsgi": django_adapter("wsgi", "django_app"),
    "django-wsgi-async-views": django_adapter("wsgi", "django_async_urls"),
    "django-asgi": django_adapter("asgi", "django_app"),
    "django-asgi-async-views": django_adapter("asgi", "django_async_urls"),
}


@pytest.mark.parametrize("adapter", ADAPTERS)
@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_adapters_answer_alike(adapter, case, caplog):
    caplog.set_level(logging.DEBUG, logger="palvin.http")
    hooked = []
    status, body, headers = ADAPTERS[adapter](case, hook_recording(hooked))
    records = [record for record in caplog.records if record.name == "palvin.http"]
    check(case, status, body, headers, records, hooked)


def allowed(value: str | None) -> set[str] | None:
    """An Allow header's methods: Starlette lists a route's from a set, in
    no fixed order."""
    return None if value is None else {method.strip() for method in value.split(",")}


def check(case: Case, status: int, body: bytes, headers: Mapping[str, str], records, hooked) -> None:
    """Asserts that one answer is the one ``case`` expects. ``records`` are
    palvin.http's log records of the request, ``hooked`` the (code, status)
    pairs the on_failure hook was given."""
    assert (status, body.decode("utf-8")) == (case.status, case.body)
    sent_id = None
    for name in HEADERS:
        expected, got = case.headers[name], headers.get(name)
        if isinstance(expected, re.Pattern):
            assert got is not None and expected.fullmatch(got), (name, got)
            sent_id = got
        elif name == "allow":
            assert allowed(got) == allowed(expected)
        else:
            assert got == expected, (name, got)
    lines = [(record.levelno, record.getMessage()) for record in records]
    if case.log is None:
        assert lines == []
    else:
        level, message = case.log
        assert lines == [(level, message.format(id=sent_id))]
    assert hooked == ([] if case.status < 400 else [(json.loads(case.body)["code"], case.status)])
