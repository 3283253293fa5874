"""End to end: a job's webhook through a real Redis server and real Celery
workers with the prefork pool, to receivers on 127.0.0.1 that this module
starts: what arrives, signed, when a job ends each way, and what the
delivery task does when the receiver fails, redirects or stalls, or the URL
names an internal address.

The workers deliver with the settings tests/celery_jobs_tasks.py makes
(a second per attempt, at most three attempts, waits of at most 2.5 s).
Deselected unless pytest runs with --celery-live (``make test-celery``).
"""

import gc
import json
import re
import threading
import time

import pytest
from celery import Celery

from palvin.celery import install, job_for, submit
from palvin.codes import ErrorCode
from palvin.jobs import JobState
from palvin.webhooks import verify
from test_celery_live import BOUNDED_RETRIES, start_redis, stop
from test_jobs_live import Worker, wait_for
from test_webhooks import Receiver, read_request, receiver, tcp_server  # noqa: F401  # receiver: the fixture

pytestmark = pytest.mark.celery_live

WAIT = 30  # seconds for any one thing to happen; nothing here takes near that long
TOKEN = "t0ken-of-the-receiver"


class Caller:
    """The callers' side: an app of its own on this module's Redis, with the
    workers' tasks (celery_jobs_tasks) under their names. Not that module's
    app, whose connections may still point at another module's server."""

    def __init__(self, url):
        import celery_jobs_tasks as tasks

        self.WEBHOOK_SECRET = tasks.WEBHOOK_SECRET
        self.app = Celery("palvin_jobs_test", broker=url, backend=url, set_as_current=False,
                          result_backend_transport_options=BOUNDED_RETRIES, task_default_queue="jobs")
        install(self.app, webhooks=True, webhook_secret=tasks.WEBHOOK_SECRET)
        for task in (tasks.ping, tasks.sleeping, tasks.outcome):
            setattr(self, task.name.rpartition(".")[2], self.app.task(task.run, name=task.name))


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """Redis; a prefork worker that may deliver to 127.0.0.1 (queue
    ``jobs``) and one that may not (``strict``); all stopped at the end."""
    workdir = tmp_path_factory.mktemp("webhooks-live")
    redis_proc, port, _ = start_redis(workdir)
    workers = []
    try:
        url = f"redis://127.0.0.1:{port}/0"
        tasks = Caller(url)
        workers.append(Worker(workdir, url, "jobs"))
        workers.append(Worker(workdir, url, "strict", concurrency=1, PALVIN_TEST_WEBHOOK_PRIVATE="0",
                              PALVIN_TEST_WEBHOOK_QUEUE="strict"))
        for worker, queue in zip(workers, ("jobs", "strict")):
            worker.ready(tasks, queue)
        yield tasks, *workers
    finally:
        gc.collect()  # results collected later would unsubscribe from a stopped server
        for worker in workers:
            worker.stop()
        stop(redis_proc, 10)


def arrived(requests, count, timeout=WAIT):
    """Waits until ``requests`` holds ``count`` entries; returns them."""
    deadline = time.monotonic() + timeout
    while len(requests) < count:
        assert time.monotonic() < deadline, f"{len(requests)} of {count} requests arrived"
        time.sleep(0.02)
    return list(requests)


def logged(worker, pattern, timeout=WAIT):
    """Waits for a line of the worker's log that matches ``pattern``; returns every such line."""
    deadline = time.monotonic() + timeout
    while not (lines := [line for line in worker.text().splitlines() if re.search(pattern, line)]):
        assert time.monotonic() < deadline, f"no line matches {pattern!r}:\n{worker.text()[-3000:]}"
        time.sleep(0.05)
    return lines


def undelivered(worker, job):
    """The lines the worker logged of the job's webhook given up."""
    return [line for line in worker.text().splitlines() if f"webhook job_{job.id} " in line and "not delivered" in line]


