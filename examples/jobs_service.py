"""An asynchronous image service: each request becomes a job that a Celery
worker does, and the client polls the job until it is done; the worker also
tells the client's webhook receiver when each job ends.

    client ──POST /images──────▶ service ──submit──▶ Redis ──▶ worker ──HTTP──▶ back end
    client ──GET /jobs/{id}────▶ service ──job_for─▶ Redis        │
    receiver ◀──────────── POST, signed (the job's body) ─────────┘

Each party is its own process on 127.0.0.1, and each imports this module:

- the back end (FastAPI with palvin), a fake image generator that takes a
  second per image and answers with an image, a 429 with Retry-After: 120,
  or a content policy refusal;
- the worker (``celery -A jobs_service worker -P prefork``), whose task
  calls the back end and returns its answer as a ``ServiceResult``, a
  failure included, which it logs once, there;
- the service (FastAPI with palvin), which answers ``POST /images`` with
  202 and the queued job (``palvin.celery.submit``, with the client's
  webhook URL) and ``GET /jobs/{id}`` with the job as Redis tells it
  (``palvin.celery.job_for``): 202 while it is not done, 200 once it is,
  succeeded or failed alike;
- redis-server, the broker and the result store;
- the client (httpx, in the main process), which submits each prompt, waits
  with ``palvin.http.wait_for_job`` and prints every poll and what it got;
- the client's webhook receiver (``http.server``, a thread of the main
  process), which verifies each webhook with ``palvin.webhooks.verify``
  before it reads it, and prints what it got.

Run it with `make demo-jobs` (it needs redis-server: tools/ensure-redis.sh).
"""

from __future__ import annotations

import functools
import json
import logging
import os
import re
import sys
import tempfile
import threading
import time
from collections.abc import Iterator
from contextlib import ExitStack
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, cast

import httpx
from celery import Celery  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]
from celery.utils.log import get_task_logger  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs, reportUnknownVariableType]
from fastapi import FastAPI, Response
from pydantic import BaseModel

import palvin.celery
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error
from palvin.http import NotFoundError, backend_errors, raise_for_response, result_from_body, retry_after, wait_for_job
from palvin.http.fastapi import install
from palvin.jobs import Job
from palvin.result import ServiceResult
from palvin.retry import retryable
from palvin.webhooks import WebhookVerificationError, generate_secret, verify

from processes import Party, child_env, free_port, listening, redis_party, started

# Where the parties find each other; main() sets these for its children.
BACKEND_URL = os.environ.get("JOBS_BACKEND_URL", "http://127.0.0.1:8001")
REDIS_URL = os.environ.get("JOBS_REDIS_URL", "redis://127.0.0.1:6379/0")
GENERATION_TIME = 1.5  # seconds the back end takes per image
JOB_TIMEOUT = 60.0  # seconds the client waits for a job
WEBHOOK_WAIT = 30.0  # seconds the client waits for the last webhook after the last job
# The receiver's secret, which the sending service holds too: made by main()
# and handed to the worker and the service in their environment.
WEBHOOK_SECRET = os.environ.get("JOBS_WEBHOOK_SECRET") or generate_secret()


class Prompt(BaseModel):
    prompt: str
    webhook_url: str | None = None


class Image(BaseModel):
    url: str


# -- the fake back end ------------------------------------------------------------

backend = FastAPI(title="image back end")
install(backend)


@backend.post("/v1/images", response_model=None)
def backend_generate(body: Prompt) -> ServiceResult[Image] | Response:
    time.sleep(GENERATION_TIME)
    match body.prompt:
        case "again, quickly":
            return Response(b'{"error": "slow down"}', 429, {"Retry-After": "120"}, media_type="application/json")
        case "something forbidden":
            raise_for_error(ErrorCode.CONTENT_POLICY_VIOLATION)
        case _:
            return ServiceResult.success(data=Image(url=f"https://images.example/{body.prompt.replace(' ', '-')}.png"))


# -- the worker -------------------------------------------------------------------

# Celery has no type information: Any (and the decorator's ignore) leave its calls unchecked.
queue: Any = Celery("jobs", broker=REDIS_URL, backend=REDIS_URL)
queue.conf.update(broker_connection_retry_on_startup=True, broker_connection_max_retries=3,
                  worker_redirect_stdouts=False, worker_hijack_root_logger=False)
