"""An asynchronous image service: each request becomes a job that a Celery
worker does, and the client polls the job until it is done.

    client ──POST /images──────▶ service ──submit──▶ Redis ──▶ worker ──HTTP──▶ back end
    client ──GET /jobs/{id}────▶ service ──job_for─▶ Redis

Each party is its own process on 127.0.0.1, and each imports this module:

- the back end (FastAPI with palvin), a fake image generator that takes a
  second per image and answers with an image, a 429 with Retry-After: 120,
  or a content policy refusal;
- the worker (``celery -A jobs_service worker -P prefork``), whose task
  calls the back end and returns its answer as a ``ServiceResult``, a
  failure included, which it logs once, there;
- the service (FastAPI with palvin), which answers ``POST /images`` with
  202 and the queued job (``palvin.celery.submit``) and ``GET /jobs/{id}``
  with the job as Redis tells it (``palvin.celery.job_for``): 202 while it
  is not done, 200 once it is, succeeded or failed alike;
- redis-server, the broker and the result store;
- the client (httpx, in the main process), which submits each prompt, waits
  with ``palvin.http.wait_for_job`` and prints every poll and what it got.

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
import time
from collections.abc import Iterator
from contextlib import ExitStack
from pathlib import Path
from typing import Any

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

from processes import Party, child_env, free_port, listening, redis_party, started

# Where the parties find each other; main() sets these for its children.
BACKEND_URL = os.environ.get("JOBS_BACKEND_URL", "http://127.0.0.1:8001")
REDIS_URL = os.environ.get("JOBS_REDIS_URL", "redis://127.0.0.1:6379/0")
GENERATION_TIME = 1.5  # seconds the back end takes per image
JOB_TIMEOUT = 60.0  # seconds the client waits for a job


class Prompt(BaseModel):
    prompt: str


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
palvin.celery.install(queue)  # in the worker and in the service: both import this module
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
        job = palvin.celery.submit(render, (body.prompt,))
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
    """Shows each job id as <job n>, in the order first seen: ids are random."""

    def __init__(self) -> None:
        self.seen: dict[str, str] = {}

    def shown(self, text: str) -> str:
        for found in re.findall(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", text):
            self.seen.setdefault(found, f"<job {len(self.seen) + 1}>")
        for job_id, name in self.seen.items():
            text = text.replace(job_id, name)
        return text


def show(ids: Ids, answer: httpx.Response) -> None:
    """Prints a request to the service and its answer: an httpx response hook."""
    answer.read()
    request = answer.request
    sent = f"{request.method} {request.url.path} {request.content.decode()}".rstrip()
    headers = "".join(f" {name}: {answer.headers[name]}" for name in ("Retry-After", "Location")
                      if name in answer.headers)
    print(ids.shown(f"  client ▶ {sent}\n         ◀ {answer.status_code}{headers} {answer.text}"), flush=True)


def walk(service_url: str, worker_log: Path | None = None) -> Iterator[tuple[str, ServiceResult[Any] | PalvinError]]:
    """Submits every prompt and waits for its job, printing each poll; yields
    what the client got: the result, or the failure raised. Then prints the
    failures the worker logged."""
    ids = Ids()
    with httpx.Client(base_url=service_url, timeout=10.0, headers={"Accept-Language": "en"},
                      event_hooks={"response": [functools.partial(show, ids)]}) as client:
        for prompt in [*PROMPTS, None]:
            print(f"{prompt!r}" if prompt else "a job nobody submitted", flush=True)
            location = "/jobs/no-such-job"
            if prompt is not None:
                location = client.post("/images", json={"prompt": prompt}).headers["Location"]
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


# -- starting and stopping the processes ------------------------------------------

def run_all(stack: ExitStack, workdir: Path) -> tuple[str, Path]:
    """Starts redis-server, the back end, the worker and the service; returns
    the service's URL and the worker's log."""
    redis_port, backend_port, service_port = free_port(), free_port(), free_port()
    settings = {"JOBS_BACKEND_URL": f"http://127.0.0.1:{backend_port}",
                "JOBS_REDIS_URL": f"redis://127.0.0.1:{redis_port}/0"}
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
        service_url, worker_log = run_all(stack, Path(workdir))
        print(f"service at {service_url}; ▶ sent, ◀ read", flush=True)
        return list(walk(service_url, worker_log))


if __name__ == "__main__":
    main()
