"""A gateway in front of an image back end and a Celery worker: the road of
one failure across every hop.

    client ──HTTP──▶ gateway ──HTTP──────────────────────────▶ back end
                        └──Celery (Redis)──▶ worker ──HTTP──▶ back end

Each party is its own process on 127.0.0.1, and each imports this module:

- the back end (FastAPI with palvin), a fake image generator that answers
  with an image, a 429 with Retry-After, a 503, silence past the gateway's
  timeout, a body that is not JSON, its own palvin failures (a custom code
  among them) and a 401 for the gateway's own key;
- the gateway (FastAPI with palvin), which calls the back end with httpx,
  retries what is worth retrying with stamina, and answers the client with
  the failure's own code, status and Retry-After; its /images/queued sends
  the work to a Celery task and answers with what the task returned or
  raised;
- the Celery worker (``celery -A gateway worker -P solo``), which calls the
  back end exactly as the gateway does;
- redis-server, the broker and result store;
- the client (httpx, in the main process), which walks every case and
  prints what each hop sent and read.

Run it with `make demo-gateway` (it needs redis-server: tools/ensure-redis.sh).
"""

from __future__ import annotations

import functools
import json
import logging
import os
import sys
import tempfile
import time
from collections import Counter
from contextlib import ExitStack
from pathlib import Path
from typing import Any, cast

import httpx
import stamina
import stamina.instrumentation
from celery import Celery  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]
from celery.exceptions import TimeoutError as QueueTimeout  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]
from fastapi import FastAPI
from fastapi.responses import JSONResponse, Response
from pydantic import BaseModel

import palvin.celery
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, repr_with_user_data
from palvin.handler import raise_for_error, register_error_code
from palvin.http import backend_errors, outgoing_headers, raise_for_response, result_from_body
from palvin.http.fastapi import install
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult
from palvin.retry import backoff

import processes
from processes import Party, free_port, listening, redis_party, started

# Where the parties find each other; main() sets these for its children.
BACKEND_URL = os.environ.get("GATEWAY_BACKEND_URL", "http://127.0.0.1:8001")
REDIS_URL = os.environ.get("GATEWAY_REDIS_URL", "redis://127.0.0.1:6379/0")
BACKEND_TIMEOUT = 3.0  # seconds the gateway and the worker wait for the back end (room for a loaded machine)
QUEUE_TIMEOUT = 20.0  # seconds the gateway waits for the worker


# -- declared by the back end and the gateway alike ---------------------------
# Both sides register the code, so each raises and reads back its own class.

WATERMARK_REFUSED = CustomErrorCode(
    "WATERMARK_REFUSED", "暂不支持带水印的参考图",
    http_status=400, msg_en="Reference images with a watermark are not supported",
)


class WatermarkRefusedError(PalvinError):
    error_code = WATERMARK_REFUSED


register_error_code(WATERMARK_REFUSED, WatermarkRefusedError)


class Prompt(BaseModel):
    prompt: str


class Image(BaseModel):
    url: str


# -- the fake back end ----------------------------------------------------------

backend = FastAPI(title="image back end")
install(backend)
calls: Counter[str] = Counter()


@backend.post("/v1/images", response_model=None)
def backend_generate(body: Prompt) -> ServiceResult[Image] | Response:
    calls[body.prompt] += 1
    match body.prompt:
        case "at rush hour" if calls[body.prompt] % 2:  # busy on every other call
            return JSONResponse({"error": "overloaded"}, 503)
        case "again, quickly":
            return JSONResponse({"error": "slow down"}, 429, {"Retry-After": "1"})
        case "a whole album":
            return JSONResponse({"error": "slow down"}, 429, {"Retry-After": "120"})
        case "a slow masterpiece":
            time.sleep(BACKEND_TIMEOUT * 2)
        case "a broken answer":
            return Response(b'{"url": "https://images.exa', 200, media_type="application/json")
        case "a watermarked photo":
            raise WatermarkRefusedError(extra_data={"found": "a logo in the corner"})
        case "a famous person":
            raise_for_error(ErrorCode.PROMPT_BANNED, "提示词不能含有真实人名")
        case "when our key expired":
            raise_for_error(ErrorCode.AUTHENTICATION_ERROR)
        case _:  # any other prompt: an image
            pass
    return ServiceResult.success(data=Image(url=f"https://images.example/{body.prompt.replace(' ', '-')}.png"))


