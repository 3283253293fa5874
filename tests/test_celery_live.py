"""End to end: palvin's exceptions and results through a real Redis server
and a real Celery worker process (``celery -A celery_tasks worker -P solo``).

Deselected unless pytest runs with --celery-live (``make test-celery``, which
installs redis-server when it is missing): they start servers, so CI runs
them once rather than in every repeat of the suite.
"""

import datetime
import gc
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import redis
from celery import Celery, chain
from celery.exceptions import TimeoutError as CeleryTimeout

from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError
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


def start_worker(workdir, url):
    log = workdir / "worker.log"
    path = [TESTS] if INSTALLED else [TESTS, IMPORT_ROOT]
    command = [sys.executable, "-m", "celery", "-A", "celery_tasks", "worker", "-P", "solo", "--loglevel", "INFO",
               "--without-gossip", "--without-mingle", "--without-heartbeat", "-n", f"palvin-test-{os.getpid()}@%h"]
    with log.open("wb") as out:
        proc = subprocess.Popen(
            command, cwd=workdir, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
            env=child_env(PYTHONPATH=os.pathsep.join(map(str, path)), PALVIN_TEST_REDIS_URL=url),
        )
    return proc, log


@pytest.fixture(scope="session")
def live(tmp_path_factory):
    """The tasks module, its app pointed at a fresh Redis server that a
    worker process serves; both are stopped at the end, whatever happened."""
    workdir = tmp_path_factory.mktemp("celery-live")
    redis_proc, port, client = start_redis(workdir)
    worker = None
    try:
        url = f"redis://127.0.0.1:{port}/0"
        # Imported here, not at collection: the module registers a custom
        # code, which the deselected runs of the suite must not see.
        import celery_tasks

        celery_tasks.app.conf.update(broker_url=url, result_backend=url,
                                     result_backend_transport_options=BOUNDED_RETRIES)
        worker, log = start_worker(workdir, url)
        probe = celery_tasks.ping.delay()
        deadline = time.monotonic() + 90
        while True:
            if worker.poll() is not None:
                pytest.fail(f"the worker exited with {worker.returncode}:\n{log.read_text(errors='replace')}")
            if time.monotonic() > deadline:
                pytest.fail(f"the worker did not answer in 90 s:\n{log.read_text(errors='replace')}")
            try:
                assert probe.get(timeout=1) == "pong"
                break
            except CeleryTimeout:
                continue
        probe = None
        plain = Celery("plain", broker=url, backend=url, result_backend_transport_options=BOUNDED_RETRIES)
        yield celery_tasks, plain, client
    finally:
        # A result collected later unsubscribes from Redis as it goes, and
        # would wait on a server already stopped.
        gc.collect()
        if worker is not None:
            stop(worker, 20)
        stop(redis_proc, 10)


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
    tasks, _, _ = live
    wire_code = code if isinstance(code, str) else int(code)
    got = failure_of(tasks.raise_code.delay(wire_code, None, EXTRA, CONTEXT))
    want = raised(tasks.code_from(wire_code), None, EXTRA, **CONTEXT)
    assert isinstance(got, PalvinError)
    assert exception_fields(got) == exception_fields(want)
    if isinstance(code, str):
        assert type(got) is tasks.WatermarkError and got.error_code == tasks.WATERMARK
        assert got.error_msg == "暂不支持带水印的参考图"


def test_a_message_given_in_the_worker_comes_back(live):
    tasks, _, _ = live
    got = failure_of(tasks.raise_code.delay(int(ErrorCode.SERVICE_BUSY), "排队中", None, {"queue": "gpu"}))
    assert exception_fields(got) == exception_fields(raised(ErrorCode.SERVICE_BUSY, "排队中", None, queue="gpu"))


def test_values_json_cannot_carry_come_back_as_their_repr(live):
    tasks, _, _ = live
    got = failure_of(tasks.raise_unencodable.delay())
    assert type(got).__name__ == "RateLimitError" and got.error_msg == "慢一点"
    assert got.extra_data == {"tags": "{'cat'}", "size": [512, 512], "cycle": ["<circular reference to list>"]}
    assert got.when == datetime.datetime(2026, 1, 2, 3, 4, 5)  # kombu's JSON has a form for it
    assert got.client == "<opaque client>"


@pytest.mark.parametrize("kind", ["value", "key", "own", "worker only"])
def test_other_exceptions_are_as_celery_makes_them(live, kind):
    tasks, plain, _ = live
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
    tasks, plain, _ = live
    sent = tasks.raise_code.delay(int(ErrorCode.RATE_LIMIT), "稍后", {"retry_after": 3}, {"request_id": "r2"})
    failure_of(sent)
    alone = plain.AsyncResult(sent.id).get(timeout=WAIT, propagate=False)
    # Celery rebuilds cls(*args): the class (its module is imported here),
    # and the message alone.
    assert type(alone).__name__ == "RateLimitError" and alone.args == ("稍后",)
    assert alone.extra_data is None and not vars(alone)


@pytest.mark.parametrize("kind", ["success", "palvin failure", "custom failure", "other failure"])
def test_a_returned_result_comes_back_as_a_result(live, kind):
    tasks, _, _ = live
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
    tasks, _, _ = live
    seen = chain(tasks.make_result.s("palvin failure"), tasks.describe.s()).delay().get(timeout=WAIT)
    assert seen == {"type": "ServiceResult", "exception": "RateLimitError",
                    "dict": {"is_success": False, "code": 1003, "msg": "请求频率超限，请稍后重试", "data": None}}


def test_what_redis_holds_is_json(live):
    tasks, _, client = live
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
    tasks, _, _ = live
    expected = {"task_serializer": "json", "result_serializer": "json", "accept_content": ["json"],
                "result_accept_content": None, "backend": "PalvinRedisBackend", "backend_serializer": "json"}
    assert tasks.settings.delay().get(timeout=WAIT) == expected
    assert tasks.settings.run() == expected
