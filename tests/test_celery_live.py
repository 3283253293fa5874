"""End to end: palvin's exceptions and results through a real Redis server
and a real Celery worker process (``celery -A celery_tasks worker``), once
with the prefork pool and once with the solo pool; the worker's log and its
task events are read as well.

Deselected unless pytest runs with --celery-live (``make test-celery``, which
installs redis-server when it is missing): they start servers, so CI runs
them once rather than in every repeat of the suite.
"""

import datetime
import gc
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path
from typing import NamedTuple

import pytest
import redis
from celery import Celery, chain
from celery.exceptions import TimeoutError as CeleryTimeout
from kombu.exceptions import OperationalError

from palvin.celery import NESTING_LIMIT, NotInstalledWarning, install
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, RateLimitError, ServiceError, ServiceTimeoutError
from palvin.result import ServiceResult
from testsupport import exception_fields, raised

pytestmark = pytest.mark.celery_live

TESTS = Path(__file__).resolve().parent
# Where the worker imports palvin from, as conftest.py decides for the suite:
# the installed package under test, else the checkout (or another build).
INSTALLED = os.environ.get("PALVIN_TEST_INSTALLED") == "1"
IMPORT_ROOT = Path(os.environ.get("PALVIN_IMPORT_ROOT", TESTS.parent))
# What tools/sanitize-run.sh sets: the servers are not built with the
# sanitizers, and the preloaded runtime would refuse to start in them.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")
WAIT = 30  # seconds for any one answer; nothing here takes near that long
# Celery retries a lost result connection 20 times, a second apart.
BOUNDED_RETRIES = {"retry_policy": {"max_retries": 2}}


def child_env(**extra):
    env = {name: value for name, value in os.environ.items() if name not in SANITIZER_VARIABLES}
    env.update(extra)
    return env


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def stop(proc, grace):
    """Stops a process this module started: asked first, killed after `grace` seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def start_redis(workdir):
    server = shutil.which("redis-server")
    if server is None:
        pytest.fail("redis-server is not installed; `make test-celery` installs it (tools/ensure-redis.sh)")
    log = workdir / "redis.log"
    # The port is free when chosen; another process may take it before the
    # server binds, so a server that fails to start is tried again.
    for _ in range(5):
        port = free_port()
        proc = subprocess.Popen(
            [server, "--bind", "127.0.0.1", "--port", str(port), "--protected-mode", "yes",
             "--save", "", "--appendonly", "no", "--dir", str(workdir), "--logfile", str(log)],
            cwd=workdir, env=child_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        client = redis.Redis(host="127.0.0.1", port=port, socket_timeout=2, socket_connect_timeout=1)
        deadline = time.monotonic() + WAIT
        try:
            while proc.poll() is None and time.monotonic() < deadline:
                try:
                    if client.ping():
                        return proc, port, client
                except redis.exceptions.ConnectionError:
                    time.sleep(0.05)
        except BaseException:
            stop(proc, 5)
            raise
        stop(proc, 5)
    pytest.fail(f"redis-server did not start:\n{log.read_text(errors='replace') if log.exists() else ''}")


def start_worker(workdir, url, pool, *, name, queue="celery", install=True):
    log = workdir / f"worker-{name}.log"
    path = [TESTS] if INSTALLED else [TESTS, IMPORT_ROOT]
    command = [sys.executable, "-m", "celery", "-A", "celery_tasks", "worker", "-P", pool, "-c", "1", "-Q", queue,
               "--loglevel", "INFO", "-E", "--without-gossip", "--without-mingle", "--without-heartbeat",
               "-n", f"palvin-test-{name}-{os.getpid()}@%h"]
    env = child_env(PYTHONPATH=os.pathsep.join(map(str, path)), PALVIN_TEST_REDIS_URL=url)
    if not install:
        env["PALVIN_TEST_NO_INSTALL"] = "1"
    with log.open("wb") as out:
        proc = subprocess.Popen(command, cwd=workdir, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                env=env)
    return proc, log


def await_worker(worker, log, probe):
    """Waits (boundedly) until the worker has answered `probe`, an AsyncResult of ping."""
    deadline = time.monotonic() + 90
    while True:
        if worker.poll() is not None:
            pytest.fail(f"the worker exited with {worker.returncode}:\n{log.read_text(errors='replace')}")
        if time.monotonic() > deadline:
            pytest.fail(f"the worker did not answer in 90 s:\n{log.read_text(errors='replace')}")
        try:
            assert probe.get(timeout=1) == "pong"
            return
        except CeleryTimeout:
            continue


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A fresh Redis server, and the tasks module's app pointed at it; the
    server is stopped at the end, whatever happened."""
    workdir = tmp_path_factory.mktemp("celery-live")
    redis_proc, port, client = start_redis(workdir)
    try:
        url = f"redis://127.0.0.1:{port}/0"
        # Imported here, not at collection: the module registers a custom
        # code, which the deselected runs of the suite must not see.
        import celery_tasks

        celery_tasks.app.conf.update(broker_url=url, result_backend=url,
                                     result_backend_transport_options=BOUNDED_RETRIES)
        plain = Celery("plain", broker=url, backend=url, result_backend_transport_options=BOUNDED_RETRIES)
        yield workdir, url, client, celery_tasks, plain
    finally:
        # A result collected later unsubscribes from Redis as it goes, and
        # would wait on a server already stopped.
        gc.collect()
        stop(redis_proc, 10)