# -- calling the back end: the gateway's and the worker's ------------------------

# stamina retries what palvin.retry calls retryable, sleeping the back end's
# Retry-After when it sends one; a longer wait than 5 s is answered at once.
@stamina.retry(on=functools.partial(backoff, cap=5), attempts=3, wait_initial=0.05, wait_max=0.5, timeout=10)
def generate_image(client: httpx.Client, prompt: str) -> ServiceResult[Any]:
    with backend_errors(extra_data={"prompt": prompt}):
        # The request's id (the gateway's, in the worker too) and the client's language.
        answer = client.post("/v1/images", json={"prompt": prompt}, headers=outgoing_headers())
        # The key and balance the back end judges are the gateway's own, so
        # its 401 or 402 becomes the gateway's SERVICE_ERROR (502), not the client's.
        raise_for_response(answer, extra_data={"prompt": prompt})
        return result_from_body(answer.json())


def backend_client(caller: str) -> httpx.Client:
    # The hook only prints the hop, for the demo.
    return httpx.Client(base_url=BACKEND_URL, timeout=BACKEND_TIMEOUT,
                        event_hooks={"response": [functools.partial(show_answer, caller, "back end")]})


# -- the Celery worker ------------------------------------------------------------

# Celery has no type information: Any (and the decorator's ignore) leave its calls unchecked.
queue: Any = Celery("gateway", broker=REDIS_URL, backend=REDIS_URL)
queue.conf.update(broker_connection_retry_on_startup=True, broker_connection_max_retries=3,
                  worker_redirect_stdouts=False, worker_hijack_root_logger=False)
palvin.celery.install(queue)  # in the worker and in the gateway: both import this module


@queue.task  # type: ignore[untyped-decorator]
def render(prompt: str) -> ServiceResult[Any]:
    with backend_client("worker") as client:
        return generate_image(client, prompt)


# -- the gateway --------------------------------------------------------------------

def make_gateway() -> FastAPI:
    # palvin.http logs every failure answered (4xx at INFO, 5xx at WARNING or
    # ERROR); here to stdout, among the hops.
    log = logging.getLogger("palvin.http")
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("   gateway log %(levelname)s %(message)s"))
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    gateway = FastAPI(title="image gateway")
    install(gateway)
    client = backend_client("gateway")

    @gateway.post("/images")
    def generate(body: Prompt) -> ServiceResult[Image]:
        return generate_image(client, body.prompt)

    @gateway.post("/images/queued")
    def generate_queued(body: Prompt) -> ServiceResult[Image]:
        # The task's ServiceResult comes back as one, and its palvin exception
        # is raised here as the worker raised it; the prints show the hop.
        try:
            result: ServiceResult[Any] = render.delay(body.prompt).get(timeout=QUEUE_TIMEOUT)
        except PalvinError as exc:
            # The values, which its repr leaves out: the demo shows what crossed.
            say("gateway", f"▶ worker   render({body.prompt!r})\n{'':>10}◀ raised {repr_with_user_data(exc)}")
            raise
        except QueueTimeout:  # Celery's own; backend_errors() would map it the same
            raise_for_error(ErrorCode.SERVICE_TIMEOUT)
        say("gateway", f"▶ worker   render({body.prompt!r})\n{'':>10}◀ returned {result!r} {result.data}")
        return result

    return gateway


# -- what each hop prints -------------------------------------------------------------

def say(party: str, text: str) -> None:
    print(f"  {party:>8} {text}", flush=True)


def show_answer(reader: str, writer: str, answer: httpx.Response) -> None:
    """Prints what ``reader`` sent to ``writer`` and read back: an httpx response hook."""
    answer.read()
    try:
        body: object = answer.json()
        read = cast("dict[str, object]", body) if isinstance(body, dict) else {}
        fields = (f"code={read['code']} msg={read.get('msg')!r}" if "code" in read
                  else f"body={json.dumps(body, ensure_ascii=False)}")
    except ValueError:
        fields = f"body={answer.text!r} (not JSON)"
    headers = "".join(f" {name}: {answer.headers[name]}" for name in ("Retry-After", "X-Request-ID")
                      if name in answer.headers)
    sent = f"{answer.request.method} {answer.request.url.path} {answer.request.content.decode()}"
    say(reader, f"▶ {writer:<8} {sent}\n{'':>10}◀ {answer.status_code} {fields}{headers}")


