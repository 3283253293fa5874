"""End to end: jobs through a real Redis server and real Celery workers with
the prefork pool (``celery -A celery_jobs_tasks worker -P prefork``), and
the asynchronous service of examples/jobs_service.py as `make demo-jobs`
runs it.

Deselected unless pytest runs with --celery-live (``make test-celery``): they
start servers and workers, each stopped here, its process group included.
"""

import gc
import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest
from celery import Celery

from palvin.celery import install, job_for, submit
from palvin.codes import ErrorCode
from palvin.exceptions import ContentPolicyViolationError, RateLimitError, ServiceError
from palvin.http import NotFoundError, retry_after
from palvin.jobs import JOB_CANCELLED, JobState
from palvin.retry import retryable
from test_celery_live import BOUNDED_RETRIES, INSTALLED, IMPORT_ROOT, TESTS, child_env, start_redis, stop
from test_gateway_live import children

pytestmark = pytest.mark.celery_live

WAIT = 30  # seconds for any one thing to happen; nothing here takes near that long
RECORD = ".palvin-job"


def group_members(pgid):
    """The live processes of a process group, as /proc lists them."""
    found = set()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
        state, _, pgrp = stat.rsplit(")", 1)[1].split()[:3]
        if int(pgrp) == pgid and state != "Z":
            found.add(int(entry.name))
    return found


