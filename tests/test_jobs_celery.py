"""palvin.celery's submit and job_for with Celery's in-memory broker and
cache backend, and a worker in a thread (the solo pool): what the record
says, and what each stored outcome reads as. With Redis and a prefork
worker: tests/test_jobs_live.py."""

import json
import threading
import time
import uuid

import pytest
from billiard.exceptions import TimeLimitExceeded, WorkerLostError
from celery import Celery
from celery.contrib.testing.worker import start_worker

from palvin.celery import JOB_HEADER, JOB_POLL_AFTER, JOB_TIME_LIMIT, install, job_for, submit
from palvin.codes import ErrorCode
from palvin.exceptions import RateLimitError
from palvin.handler import raise_for_error
from palvin.jobs import JOB_CANCELLED, JobState
from palvin.result import ServiceResult

WAIT = 10  # seconds for anything the worker does

app = Celery("palvin-jobs-unit", broker="memory://", backend="cache+memory://", set_as_current=False,
             broker_transport_options={"polling_interval": 0.01})
install(app)
gates: dict[str, threading.Event] = {}
started: dict[str, threading.Event] = {}


@app.task(bind=True)
def held(self, gate):
    """Runs until the test opens its gate."""
    started.setdefault(gate, threading.Event()).set()
    gates.setdefault(gate, threading.Event()).wait(WAIT)
    return {"gate": gate}


@app.task(bind=True)
def limits(self):
    return {"time_limit": self.request.timelimit[0], "header": self.request.get(JOB_HEADER)}


@app.task(bind=True)
def retried(self, countdown):
    if self.request.retries == 0:
        raise self.retry(countdown=countdown, max_retries=1)
    return "second run"


@app.task
def outcome(kind):
    if kind == "value":
        return {"url": "u"}
    if kind == "success":
        return ServiceResult.success({"url": "u"}, "生成完成")
    if kind == "returned failure":
        return ServiceResult.fail(ErrorCode.PROMPT_BANNED)
    if kind == "raised":
        raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 30, "prompt": "p"})
    raise RuntimeError("db at 10.0.0.5 refused")


@app.task(ignore_result=True)
def forgotten():
    return None


@pytest.fixture(scope="module")
def worker():
    with start_worker(app, pool="solo", perform_ping_check=False, loglevel="CRITICAL", shutdown_timeout=WAIT):
        yield


def wait_for(task_id, condition=lambda job: job is not None and job.done):
    deadline = time.monotonic() + WAIT
    while True:
        job = job_for(task_id, app)
        if condition(job):
            return job
        assert time.monotonic() < deadline, job
        time.sleep(0.02)


def test_an_id_never_submitted_is_no_job():
    assert job_for(str(uuid.uuid4()), app) is None


def record_of(job):
    return json.loads(app.backend.get(app.backend.get_key_for_task(job.id, ".palvin-job")))


def test_queued_while_the_worker_is_busy_then_running_then_done(worker):
    first, second = str(uuid.uuid4()), str(uuid.uuid4())
    for gate in (first, second):
        started[gate], gates[gate] = threading.Event(), threading.Event()
    busy = submit(held, (first,))
    assert started[first].wait(WAIT)
    # The solo pool runs one task at a time: the second waits in the queue.
    job = submit(held, (second,), time_limit=7)
    assert (job.state, job.poll_after, job.result) == (JobState.QUEUED, JOB_POLL_AFTER, None)
    again = job_for(job.id, app)
    assert (again.id, again.state, again.poll_after) == (job.id, JobState.QUEUED, JOB_POLL_AFTER)
    assert job_for(job.id, app, poll_after=0.5).poll_after == 0.5
    assert record_of(job) == {"time_limit": 7}  # JSON of palvin's own, beside Celery's result
    gates[first].set()
    assert started[second].wait(WAIT)
    running = wait_for(job.id, lambda job: job.state is JobState.RUNNING)
    assert running.poll_after == JOB_POLL_AFTER and not running.done
    record = record_of(job)
    assert record["deadline"] == record["started"] + 7 and record["started"] <= time.time()
    gates[second].set()
    done = wait_for(job.id)
    assert done.state is JobState.SUCCEEDED and done.result.data == {"gate": second}
    assert wait_for(busy.id).state is JobState.SUCCEEDED


# kind: the job's state and the body of its result (in English)
OUTCOMES = {
    "value": (JobState.SUCCEEDED, {"is_success": True, "code": 0, "msg": "Success", "data": {"url": "u"}}, None),
    "success": (JobState.SUCCEEDED, {"is_success": True, "code": 0, "msg": "生成完成", "data": {"url": "u"}}, None),
    "returned failure": (JobState.FAILED, {"is_success": False, "code": 3001,
                                           "msg": "The prompt contains prohibited content", "data": None}, None),
    "raised": (JobState.FAILED, {"is_success": False, "code": 1003,
                                 "msg": "Too many requests, please try again later", "data": None}, 30),
    # Its text names an internal host: held back.
    "foreign": (JobState.FAILED, {"is_success": False, "code": 1000, "msg": "Unknown error", "data": None}, None),
}