def show_retry(details: stamina.instrumentation.RetryDetails) -> None:
    say(os.environ.get("GATEWAY_ROLE", "?"),
        f"  (retry {details.retry_num} in {details.wait_for:.2f} s after {type(details.caused_by).__name__})")


stamina.instrumentation.set_on_retry_hooks([show_retry])


# -- the client ---------------------------------------------------------------------------

# (path, prompt): the cases the client walks
CASES = [
    ("/images", "a cat"),
    ("/images", "at rush hour"),
    ("/images", "again, quickly"),
    ("/images", "a whole album"),
    ("/images", "a slow masterpiece"),
    ("/images", "a broken answer"),
    ("/images", "a famous person"),
    ("/images", "when our key expired"),
    ("/images", "a watermarked photo"),
    ("/images/queued", "a cat"),
    ("/images/queued", "again, quickly"),
    ("/images/queued", "a slow masterpiece"),
    ("/images/queued", "a watermarked photo"),
]


def walk(gateway_url: str) -> list[tuple[str, str, httpx.Response]]:
    """Sends every case to the gateway, printing each hop; returns what the client read."""
    seen: list[tuple[str, str, httpx.Response]] = []
    with httpx.Client(base_url=gateway_url, timeout=QUEUE_TIMEOUT + 5) as client:
        for path, prompt in CASES:
            print(f"{prompt!r} by {path}", flush=True)
            answer = client.post(path, json={"prompt": prompt}, headers={"Accept-Language": "en"})
            show_answer("client", "gateway", answer)
            seen.append((path, prompt, answer))
    return seen


# -- starting and stopping the processes ------------------------------------------------------

def child_env(role: str, **settings: str) -> dict[str, str]:
    # The children import this module, and palvin from where this process has it.
    return processes.child_env(GATEWAY_ROLE=role, **settings)


def run_all(stack: ExitStack, workdir: Path) -> str:
    """Starts redis-server, the back end, the worker and the gateway; returns the gateway's URL."""
    redis_port, backend_port, gateway_port = free_port(), free_port(), free_port()
    settings = {"GATEWAY_BACKEND_URL": f"http://127.0.0.1:{backend_port}",
                "GATEWAY_REDIS_URL": f"redis://127.0.0.1:{redis_port}/0"}
    uvicorn = [sys.executable, "-m", "uvicorn", "--host", "127.0.0.1", "--log-level", "warning", "--no-access-log"]
    worker_log = workdir / "worker.log"
    stack.enter_context(started([
        redis_party(redis_port, workdir),
        Party("the back end", [*uvicorn, "--port", str(backend_port), "gateway:backend"],
              child_env("back end", **settings), functools.partial(listening, backend_port)),
        Party("the worker", [sys.executable, "-m", "celery", "--quiet", "-A", "gateway", "worker", "-P", "solo",
                             "--loglevel", "INFO", "--logfile", str(worker_log), "--without-gossip",
                             "--without-mingle", "--without-heartbeat", "-n", f"gateway-demo-{os.getpid()}@%h"],
              child_env("worker", **settings),
              lambda: worker_log.exists() and " ready." in worker_log.read_text(errors="replace"), worker_log),
        Party("the gateway", [*uvicorn, "--port", str(gateway_port), "--factory", "gateway:make_gateway"],
              child_env("gateway", **settings), functools.partial(listening, gateway_port)),
    ]))
    return f"http://127.0.0.1:{gateway_port}"


def main() -> list[tuple[str, str, httpx.Response]]:
    with tempfile.TemporaryDirectory(prefix="gateway-demo-") as workdir, ExitStack() as stack:
        gateway_url = run_all(stack, Path(workdir))
        print(f"gateway at {gateway_url}; ▶ sent, ◀ read", flush=True)
        return walk(gateway_url)


if __name__ == "__main__":
    main()