@pytest.fixture(scope="session", params=["prefork", "solo"])
def live(request, redis_server):
    """The tasks module, its app served by a worker of the pool given, and
    the worker's log; the worker is stopped at the end, whatever happened."""
    workdir, url, client, celery_tasks, plain = redis_server
    pool = request.param
    worker, log = start_worker(workdir, url, pool, name=pool)
    try:
        await_worker(worker, log, celery_tasks.ping.delay())
        yield Live(celery_tasks, plain, client, pool, log)
    finally:
        gc.collect()
        stop(worker, 20)


class Live(NamedTuple):
    tasks: object
    plain: Celery
    client: redis.Redis
    pool: str
    log: Path


def failure_of(async_result):
    """The exception AsyncResult.get() raises."""
    with pytest.raises(BaseException) as info:
        async_result.get(timeout=WAIT)
    return info.value






EXTRA = {"prompt": "一只猫", "sizes": [512, 768], "nested": {"seed": 42, "ok": True, "none": None},
         "when": datetime.datetime(2026, 1, 2, 3, 4, 5)}
CONTEXT = {"request_id": "r1", "attempt": 2}


@pytest.mark.parametrize("code", [code for code in ErrorCode if code is not ErrorCode.SUCCESS] + ["WATERMARK_REFUSED"],
                         ids=str)
def test_a_palvin_exception_comes_back_as_raised(live, code):
    tasks = live.tasks
    wire_code = code if isinstance(code, str) else int(code)
    got = failure_of(tasks.raise_code.delay(wire_code, None, EXTRA, CONTEXT))
    want = raised(tasks.code_from(wire_code), None, EXTRA, **CONTEXT)
    assert isinstance(got, PalvinError)
    assert exception_fields(got) == exception_fields(want)
    if isinstance(code, str):
        assert type(got) is tasks.WatermarkError and got.error_code == tasks.WATERMARK
        assert got.error_msg == "暂不支持带水印的参考图"


def test_a_message_given_in_the_worker_comes_back(live):
    tasks = live.tasks
    got = failure_of(tasks.raise_code.delay(int(ErrorCode.SERVICE_BUSY), "排队中", None, {"queue": "gpu"}))
    assert exception_fields(got) == exception_fields(raised(ErrorCode.SERVICE_BUSY, "排队中", None, queue="gpu"))


def test_values_json_cannot_carry_come_back_as_their_repr(live):
    tasks = live.tasks
    got = failure_of(tasks.raise_unencodable.delay())
    assert type(got).__name__ == "RateLimitError" and got.error_msg == "慢一点"
    assert got.extra_data == {"tags": "{'cat'}", "size": [512, 512], "cycle": ["<circular reference to list>"]}
    assert got.when == datetime.datetime(2026, 1, 2, 3, 4, 5)  # kombu's JSON has a form for it
    assert got.client == "<opaque client>"


