"""The Celery app of the end-to-end tests, imported by the worker
(``celery -A celery_tasks worker``) and by the tests that call it.

Both sides read the Redis URL from PALVIN_TEST_REDIS_URL; the tests set it
(and the app's settings) before the app first connects. A worker started
with PALVIN_TEST_NO_INSTALL=1 runs the same tasks without palvin.celery.install.
"""

import datetime
import os
import threading
import time

from celery import Celery
from celery.exceptions import SoftTimeLimitExceeded

from palvin.celery import install
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, RateLimitError
from palvin.handler import raise_for_error, register_error_code
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

REDIS_URL = os.environ.get("PALVIN_TEST_REDIS_URL", "redis://127.0.0.1:9/0")

app = Celery("palvin_test", broker=REDIS_URL, backend=REDIS_URL)
app.conf.update(
    broker_connection_retry_on_startup=True,
    # Bounded: a test never waits on a broker that went away.
    broker_connection_max_retries=3,
    result_expires=600,
    worker_hijack_root_logger=False,
    # One format for every line, the request id on each (palvin.log.ContextFilter,
    # which install keeps on the handlers Celery makes).
    worker_log_format="[%(asctime)s: %(levelname)s/%(processName)s] [%(palvin_request_id)s] %(message)s",
    worker_task_log_format="[%(asctime)s: %(levelname)s/%(processName)s] [%(palvin_request_id)s] "
                           "%(task_name)s[%(task_id)s]: %(message)s",
)
if os.environ.get("PALVIN_TEST_NO_INSTALL") != "1":
    install(app)

WATERMARK = CustomErrorCode("WATERMARK_REFUSED", "暂不支持带水印的参考图", http_status=422, msg_en="Watermarked images are refused")


class WatermarkError(PalvinError):
    error_code = WATERMARK


register_error_code(WATERMARK, WatermarkError)


class NotPalvinError(Exception):
    """An exception of the service's own, which Celery alone handles."""


class Opaque:
    """A value JSON has no form for."""

    def __repr__(self):
        return "<opaque client>"


class ForUser(PalvinError):
    """A constructor that takes more than the message."""

    error_code = ErrorCode.CONTENT_POLICY_VIOLATION

    def __init__(self, error_msg, user, **context):
        super().__init__(error_msg, **context)
        self.user = user


def code_from(value):
    return WATERMARK if value == WATERMARK.code else ErrorCode(value)


@app.task
def ping():
    return "pong"


@app.task
def served():
    """What the task is served with: the caller's request id, and the
    headers it would send to a back end."""
    from celery.utils.log import get_task_logger

    import palvin
    from palvin.http import outgoing_headers

    get_task_logger(__name__).info("calling the back end")
    return {"request_id": palvin.request_id(), "headers": outgoing_headers()}


@app.task
def raise_code(code, message=None, extra_data=None, context=None):
    raise_for_error(code_from(code), message, extra_data, **(context or {}))


@app.task
def raise_unencodable():
    # A set, a tuple, an object and a cycle: JSON has none of them.
    cycle = []
    cycle.append(cycle)
    raise RateLimitError("慢一点", extra_data={"tags": {"cat"}, "size": (512, 512), "cycle": cycle},
                         when=datetime.datetime(2026, 1, 2, 3, 4, 5), client=Opaque())


@app.task
def raise_unpicklable(kind):
    """A failure whose values pickle cannot take: Celery's worker replaces
    such an exception before its backend sees it."""
    deep = 0
    for _ in range(100_000):
        deep = [deep]
    values = {"lock": threading.Lock(), "lambda": lambda: None, "deep": deep}
    if kind == "constructor":
        raise ForUser("拒绝", "u1", extra_data={"n": 1}, lock=values["lock"])
    raise RateLimitError("慢一点", extra_data={"value": values[kind], "kept": 1}, request_id="r1", held=values[kind])


@app.task(soft_time_limit=0.5)
def outlast_soft_limit():
    time.sleep(30)


@app.task(soft_time_limit=0.3, time_limit=1)
def outlast_hard_limit():
    try:
        time.sleep(30)
    except SoftTimeLimitExceeded:
        time.sleep(30)  # cleaning up for too long: the pool kills the process


@app.task
def raise_other(kind):
    if kind == "value":
        raise ValueError("bad prompt", 3)
    if kind == "key":
        raise KeyError("seed")
    if kind == "own":
        raise NotPalvinError("disk full")
    if kind == "worker only":
        # A class the caller's process never defines.
        raise type("WorkerOnlyError", (Exception,), {"__module__": "worker_only_errors"})("only here")
    raise AssertionError(kind)


@app.task
def make_result(kind):
    if kind == "success":
        return ServiceResult.success(data={"url": "https://images.example/cat.png", "sizes": [512, 768]}, msg="生成完成")
    if kind == "palvin failure":
        try:
            raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 3}, request_id="r9")
        except PalvinError as exc:
            return ServiceResult.from_exception(exc)
    if kind == "custom failure":
        return ServiceResult.from_exception(WatermarkError(None, extra_data={"where": "upload"}))
    if kind == "other failure":
        return ServiceResult.from_exception(RuntimeError("db at 10.0.0.5 refused"))
    raise AssertionError(kind)


@app.task
def describe(value):
    """What this worker received: a chain hands it the previous task's result."""
    if isinstance(value, ServiceResult):
        return {"type": type(value).__name__, "dict": value.to_dict(),
                "exception": type(value.exception).__name__ if value.exception is not None else None}
    return {"type": type(value).__name__}


@app.task
def settings():
    """The worker's own serialization settings."""
    conf = app.conf
    return {"task_serializer": conf.task_serializer, "result_serializer": conf.result_serializer,
            "accept_content": list(conf.accept_content), "result_accept_content": conf.result_accept_content,
            "backend": type(app.backend).__name__, "backend_serializer": app.backend.serializer}