@pytest.mark.parametrize("kind", list(OUTCOMES))
def test_what_a_task_s_outcome_reads_as(worker, kind):
    state, body, delay = OUTCOMES[kind]
    job = wait_for(submit(outcome, (kind,)).id)
    written = job.to_dict(language="en")
    assert (job.state, written["result"], written["retry_after"]) == (state, body, delay)
    assert written["retryable"] is {JobState.SUCCEEDED: None, JobState.FAILED: kind == "raised"}[state]
    if kind == "raised":
        assert type(job.result.exception) is RateLimitError
        assert job.result.exception.extra_data == {"retry_after": 30, "prompt": "p"}  # in the process, not the body


# How Celery stores what happens to a task outside it: revoked, expired, out of time, a lost worker.
@pytest.mark.parametrize("store, state, code", [
    (lambda backend, id: backend.mark_as_revoked(id, "revoked"), JobState.CANCELLED, JOB_CANCELLED),
    (lambda backend, id: backend.mark_as_revoked(id, "terminated"), JobState.CANCELLED, JOB_CANCELLED),
    (lambda backend, id: backend.mark_as_revoked(id, "expired"), JobState.FAILED, ErrorCode.SERVICE_TIMEOUT),
    (lambda backend, id: backend.mark_as_failure(id, TimeLimitExceeded(3)), JobState.FAILED,
     ErrorCode.SERVICE_TIMEOUT),
    (lambda backend, id: backend.mark_as_failure(id, WorkerLostError("signal 9")), JobState.FAILED,
     ErrorCode.UNKNOWN_ERROR),
], ids=["revoked", "terminated", "expired", "time limit", "worker lost"])
def test_what_celery_stores_for_a_task_reads_as(store, state, code):
    task_id = str(uuid.uuid4())
    store(app.backend, task_id)
    job = job_for(task_id, app)
    assert (job.state, job.result.code) == (state, code)
    assert job.to_dict()["result"]["msg"] in {"任务已取消", "服务超时，请稍后重试", "未知错误"}


def test_the_time_limit_travels_with_the_task(worker):
    job = wait_for(submit(limits).id)
    assert job.result.data == {"time_limit": JOB_TIME_LIMIT, "header": JOB_TIME_LIMIT}
    job = wait_for(submit(limits, time_limit=42).id)
    assert job.result.data == {"time_limit": 42, "header": 42}


def test_a_running_job_fails_at_its_deadline(worker):
    # The solo pool does not end a run at its time limit: past the deadline
    # the job reads as a dead worker's would.
    gate = str(uuid.uuid4())
    started[gate] = threading.Event()
    job = submit(held, (gate,), time_limit=0.5)
    try:
        assert started[gate].wait(WAIT)
        assert job_for(job.id, app).state is JobState.RUNNING
        failed = wait_for(job.id)
        assert failed.state is JobState.FAILED and failed.result.code is ErrorCode.SERVICE_TIMEOUT
        assert failed.to_dict()["retryable"] is False
    finally:
        gates.setdefault(gate, threading.Event()).set()
        wait_for(job.id, lambda job: job.state is JobState.SUCCEEDED)


def test_a_job_waiting_for_its_retry_is_queued_and_keeps_no_deadline(worker):
    job = submit(retried, (1.5,), time_limit=0.5)
    waiting = wait_for(job.id, lambda job: job.state is JobState.QUEUED and app.AsyncResult(job.id).state == "RETRY")
    time.sleep(0.6)  # past the first run's deadline: the retry has not started
    assert job_for(job.id, app).state in (JobState.QUEUED, JobState.RUNNING, JobState.SUCCEEDED)
    done = wait_for(job.id)
    assert waiting.state is JobState.QUEUED
    assert done.state is JobState.SUCCEEDED and done.result.data == "second run"


@pytest.mark.parametrize("call, error", [
    (lambda: submit(forgotten), ValueError),
    (lambda: submit(outcome, ("value",), ignore_result=True), ValueError),
    (lambda: submit(outcome, ("value",), time_limit=-1), ValueError),
    # This app was installed without webhooks=True: nothing would deliver it.
    (lambda: submit(outcome, ("value",), webhook_url="https://client.example/hook"), RuntimeError),
    (lambda: job_for("", app), ValueError),
], ids=["ignore_result task", "ignore_result option", "time limit", "webhook without webhooks", "empty id"])
def test_submit_refuses(call, error):
    with pytest.raises(error):
        call()


def noop():
    return None


def test_an_app_needs_install_and_a_key_value_backend():
    plain = Celery("palvin-jobs-plain", broker="memory://", backend="cache+memory://", set_as_current=False)
    with pytest.raises(RuntimeError, match="install"):
        submit(plain.task(noop, name="plain.noop"))
    bare = Celery("palvin-jobs-bare", broker="memory://", set_as_current=False)  # no result backend
    install(bare)
    with pytest.raises(TypeError, match="key-value"):
        submit(bare.task(noop, name="bare.noop"))
    with pytest.raises(TypeError, match="key-value"):
        job_for("some-id", bare)