@pytest.mark.parametrize("kind", ["value", "key", "own", "worker only"])
def test_other_exceptions_are_as_celery_makes_them(live, kind):
    tasks, plain = live.tasks, live.plain
    sent = tasks.raise_other.delay(kind)
    got = failure_of(sent)
    # The same stored failure, read by an app without palvin.
    celery_alone = plain.AsyncResult(sent.id).get(timeout=WAIT, propagate=False)
    assert (type(got).__qualname__, type(got).__module__, got.args) == \
        (type(celery_alone).__qualname__, type(celery_alone).__module__, celery_alone.args)
    assert not isinstance(got, PalvinError)
    if kind != "worker only":
        assert type(got) is type(celery_alone)
    assert "worker_only_errors" not in sys.modules


def test_a_caller_without_install_gets_what_celery_alone_gives(live):
    tasks, plain = live.tasks, live.plain
    sent = tasks.raise_code.delay(int(ErrorCode.RATE_LIMIT), "稍后", {"retry_after": 3}, {"request_id": "r2"})
    failure_of(sent)
    alone = plain.AsyncResult(sent.id).get(timeout=WAIT, propagate=False)
    # Celery rebuilds cls(*args): the class (its module is imported here),
    # and the message alone.
    assert type(alone).__name__ == "RateLimitError" and alone.args == ("稍后",)
    assert alone.extra_data is None and not vars(alone)


@pytest.mark.parametrize("kind", ["success", "palvin failure", "custom failure", "other failure"])
def test_a_returned_result_comes_back_as_a_result(live, kind):
    tasks = live.tasks
    got = tasks.make_result.delay(kind).get(timeout=WAIT)
    want = tasks.make_result.run(kind)
    assert type(got) is ServiceResult
    assert (got.is_success, got.code, got.msg, got.data, got.to_dict()) == \
        (want.is_success, want.code, want.msg, want.data, want.to_dict())
    if kind == "custom failure":
        assert (got.code.msg, got.code.http_status, got.code.msg_en) == \
            (tasks.WATERMARK.msg, tasks.WATERMARK.http_status, tasks.WATERMARK.msg_en)
    if isinstance(want.exception, PalvinError):
        assert exception_fields(got.exception) == exception_fields(want.exception)
    elif want.exception is not None:
        # Not a palvin exception: it stays in the worker, its text in msg.
        assert got.exception is None and got.msg == "db at 10.0.0.5 refused"


def test_a_result_crosses_a_chain_to_the_next_task(live):
    tasks = live.tasks
    seen = chain(tasks.make_result.s("palvin failure"), tasks.describe.s()).delay().get(timeout=WAIT)
    assert seen == {"type": "ServiceResult", "exception": "RateLimitError",
                    "dict": {"is_success": False, "code": 1003, "msg": "请求频率超限，请稍后重试", "data": None}}


def test_what_redis_holds_is_json(live):
    tasks, client = live.tasks, live.client
    sent = tasks.raise_code.delay(int(ErrorCode.QUOTA_EXCEEDED), None, {"balance": 0}, {"user": "u1"})
    failure_of(sent)
    stored = json.loads(client.get(f"celery-task-meta-{sent.id}"))
    assert stored["status"] == "FAILURE"
    assert stored["result"] == {
        "exc_type": "QuotaExceededError", "exc_module": "palvin.exceptions", "exc_message": ["配额/余额不足"],
        "palvin": {"code": 1004, "error_msg": "配额/余额不足", "extra_data": {"balance": 0}, "context": {"user": "u1"}},
    }
    done = tasks.make_result.delay("success")
    done.get(timeout=WAIT)
    stored = json.loads(client.get(f"celery-task-meta-{done.id}"))
    assert stored["result"]["__type__"] == "palvin.ServiceResult"
    assert stored["result"]["__value__"]["data"] == {"url": "https://images.example/cat.png", "sizes": [512, 768]}


def test_both_sides_stay_on_json(live):
    tasks = live.tasks
    expected = {"task_serializer": "json", "result_serializer": "json", "accept_content": ["json"],
                "result_accept_content": None, "backend": "PalvinRedisBackend", "backend_serializer": "json"}
    assert tasks.settings.delay().get(timeout=WAIT) == expected
    assert tasks.settings.run() == expected


# ---- what Celery alone would lose --------------------------------------------------------


LOCK_REPR = re.compile(r"<unlocked _thread\.lock object at 0x[0-9a-f]+>")