def checked(tasks, request, job_id, language="en"):
    """The body of one request, after checking that it is the job's webhook,
    signed with the app's secret, as a poll of the job reads it."""
    _, headers, body, _ = request
    verify(headers, body, secret=tasks.WEBHOOK_SECRET)
    assert headers["webhook-id"] == f"job_{job_id}"
    assert headers["Content-Type"] == "application/json"
    sent = json.loads(body)
    assert sent == job_for(job_id, tasks.app).to_dict(language=language)
    return sent


# -- a job's end, each way, and what its webhook carries ----------------------------------------


@pytest.mark.parametrize("kind, language, state, result", [
    ("raised", "en", "failed",
     {"is_success": False, "code": 3001, "msg": "The prompt contains prohibited content", "data": None}),
    ("returned failure", None, "failed",
     {"is_success": False, "code": 1003, "msg": "请求频率超限，请稍后重试", "data": None}),
    ("foreign", "en", "failed", {"is_success": False, "code": 1000, "msg": "Unknown error", "data": None}),
    ("success", "en", "succeeded",
     {"is_success": True, "code": 0, "msg": "Success", "data": {"url": "https://images.example/cat.png"}}),
])
def test_a_finished_job_s_webhook(stack, receiver, kind, language, state, result):
    tasks, *_ = stack
    job = submit(tasks.outcome, (kind,), webhook_url=receiver.url(f"/hooks?token={TOKEN}"), webhook_language=language)
    [request] = arrived(receiver.requests, 1)
    sent = checked(tasks, request, job.id, language or "zh")
    assert request[0] == f"/hooks?token={TOKEN}"
    assert (sent["id"], sent["state"], sent["done"], sent["result"]) == (job.id, state, True, result)
    # The prompt in the failure's extra_data, and an internal error's text, stay in the worker.
    assert "一只猫" not in request[2].decode() and "10.0.0.5" not in request[2].decode()
    time.sleep(0.5)
    assert len(receiver.requests) == 1  # delivered once


@pytest.mark.parametrize("how", ["revoked while queued", "terminated while running", "expired", "time limit"])
def test_a_job_that_ends_outside_its_task_has_its_webhook_too(stack, receiver, how):
    # Each ends in the worker's main process, not in the pool's: a revoke,
    # an expiry and the pool's time limit are the worker's to announce.
    tasks, *_ = stack
    app = tasks.app
    url = receiver.url()
    if how == "revoked while queued":
        job = submit(tasks.sleeping, (0, "ran"), countdown=3, webhook_url=url, webhook_language="en")
        app.control.revoke(job.id)
    elif how == "terminated while running":
        job = submit(tasks.sleeping, (WAIT, "ran"), webhook_url=url, webhook_language="en")
        wait_for(app, job.id, lambda job: job.state is JobState.RUNNING)
        app.control.revoke(job.id, terminate=True)
    elif how == "expired":
        job = submit(tasks.sleeping, (0, "ran"), countdown=2, expires=1, webhook_url=url, webhook_language="en")
    else:
        job = submit(tasks.sleeping, (WAIT, "ran"), time_limit=1, webhook_url=url, webhook_language="en")
    [request] = arrived(receiver.requests, 1)
    sent = checked(tasks, request, job.id)
    if how in ("revoked while queued", "terminated while running"):
        assert (sent["state"], sent["result"]["code"]) == ("cancelled", "JOB_CANCELLED")
    else:
        assert (sent["state"], sent["result"]["code"]) == ("failed", ErrorCode.SERVICE_TIMEOUT.value)
    time.sleep(0.5)
    assert len(receiver.requests) == 1


# -- a receiver that fails, redirects or stalls; an address not to be reached --------------------


