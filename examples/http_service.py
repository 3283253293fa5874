"""The image service of examples/service_demo.py, now over HTTP.

Three parties talk real HTTP on 127.0.0.1:

- a fake image back end (Starlette), which answers each prompt the way a real
  one would: with an image, with a refusal that carries a status (and maybe
  Retry-After), or with an answer the service cannot read;
- the image service (FastAPI with palvin.http.fastapi), which calls the back
  end with httpx, turns a refusal into the exception for its code
  (raise_for_response) and returns a ServiceResult[Image];
- a client (httpx), which asks for every prompt in Chinese and in English.

Run it with `make demo-http`.
"""

from __future__ import annotations

import logging
import socket
import sys
import threading
import time
import traceback
from collections.abc import AsyncGenerator, Generator
from contextlib import asynccontextmanager, contextmanager
from datetime import UTC, datetime, timedelta
from email.utils import format_datetime
from itertools import count
from typing import Any

import httpx
import uvicorn
from fastapi import FastAPI
from pydantic import BaseModel
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse
from starlette.routing import Route

from palvin.exceptions import PalvinError
from palvin.handler import register_error_code
from palvin.http import raise_for_response
from palvin.http.fastapi import install
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

# A code of this service's own: its status and English message travel with it.
WATERMARK_REFUSED = CustomErrorCode(
    "WATERMARK_REFUSED", "暂不支持带水印的参考图",
    http_status=400, msg_en="Reference images with a watermark are not supported",
)


class WatermarkRefusedError(PalvinError):
    error_code = WATERMARK_REFUSED


# Where this back end's statuses mean something else than palvin.http's
# table says (there, 422 is INVALID_PARAMS).
BACKEND_STATUSES = {422: WATERMARK_REFUSED}


# -- the fake back end --------------------------------------------------------

def in_two_minutes() -> str:
    return format_datetime(datetime.now(UTC) + timedelta(minutes=2), usegmt=True)


# prompt: (status, headers, body)
ANSWERS: dict[str, tuple[int, dict[str, str], dict[str, str]]] = {
    "a cat on the moon": (200, {}, {"url": "https://images.example/cat-moon.png"}),
    "again, quickly": (429, {"Retry-After": "30"}, {"error": "slow down"}),
    "a very large batch": (402, {}, {"error": "balance exhausted"}),
    "something forbidden": (451, {}, {"error": "refused"}),
    "copy this watermarked photo": (422, {}, {"error": "watermark detected"}),
    "at rush hour": (503, {"Retry-After": "in two minutes"}, {"error": "overloaded"}),
}


async def backend_generate(request: Request) -> JSONResponse:
    prompt = (await request.json())["prompt"]
    status, headers, body = ANSWERS.get(prompt, (200, {}, {"note": "no url in here"}))
    if headers.get("Retry-After") == "in two minutes":
        headers = {"Retry-After": in_two_minutes()}  # an HTTP-date, as back ends may send
    return JSONResponse(body, status, headers)


backend = Starlette(routes=[Route("/v1/images", backend_generate, methods=["POST"])])


# -- the image service --------------------------------------------------------

class Prompt(BaseModel):
    prompt: str


class Image(BaseModel):
    url: str
    request_id: str


def make_service(backend_url: str) -> FastAPI:
    register_error_code(WATERMARK_REFUSED, WatermarkRefusedError)
    client = httpx.AsyncClient(base_url=backend_url, timeout=10.0)

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncGenerator[None]:
        async with client:
            yield

    app = FastAPI(title="image service", lifespan=lifespan)
    install(app)  # before the routes, which it makes result routes
    request_ids = count(1)

    @app.post("/images")
    async def generate(body: Prompt) -> ServiceResult[Image]:
        request_id = f"req-{next(request_ids)}"
        answer = await client.post("/v1/images", json={"prompt": body.prompt})
        # A refusal raises the exception of its code, with the back end's
        # status and Retry-After in its extra_data; the exception handlers
        # answer with the code's status, Retry-After and the result's form.
        # The key and balance the back end judges are this service's own, so
        # its 401 or 402 is this service's failure (502), not the client's.
        raise_for_response(answer, codes=BACKEND_STATUSES, extra_data={"prompt": body.prompt}, request_id=request_id)
        # An answer without a url raises KeyError: the client gets a 500 with
        # the default message, the log gets the traceback.
        return ServiceResult.success(data=Image(url=answer.json()["url"], request_id=request_id))

    return app


# -- serving and calling ------------------------------------------------------

@contextmanager
def serve(app: Any, *, timeout: float = 10.0) -> Generator[str]:
    """Serve ``app`` with uvicorn on a free port of 127.0.0.1, in a thread;
    yields its base URL, and stops it (waiting at most ``timeout`` seconds
    for each of start and stop) whatever happens meanwhile."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    # palvin.http logs every failure; uvicorn would report each re-raised
    # exception a second time, so it only speaks up for fatal errors.
    config = uvicorn.Config(app, log_config=None, log_level="critical", access_log=False)
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + timeout
        while not server.started:
            if not thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("the server did not start")
            time.sleep(0.01)
        host, port = sock.getsockname()
        yield f"http://{host}:{port}"
    finally:
        server.should_exit = True
        thread.join(timeout)
        if thread.is_alive():  # a request still hanging: cut it off
            server.force_exit = True
            thread.join(timeout)
        sock.close()


class DemoFormatter(logging.Formatter):
    """Shows only how a logged traceback ends; a real log keeps it whole."""

    def formatException(self, ei: Any) -> str:
        return "      ... " + "".join(traceback.format_exception_only(ei[1])).strip()


def main() -> None:
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(DemoFormatter("    log: %(levelname)s %(message)s"))
    logging.basicConfig(level=logging.INFO, handlers=[handler])
    logging.getLogger("httpx").setLevel(logging.WARNING)  # it logs every request
    with serve(backend) as backend_url, serve(make_service(backend_url)) as service_url:
        print(f"back end at {backend_url}, image service at {service_url}")
        with httpx.Client(base_url=service_url, timeout=10.0) as client:
            calls = count(1)
            for prompt in [*ANSWERS, "anything else"]:
                print(f"prompt {prompt!r}")
                for language in ("zh-CN", "en"):
                    # The client's own request id: on the service's log line and its answer.
                    headers = {"Accept-Language": language, "X-Request-ID": f"client-{next(calls)}"}
                    answer = client.post("/images", json={"prompt": prompt}, headers=headers)
                    retry = answer.headers.get("Retry-After")
                    print(f"  {language:<5} -> {answer.status_code}{f' Retry-After: {retry}' if retry else ''}"
                          f" {answer.text}")
            described = client.get("/openapi.json").json()["paths"]["/images"]["post"]["responses"]
        print("the OpenAPI document describes /images with:")
        for status, response in described.items():
            print(f"  {status}: {response['description']}")


if __name__ == "__main__":
    main()