@pytest.mark.parametrize("kind", ["lock", "lambda", "deep", "constructor"])
def test_a_failure_pickle_cannot_take_comes_back_whole(live, kind):
    got = failure_of(live.tasks.raise_unpicklable.delay(kind))
    if kind == "constructor":
        assert type(got) is live.tasks.ForUser and got.error_code is ErrorCode.CONTENT_POLICY_VIOLATION
        assert (got.error_msg, got.extra_data, got.user) == ("拒绝", {"n": 1}, "u1")
        assert LOCK_REPR.fullmatch(got.lock)
        return
    assert type(got) is RateLimitError and got.error_msg == "慢一点" and got.request_id == "r1"
    assert got.extra_data["kept"] == 1
    if kind == "lock":
        assert LOCK_REPR.fullmatch(got.extra_data["value"]) and got.held == got.extra_data["value"]
    elif kind == "lambda":
        assert got.extra_data["value"].startswith("<function raise_unpicklable.<locals>.<lambda> at 0x")
        assert got.held == got.extra_data["value"]
    else:
        # extra_data is the first level of its values; a context value its own first.
        cut = f"<list nested deeper than {NESTING_LIMIT} levels, cut here>"
        assert bottom_of(got.extra_data["value"]) == (NESTING_LIMIT - 1, cut)
        assert bottom_of(got.held) == (NESTING_LIMIT, cut)


def bottom_of(value):
    depth = 0
    while isinstance(value, list):
        value, depth = value[0], depth + 1
    return depth, value


@pytest.mark.parametrize("task", ["outlast_soft_limit", "outlast_hard_limit"])
def test_a_task_over_its_time_limit_fails_as_a_service_timeout(live, task):
    if live.pool == "solo":
        pytest.skip("the solo pool has no time limits")
    got = failure_of(getattr(live.tasks, task).delay())
    assert type(got) is ServiceTimeoutError and got.error_code is ErrorCode.SERVICE_TIMEOUT
    assert got.error_msg == "服务超时，请稍后重试" and got.extra_data is None


# ---- no user data in the worker's log and events -------------------------------------------

SECRET = "秘密的提示词 of user u-4711"


def task_failed_events(app):
    """Starts listening for task-failed events, as the broker carries them to
    a monitor; returns a function that waits (boundedly) for the events of
    the given task ids and returns them by id."""
    events, ready, done = {}, threading.Event(), threading.Event()
    wanted = set()
    receiver = None

    def arrived(event):
        events[event["uuid"]] = event
        if wanted and wanted <= set(events):
            receiver.should_stop = True

    def listen():
        nonlocal receiver
        with app.connection_for_read() as connection:
            receiver = app.events.Receiver(connection, handlers={"task-failed": arrived})
            receiver.on_consume_ready = lambda *args, **kwargs: ready.set()
            try:
                receiver.capture(limit=None, timeout=WAIT, wakeup=False)
            except TimeoutError:
                pass
            finally:
                done.set()

    thread = threading.Thread(target=listen, daemon=True)
    thread.start()
    assert ready.wait(WAIT), "the event receiver did not start"

    def wait(*task_ids):
        wanted.update(task_ids)
        if wanted <= set(events):
            receiver.should_stop = True
        assert done.wait(WAIT + 5) and wanted <= set(events), events
        thread.join(5)
        return events

    return wait