def test_500_then_200_is_delivered_twice_with_one_id_and_a_newer_timestamp(stack, receiver):
    tasks, worker, _ = stack
    receiver.answers[:] = [(500, {"Retry-After": "2"})]
    job = submit(tasks.outcome, ("raised",), webhook_url=receiver.url(), webhook_language="en")
    first, second = arrived(receiver.requests, 2)
    for request in (first, second):
        checked(tasks, request, job.id)
    assert first[2] == second[2]  # the same body
    assert first[1]["webhook-id"] == second[1]["webhook-id"] == f"job_{job.id}"
    # Signed afresh: the receiver's Retry-After was waited, and the second attempt says so.
    assert second[3] - first[3] >= 2
    assert int(second[1]["webhook-timestamp"]) >= int(first[1]["webhook-timestamp"]) + 2
    assert first[1]["webhook-signature"] != second[1]["webhook-signature"]
    time.sleep(0.5)
    assert len(receiver.requests) == 2 and not undelivered(worker, job)


def test_a_redirect_is_a_refusal_not_followed_and_not_retried(stack, receiver):
    tasks, worker, _ = stack
    elsewhere = Receiver()
    elsewhere.thread.start()
    try:
        receiver.answers[:] = [(301, {"Location": elsewhere.url()})]
        job = submit(tasks.outcome, ("raised",), webhook_url=receiver.url(), webhook_language="en")
        [line] = logged(worker, rf"webhook job_{job.id} to 127\.0\.0\.1 not delivered")
        assert line.endswith("not delivered after 1 attempt: refused, redirect, status 301")
        time.sleep(3)  # longer than any wait before a retry
        assert len(receiver.requests) == 1 and elsewhere.requests == []
    finally:
        elsewhere.server.shutdown()
        elsewhere.server.server_close()
        elsewhere.thread.join(10)


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_an_internal_address_is_refused_unless_allowed(stack, receiver, host):
    tasks, _, strict = stack
    job = submit(tasks.outcome, ("raised",), queue="strict", webhook_url=receiver.url().replace("127.0.0.1", host))
    [line] = logged(strict, rf"webhook job_{job.id} to {host} not delivered")
    assert line.endswith("not delivered after 1 attempt: refused, address")
    assert receiver.requests == []


def test_a_receiver_that_stalls_is_cut_off_and_tried_again(stack):
    tasks, worker, _ = stack
    requests = []

    def stall_once(conn, stop):
        requests.append((time.monotonic(), read_request(conn)))
        if len(requests) == 1:
            stop.wait(WAIT)  # no answer: the attempt's deadline ends it
        else:
            conn.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")

    with tcp_server(stall_once) as port:
        job = submit(tasks.outcome, ("raised",), webhook_url=f"http://127.0.0.1:{port}/hooks", webhook_language="en")
        (stalled_at, stalled), (answered_at, answered) = arrived(requests, 2)
        # The first attempt waited its second, then the task waited before the next.
        assert answered_at - stalled_at >= 1
        assert re.search(rb"webhook-id: job_" + job.id.encode(), stalled)
        assert re.search(rb"webhook-id: job_" + job.id.encode(), answered)
        wait_for(tasks.app, job.id)
        time.sleep(0.5)
    assert len(requests) == 2 and not undelivered(worker, job)


def test_a_receiver_that_always_fails_gets_the_last_attempt_then_one_line(stack, receiver):
    tasks, worker, _ = stack
    receiver.answers[:] = [(503, {})] * 5
    job = submit(tasks.outcome, ("returned failure",), webhook_url=receiver.url(f"/hooks?token={TOKEN}"),
                 webhook_language="en")
    [line] = logged(worker, rf"webhook job_{job.id} to 127\.0\.0\.1 not delivered")
    assert line.endswith("not delivered after 3 attempts: retry, server_error, status 503")
    requests = arrived(receiver.requests, 3)
    assert {request[1]["webhook-id"] for request in requests} == {f"job_{job.id}"}
    time.sleep(3)
    assert len(receiver.requests) == 3
    # Neither the receiver's token, the body nor the secret in the worker's log.
    text = worker.text()
    assert TOKEN not in text and "Too many requests" not in text and tasks.WEBHOOK_SECRET[6:] not in text