class Worker:
    """A prefork worker in a process group of its own, serving ``queue``;
    ``env`` adds to its environment."""

    def __init__(self, workdir, url, queue, concurrency=2, **env):
        self.log = workdir / f"worker-{queue}.log"
        path = [TESTS] if INSTALLED else [TESTS, IMPORT_ROOT]
        command = [sys.executable, "-m", "celery", "-A", "celery_jobs_tasks", "worker", "-P", "prefork",
                   "-c", str(concurrency), "-Q", queue, "--loglevel", "INFO", "--without-gossip",
                   "--without-mingle", "--without-heartbeat", "-n", f"palvin-jobs-{queue}@%h"]
        with self.log.open("wb") as out:
            self.proc = subprocess.Popen(
                command, cwd=workdir, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                env=child_env(PYTHONPATH=os.pathsep.join(map(str, path)), PALVIN_TEST_REDIS_URL=url, **env),
                start_new_session=True,
            )

    def ready(self, tasks, queue):
        """Waits until the worker answers a ping sent to its queue."""
        probe = tasks.ping.apply_async(queue=queue)
        deadline = time.monotonic() + 90
        while probe.state != "SUCCESS":
            if self.proc.poll() is not None:
                pytest.fail(f"the worker exited with {self.proc.returncode}:\n{self.text()}")
            if time.monotonic() > deadline:
                pytest.fail(f"the worker did not answer in 90 s:\n{self.text()}")
            time.sleep(0.1)

    def text(self):
        return self.log.read_text(errors="replace")

    def kill(self):
        """Every process of the worker, at once and without warning."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)

    def stop(self):
        stop(self.proc, 20)  # a warm shutdown first
        self.kill()  # then whatever of its pool is left
        deadline = time.monotonic() + 10
        while group_members(self.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not group_members(self.proc.pid), "a process of the worker outlived it"


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """Redis, and a prefork worker serving the queue ``jobs``; both stopped
    at the end, whatever happened."""
    workdir = tmp_path_factory.mktemp("jobs-live")
    redis_proc, port, client = start_redis(workdir)
    worker = None
    try:
        url = f"redis://127.0.0.1:{port}/0"
        import celery_jobs_tasks as tasks

        tasks.app.conf.update(broker_url=url, result_backend=url, result_backend_transport_options=BOUNDED_RETRIES,
                              task_default_queue="jobs")
        worker = Worker(workdir, url, "jobs")
        worker.ready(tasks, "jobs")
        yield tasks, client, url, workdir
    finally:
        gc.collect()  # results collected later would unsubscribe from a stopped server
        if worker is not None:
            worker.stop()
        stop(redis_proc, 10)


def wait_for(app, task_id, condition=lambda job: job is not None and job.done, timeout=WAIT):
    """Polls job_for until `condition` holds; returns every state seen and the last job."""
    seen = []
    deadline = time.monotonic() + timeout
    while True:
        job = job_for(task_id, app)
        state = None if job is None else job.state
        if not seen or seen[-1] != state:
            seen.append(state)
        if condition(job):
            return seen, job
        assert time.monotonic() < deadline, seen
        time.sleep(0.05)


def test_an_id_never_submitted_is_no_job(stack):
    tasks, *_ = stack
    assert job_for(str(uuid.uuid4()), tasks.app) is None


def test_a_task_returning_a_failed_result(stack):
    tasks, client, *_ = stack
    job = submit(tasks.outcome, ("returned failure", 1.0))
    seen, done = wait_for(tasks.app, job.id)
    assert seen == [JobState.QUEUED, JobState.RUNNING, JobState.FAILED] or seen == [JobState.RUNNING, JobState.FAILED]
    assert done.to_dict(language="en") == {
        "id": job.id, "state": "failed", "done": True, "retryable": True, "retry_after": 120,
        "result": {"is_success": False, "code": 1003, "msg": "Too many requests, please try again later", "data": None},
    }
    # The prompt crossed Redis in the exception, and stays out of the body.
    assert done.result.exception.extra_data == {"prompt": "一只猫", "retry_after": 120}
    # Both of the job's keys expire with the backend's results.
    for key in (f"celery-task-meta-{job.id}", f"celery-task-meta-{job.id}{RECORD}"):
        assert 0 < client.ttl(key) <= 600


@pytest.mark.parametrize("kind, state, body", [
    ("success", JobState.SUCCEEDED,
     {"is_success": True, "code": 0, "msg": "成功", "data": {"url": "https://images.example/cat.png"}}),
    ("raised", JobState.FAILED, {"is_success": False, "code": 3001, "msg": "提示词包含违禁内容", "data": None}),
    ("foreign", JobState.FAILED, {"is_success": False, "code": 1000, "msg": "未知错误", "data": None}),
])
def test_what_a_task_ends_with(stack, kind, state, body):
    tasks, *_ = stack
    _, done = wait_for(tasks.app, submit(tasks.outcome, (kind,)).id)
    assert (done.state, done.to_dict()["result"]) == (state, body)


def test_an_expired_job_is_no_job(stack):
    tasks, client, url, _ = stack
    # A caller whose results live a second; no worker serves its queue.
    brief = Celery("palvin_jobs_test", broker=url, backend=url, set_as_current=False,
                   result_expires=1, result_backend_transport_options=BOUNDED_RETRIES)
    install(brief)
    task = brief.task(tasks.sleeping.run, name=tasks.sleeping.name)
    job = submit(task, (0,), queue=f"nobody-{uuid.uuid4()}")
    assert job_for(job.id, brief).state is JobState.QUEUED
    seen, _ = wait_for(brief, job.id, lambda job: job is None, timeout=10)
    assert seen == [JobState.QUEUED, None]
    assert not client.exists(f"celery-task-meta-{job.id}{RECORD}")


def test_a_publish_that_fails_leaves_no_record(stack):
    tasks, client, url, workdir = stack
    # A broker that was there and is gone: a Redis server started and stopped here.
    (workdir / "gone").mkdir(exist_ok=True)
    gone, gone_port, _ = start_redis(workdir / "gone")
    stop(gone, 10)
    broken = Celery("palvin_jobs_test", broker=f"redis://127.0.0.1:{gone_port}/0", backend=url, set_as_current=False,
                    result_backend_transport_options=BOUNDED_RETRIES, broker_connection_timeout=1)
    install(broken)
    task = broken.task(tasks.sleeping.run, name=tasks.sleeping.name)
    task_id = str(uuid.uuid4())
    with pytest.raises(ServiceError) as info:  # a broker out of reach is the back end's failure
        submit(task, (0,), task_id=task_id, retry=False)
    assert "Connection refused" in str(info.value.__cause__) or "Error 111" in str(info.value.__cause__)
    assert not client.exists(f"celery-task-meta-{task_id}{RECORD}")
    assert job_for(task_id, tasks.app) is None


@pytest.mark.parametrize("when", ["queued", "running"])
def test_a_revoked_task_is_a_cancelled_job(stack, when):
    tasks, *_ = stack
    app = tasks.app
    if when == "queued":
        # Held back by its countdown, in the worker, when the revoke arrives.
        job = submit(tasks.sleeping, (0, "ran"), countdown=3)
        app.control.revoke(job.id)
    else:
        job = submit(tasks.sleeping, (WAIT, "ran"))
        wait_for(app, job.id, lambda job: job.state is JobState.RUNNING)
        app.control.revoke(job.id, terminate=True)
    seen, done = wait_for(app, job.id)
    assert done.state is JobState.CANCELLED and done.result.code is JOB_CANCELLED
    assert done.to_dict(language="en")["result"] == {"is_success": False, "code": "JOB_CANCELLED",
                                                     "msg": "The job was cancelled", "data": None}
    assert JobState.SUCCEEDED not in seen


def test_a_run_past_its_time_limit_fails_with_service_timeout(stack):
    tasks, *_ = stack
    # The prefork pool ends the run at its limit; the job says what a dead worker's would.
    seen, done = wait_for(tasks.app, submit(tasks.sleeping, (WAIT, "ran"), time_limit=1).id)
    assert seen[-2:] == [JobState.RUNNING, JobState.FAILED]
    assert done.result.code is ErrorCode.SERVICE_TIMEOUT and done.to_dict()["retryable"] is False


def test_a_job_whose_worker_was_killed_fails_at_its_deadline(stack):
    tasks, client, url, workdir = stack
    queue = f"doomed-{uuid.uuid4().hex[:8]}"
    doomed = Worker(workdir, url, queue, concurrency=1)
    try:
        doomed.ready(tasks, queue)
        job = submit(tasks.sleeping, (WAIT, "ran"), queue=queue, time_limit=4)
        wait_for(tasks.app, job.id, lambda job: job.state is JobState.RUNNING)
        record = json.loads(client.get(f"celery-task-meta-{job.id}{RECORD}"))
        doomed.kill()  # nobody is left to say what became of the task
        seen, done = wait_for(tasks.app, job.id, timeout=WAIT)
        assert seen == [JobState.RUNNING, JobState.FAILED]
        assert time.time() >= record["deadline"] == record["started"] + 4
        assert done.result.code is ErrorCode.SERVICE_TIMEOUT
        assert done.to_dict(language="en")["result"]["msg"] == "The service timed out, please try again later"
    finally:
        doomed.stop()


# -- the example: examples/jobs_service.py, as `make demo-jobs` runs it ----------------------------

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "jobs_service.py"


@pytest.fixture
def example(monkeypatch):
    """The example's module, loaded here for its client and its plumbing."""
    monkeypatch.syspath_prepend(str(EXAMPLE.parent))  # its plumbing: examples/processes.py
    spec = importlib.util.spec_from_file_location("jobs_service_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def demo_processes():
    """The processes of this run's demo worker, its pool included (they share its name)."""
    name = f"jobs-demo-{os.getpid()}@".encode()
    found = set()
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and name in (entry / "cmdline").read_bytes():
                found.add(int(entry.name))
        except OSError:
            continue
    return found


def test_the_example_runs_and_prints_what_the_readme_shows(example, capfd):
    before = children()
    seen = example.main()
    out = capfd.readouterr().out
    assert children() == before and not demo_processes()  # redis-server, both servers and the worker are gone

    assert [prompt for prompt, _ in seen] == [*example.PROMPTS, ""]
    (_, image), (_, limited), (_, forbidden), (_, unknown) = seen
    assert image.is_success and image.data == {"url": "https://images.example/a-cat-on-the-moon.png"}
    assert type(limited) is RateLimitError and limited.extra_data == {"status": 429, "retry_after": 120}
    assert retryable(limited) and retry_after(limited) == 120
    assert type(forbidden) is ContentPolicyViolationError and not retryable(forbidden)
    assert limited.job_id != forbidden.job_id  # each its own job
    assert type(unknown) is NotFoundError and not hasattr(unknown, "job_id")

    readme = (EXAMPLE.parent.parent / "README.md").read_text(encoding="utf-8")
    shown = re.search(r"^make demo-jobs\n```\n\n.*?```text\n(.*?)^```$", readme, re.M | re.S)
    lines = out.splitlines()
    assert shown and [line for line in shown[1].splitlines() if line not in lines] == []
    # Each job: a 202 for the submit and every poll before it is done, then one 200, the last.
    for job in ("<job 1>", "<job 2>", "<job 3>"):
        answers = [line.split()[1] for line in lines if line.strip().startswith("◀") and f'"id":"{job}"' in line]
        assert answers[-1] == "200" and set(answers[:-1]) == {"202"} and len(answers) >= 2, answers
    # The worker logged each failure once; the prompts stayed out of its lines.
    assert [line for line in lines if line.startswith("worker log:")] == [
        "worker log: jobs_service.render[<job 2>]: the job failed with RateLimitError",
        "worker log: jobs_service.render[<job 3>]: the job failed with ContentPolicyViolationError",
    ]
    # Each job's webhook came once, verified, and is the body its last poll read.
    webhooks = [re.fullmatch(r"  receiver ◀ webhook-id: job_(<job \d>) (verified|NOT VERIFIED) (.*)", line)
                for line in lines if line.startswith("  receiver ◀")]
    last_polls = {re.search(r'"id":"(<job \d>)"', line)[1]: line.split(" 200 ", 1)[1]
                  for line in lines if line.startswith("         ◀ 200 ")}
    assert [(found[1], found[2]) for found in webhooks] == [(f"<job {n}>", "verified") for n in (1, 2, 3)]
    assert {found[1]: found[3] for found in webhooks} == last_polls


def test_every_process_stops_when_the_client_fails(example, monkeypatch):
    before = children()
    urls = []

    def broken_walk(service_url, worker_log=None, receiver=None):
        urls.append(service_url)
        assert demo_processes()  # the worker and its pool are up
        raise RuntimeError("the client broke")

    monkeypatch.setattr(example, "walk", broken_walk)
    with pytest.raises(RuntimeError, match="the client broke"):
        example.main()
    assert children() == before and not demo_processes()
    assert not example.listening(int(urls[0].rsplit(":", 1)[1]))