def logged_line(log, task_id):
    """The worker's line about `task_id`'s failure, once it is written."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        lines = log.read_text(errors="replace").splitlines()
        for number, line in enumerate(lines):
            if f"[{task_id}] raised" in line:
                return line, lines[number + 1:number + 2]
        time.sleep(0.05)
    pytest.fail(f"the worker wrote no line about {task_id}:\n{log.read_text(errors='replace')}")


def test_the_worker_logs_a_palvin_failure_without_user_data(live):
    tasks = live.tasks
    wait = task_failed_events(tasks.app)
    sent = [tasks.raise_code.delay(int(ErrorCode.RATE_LIMIT), None, {"prompt": SECRET, "seed": 42},
                                   {"request_id": "r-secret", "user": SECRET}),
            tasks.raise_unpicklable.delay("lock")]
    for one in sent:
        failure_of(one)
    shown = "RateLimitError[1003]('请求频率超限，请稍后重试', extra_data={'prompt': ..., 'seed': ...}, " \
            "request_id=..., user=...)"
    line, following = logged_line(live.log, sent[0].id)
    # An expected outcome: INFO, without a traceback.
    assert " INFO/" in line and line.endswith(f"raised expected: {shown}")
    assert not any(next_line.startswith("Traceback") for next_line in following)
    events = wait(*(one.id for one in sent))
    assert events[sent[0].id]["exception"] == shown
    assert events[sent[1].id]["exception"] == \
        "RateLimitError[1003]('慢一点', extra_data={'value': ..., 'kept': ...}, request_id=..., held=...)"
    text = live.log.read_text(errors="replace")
    for value in (SECRET, "r-secret", EXTRA["prompt"], "_thread.lock"):
        assert value not in text
        assert all(value not in repr(events[one.id]) for one in sent)


# ---- a worker without install; a lost Redis ----------------------------------------------


def test_a_worker_without_install_is_named_once_by_the_caller(redis_server):
    workdir, url, _, tasks, _ = redis_server
    worker, log = start_worker(workdir, url, "solo", name="without-install", queue="without-install", install=False)
    try:
        await_worker(worker, log, tasks.ping.apply_async(queue="without-install"))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            failure = failure_of(tasks.raise_code.apply_async(
                (int(ErrorCode.RATE_LIMIT), "稍后", {"retry_after": 3}, {"request_id": "r2"}), queue="without-install"))
            returned = failure_of(tasks.make_result.apply_async(("success",), queue="without-install"))
    finally:
        stop(worker, 20)
    # What Celery alone gives, as before ...
    assert type(failure) is RateLimitError and failure.extra_data is None and failure.args == ("稍后",)
    assert type(returned).__name__ == "EncodeError"
    # ... and said, once.
    [warning] = [one for one in caught if issubclass(one.category, NotInstalledWarning)]
    assert "call palvin.celery.install(app) where the worker's app is made" in str(warning.message)


# What the README's Celery section sets.
README_BOUNDS = {"broker_transport_options": {"socket_connect_timeout": 2, "socket_timeout": 5},
                 "redis_socket_connect_timeout": 2, "redis_socket_timeout": 5,
                 "result_backend_transport_options": {"retry_policy": {"max_retries": 2}}}


def test_a_lost_redis_is_a_service_error(tmp_path):
    server, port, _ = start_redis(tmp_path)
    try:
        url = f"redis://127.0.0.1:{port}/0"
        app = Celery("lost", broker=url, backend=url, set_as_current=False)
        app.conf.update(README_BOUNDS)
        install(app)

        @app.task
        def never_run():
            pass

        waiting = never_run.apply_async(queue="nobody")
    finally:
        stop(server, 10)
    with pytest.raises(ServiceError) as info:
        waiting.get(timeout=WAIT)
    assert isinstance(info.value.__cause__, (RuntimeError, redis.ConnectionError))
    waiting.backend = None  # else its deallocator would try the stopped server once more
    with pytest.raises(ServiceError) as info:
        never_run.delay()
    assert isinstance(info.value.__cause__, (RuntimeError, OperationalError, redis.ConnectionError))


# ---- one request id across the hop -----------------------------------------------------------


def test_the_caller_s_request_id_is_served_in_the_worker_and_on_its_lines(live):
    from palvin._context import serving

    tasks = live.tasks
    with serving("req-hop-1", "en-US, en;q=0.9"):
        seen = tasks.served.delay()
        failed = tasks.raise_code.delay(int(ErrorCode.RATE_LIMIT), None, {"prompt": SECRET})
    assert seen.get(timeout=WAIT) == {
        "request_id": "req-hop-1", "headers": {"X-Request-ID": "req-hop-1", "Accept-Language": "en-US, en;q=0.9"}}
    exc = failure_of(failed)
    assert exc.request_id == "req-hop-1"  # raised there without one: it gets the caller's
    line, _ = logged_line(live.log, failed.id)
    assert "[req-hop-1]" in line and SECRET not in line
    deadline = time.monotonic() + WAIT
    while "[req-hop-1] celery_tasks.served" not in live.log.read_text(errors="replace"):
        assert time.monotonic() < deadline, live.log.read_text(errors="replace")
        time.sleep(0.05)
    # Outside a request nothing is carried, and the worker serves no id.
    assert tasks.served.delay().get(timeout=WAIT) == {"request_id": None, "headers": {}}