# In the worker and in the service: both import this module. The receiver
# listens on 127.0.0.1, an address a service must never let a client's URL
# reach (it is the service's own machine); allowed here only because every
# party of the demo is on this machine. A real service leaves it off.
palvin.celery.install(queue, webhooks=True, webhook_secret=WEBHOOK_SECRET, webhook_allow_private=True)
log: logging.Logger = get_task_logger(__name__)  # its lines name the task and its id


@queue.task(bind=True, time_limit=30)  # type: ignore[untyped-decorator]
def render(task: Any, prompt: str) -> ServiceResult[Any]:
    with httpx.Client(base_url=BACKEND_URL, timeout=10.0) as client:
        try:
            with backend_errors():
                answer = client.post("/v1/images", json={"prompt": prompt})
                raise_for_response(answer, extra_data={"prompt": prompt})
                return result_from_body(answer.json())
        except PalvinError as exc:
            # The job's failure is logged once, here, where it happened; the
            # service's polls of the job log nothing above DEBUG. The prompt,
            # in the exception's extra_data, stays out of the line.
            log.warning("the job failed with %s", type(exc).__name__)
            return ServiceResult.from_exception(exc)


# -- the service ------------------------------------------------------------------

def make_service() -> FastAPI:
    service = FastAPI(title="image service")
    install(service)

    @service.post("/images")
    def generate(body: Prompt, response: Response) -> Job[Image]:
        try:
            # Its language is the request's: the webhook reads as the polls do.
            job = palvin.celery.submit(render, (body.prompt,), webhook_url=body.webhook_url)
        except ValueError as exc:  # a URL the worker would refuse: refused now
            raise_for_error(ErrorCode.INVALID_PARAMS, str(exc))
        response.headers["Location"] = f"/jobs/{job.id}"
        return job  # 202, Retry-After from its poll_after

    @service.get("/jobs/{job_id}")
    def poll(job_id: str) -> Job[Image]:
        job = palvin.celery.job_for(job_id, queue, poll_after=1.0)
        if job is None:  # never submitted, or expired
            raise NotFoundError()
        return job

    return service


# -- the client ---------------------------------------------------------------------

PROMPTS = ["a cat on the moon", "again, quickly", "something forbidden"]


class Ids:
    """Shows each job id as <job n>, in the order first seen, and the
    receiver's URL as <receiver>: ids and ports are random."""

    def __init__(self, receiver_url: str = "") -> None:
        self.seen: dict[str, str] = {}
        self.receiver_url = receiver_url

    def shown(self, text: str) -> str:
        for found in re.findall(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", text):
            self.seen.setdefault(found, f"<job {len(self.seen) + 1}>")
        for job_id, name in self.seen.items():
            text = text.replace(job_id, name)
        return text.replace(self.receiver_url, "<receiver>") if self.receiver_url else text


class Receiver(ThreadingHTTPServer):
    """The client's webhook receiver on 127.0.0.1: it verifies each webhook
    before reading it, answers 204 (401 when it does not verify), and keeps
    (webhook-id, body) of each, verified or not."""

    def __init__(self) -> None:
        super().__init__(("127.0.0.1", 0), _ReceiverHandler)
        self.received: list[tuple[str, bytes, bool]] = []
        self.url = f"http://127.0.0.1:{self.server_address[1]}/hooks"


class _ReceiverHandler(BaseHTTPRequestHandler):
    def do_POST(self) -> None:
        body = self.rfile.read(int(self.headers["Content-Length"]))  # the bytes as sent: verified before parsing
        try:
            verify(self.headers, body, secret=WEBHOOK_SECRET)
        except WebhookVerificationError:
            verified = False
        else:
            verified = True
        cast(Receiver, self.server).received.append((self.headers.get("webhook-id", ""), body, verified))
        self.send_response(204 if verified else 401)
        self.end_headers()

    def log_message(self, format: str, *args: Any) -> None:
        pass  # it prints what it got itself


def show(ids: Ids, answer: httpx.Response) -> None:
    """Prints a request to the service and its answer: an httpx response hook."""
    answer.read()
    request = answer.request
    sent = f"{request.method} {request.url.path} {request.content.decode()}".rstrip()
    headers = "".join(f" {name}: {answer.headers[name]}" for name in ("Retry-After", "Location")
                      if name in answer.headers)
    print(ids.shown(f"  client ▶ {sent}\n         ◀ {answer.status_code}{headers} {answer.text}"), flush=True)


def walk(service_url: str, worker_log: Path | None = None,
         receiver: Receiver | None = None) -> Iterator[tuple[str, ServiceResult[Any] | PalvinError]]:
    """Submits every prompt (with the receiver's URL for its webhook) and
    waits for its job, printing each poll; yields what the client got: the
    result, or the failure raised. Then prints the failures the worker
    logged, and the webhooks the receiver got."""
    ids = Ids(receiver.url if receiver is not None else "")
    with httpx.Client(base_url=service_url, timeout=10.0, headers={"Accept-Language": "en"},
                      event_hooks={"response": [functools.partial(show, ids)]}) as client:
        for prompt in [*PROMPTS, None]:
            print(f"{prompt!r}" if prompt else "a job nobody submitted", flush=True)
            location = "/jobs/no-such-job"
            if prompt is not None:
                sent = {"prompt": prompt} if receiver is None else {"prompt": prompt, "webhook_url": receiver.url}
                location = client.post("/images", json=sent).headers["Location"]
            try:
                result = wait_for_job(client, location, timeout=JOB_TIMEOUT, max_interval=2.0)
            except PalvinError as exc:
                when = retry_after(exc)
                print(ids.shown(f"  wait_for_job raised {exc!r}\n    retryable: {retryable(exc)}"
                                f"{f', submit again in {when:g} s' if when is not None else ''}"), flush=True)
                yield prompt or "", exc
            else:
                print(f"  wait_for_job returned {result!r} {json.dumps(result.data)}", flush=True)
                yield prompt or "", result
    if worker_log is not None:
        for line in worker_log.read_text(errors="replace").splitlines():
            if " failed with " in line:
                print(ids.shown(f"worker log: {line.split('] ', 1)[-1]}"), flush=True)
    if receiver is not None:
        # A webhook is sent once its job has ended, and may come after the
        # last poll saw the job done.
        deadline = time.monotonic() + WEBHOOK_WAIT
        while len(receiver.received) < len(PROMPTS) and time.monotonic() < deadline:
            time.sleep(0.05)
        lines = [ids.shown(f"  receiver ◀ webhook-id: {msg_id} {'verified' if verified else 'NOT VERIFIED'} "
                           f"{body.decode()}") for msg_id, body, verified in receiver.received]
        print(f"webhooks received: {len(lines)}", flush=True)
        for line in sorted(lines):
            print(line, flush=True)


# -- starting and stopping the processes ------------------------------------------

def run_all(stack: ExitStack, workdir: Path) -> tuple[str, Path]:
    """Starts redis-server, the back end, the worker and the service; returns
    the service's URL and the worker's log."""
    redis_port, backend_port, service_port = free_port(), free_port(), free_port()
    settings = {"JOBS_BACKEND_URL": f"http://127.0.0.1:{backend_port}",
                "JOBS_REDIS_URL": f"redis://127.0.0.1:{redis_port}/0",
                "JOBS_WEBHOOK_SECRET": WEBHOOK_SECRET}
    uvicorn = [sys.executable, "-m", "uvicorn", "--host", "127.0.0.1", "--log-level", "warning", "--no-access-log"]
    worker_log = workdir / "worker.log"
    stack.enter_context(started([
        redis_party(redis_port, workdir),
        Party("the back end", [*uvicorn, "--port", str(backend_port), "jobs_service:backend"],
              child_env(**settings), lambda: listening(backend_port)),
        Party("the worker", [sys.executable, "-m", "celery", "--quiet", "-A", "jobs_service", "worker", "-P", "prefork",
                             "-c", "2", "--loglevel", "INFO", "--logfile", str(worker_log), "--without-gossip",
                             "--without-mingle", "--without-heartbeat", "-n", f"jobs-demo-{os.getpid()}@%h"],
              child_env(**settings),
              lambda: worker_log.exists() and " ready." in worker_log.read_text(errors="replace"), worker_log,
              group=True),
        Party("the service", [*uvicorn, "--port", str(service_port), "--factory", "jobs_service:make_service"],
              child_env(**settings), lambda: listening(service_port)),
    ]))
    return f"http://127.0.0.1:{service_port}", worker_log


def main() -> list[tuple[str, ServiceResult[Any] | PalvinError]]:
    with tempfile.TemporaryDirectory(prefix="jobs-demo-") as workdir, ExitStack() as stack:
        receiver = Receiver()
        stack.callback(receiver.server_close)
        serving = threading.Thread(target=receiver.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        serving.start()
        stack.callback(serving.join, 10)
        stack.callback(receiver.shutdown)
        service_url, worker_log = run_all(stack, Path(workdir))
        print(f"service at {service_url}; ▶ sent, ◀ read", flush=True)
        return list(walk(service_url, worker_log, receiver))


if __name__ == "__main__":
    main()
