"""palvin.celery without a broker: the backend's encoding and decoding of
exceptions, kombu's of results, and payloads written by someone hostile.

The app here keeps results in Celery's in-process cache, still encoded as
JSON; tests/test_celery_live.py runs the same through Redis and a worker.
"""

import datetime
import decimal
import logging
import pickle
import socket
import sys
import threading
import uuid
import warnings

import pytest
import redis
from celery import Celery
from celery.exceptions import SoftTimeLimitExceeded, TimeLimitExceeded
from celery.exceptions import TimeoutError as CeleryTimeoutError
from kombu.exceptions import DecodeError, EncodeError, OperationalError
from kombu.utils import json as kombu_json

import palvin.exceptions as exceptions
from palvin.celery import EXCEPTION_KEY, NESTING_LIMIT, RESULT_TYPE, NotInstalledWarning, install
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, RateLimitError, ServiceError, ServiceTimeoutError
from palvin.http import backend_errors, result_from_body
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult
from testsupport import exception_fields, raised

EXCEPTION_CLASSES = [value for value in map(exceptions.__dict__.get, exceptions.__all__) if isinstance(value, type)]
WATERMARK = CustomErrorCode("WATERMARK_REFUSED", "暂不支持带水印的参考图", http_status=422, msg_en="Watermarked")


class WatermarkError(PalvinError):
    error_code = WATERMARK


class TaggedResult(ServiceResult):
    """A result class of the service's own."""


class OwnError(Exception):
    """Not palvin's: Celery alone handles it."""


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


def new_app(**settings):
    app = Celery("palvin-unit", broker="memory://", backend="cache+memory://", set_as_current=False)
    app.conf.update(settings)
    return app


@pytest.fixture
def app():
    app = new_app()
    install(app)
    return app


@pytest.fixture
def plain():
    return new_app()


def through_backend(app, exc):
    """The exception AsyncResult.get() raises for a task that failed with
    `exc`, stored and read back as JSON text."""
    task_id = uuid.uuid4().hex
    app.backend.store_result(task_id, exc, "FAILURE")
    with pytest.raises(BaseException) as info:
        app.AsyncResult(task_id).get(timeout=5)
    return info.value






def with_note():
    exc = RateLimitError("慢一点", extra_data={"retry_after": 3}, request_id="r7")
    exc.add_note("retried twice")
    return exc


# ---- exceptions that JSON carries whole ------------------------------------------------------

WHOLE = {
    **{cls.__name__: lambda cls=cls: cls(f"{cls.__name__} 的消息", extra_data={"prompt": "a cat", "retry": [1, 2]},
                                         request_id="r1", attempt=3) for cls in EXCEPTION_CLASSES},
    "without message or context": lambda: PalvinError(),
    "raised, with traceback": lambda: raised(ErrorCode.CONTENT_POLICY_VIOLATION, extra_data=None, user="u1"),
    "with a note": with_note,
    "custom code": lambda: WatermarkError(None, extra_data={"where": "upload"}, request_id="r9"),
    "kombu's own types": lambda: RateLimitError("x", extra_data={
        "when": datetime.datetime(2026, 1, 2, 3, 4, 5), "day": datetime.date(2026, 1, 2),
        "price": decimal.Decimal("0.10"), "id": uuid.UUID(int=7), "raw": b"\x00\xff"}),
    "a huge message": lambda: RateLimitError("长" * 1_000_000, extra_data={"blob": "x" * 1_000_000}),
}


@pytest.mark.parametrize("make", WHOLE.values(), ids=WHOLE.keys())
def test_a_palvin_exception_comes_back_whole(app, make):
    original = make()
    got = through_backend(app, original)
    assert exception_fields(got) == exception_fields(original)
    assert got.error_code == original.error_code


def test_a_custom_code_comes_back_with_its_class():
    app = new_app()
    install(app)
    got = through_backend(app, WatermarkError("拒绝", extra_data={"n": 1}))
    assert type(got) is WatermarkError and got.error_code is WATERMARK


# ---- values JSON cannot carry ----------------------------------------------------------------


def cycle():
    items = ["start"]
    items.append(items)
    return items


CONVERTED = {
    "a set": ({"cat"}, "{'cat'}"),
    "a tuple": ((512, 512), [512, 512]),
    "an integer key": ({1: "a"}, {"1": "a"}),
    "a tuple key": ({(1, 2): "a"}, {"(1, 2)": "a"}),
    "an object inside a list": ([1, OwnError("x")], [1, "OwnError('x')"]),
    "a circular list": (cycle(), ["start", "<circular reference to list>"]),
    "a failing repr": (BadRepr(), "<BadRepr object with a failing repr>"),
}


@pytest.mark.parametrize(("value", "expected"), CONVERTED.values(), ids=CONVERTED.keys())
def test_what_json_cannot_carry_comes_back_as_its_json_form_or_repr(app, value, expected):
    got = through_backend(app, RateLimitError("x", extra_data={"value": value, "kept": 1}, seen=value))
    assert type(got) is RateLimitError
    assert got.extra_data == {"value": expected, "kept": 1}
    assert got.seen == expected


def chain(depth, kind=list, bottom=0):
    """`depth` lists (or dictionaries), each holding the next; the last holds `bottom`."""
    value = bottom
    for _ in range(depth):
        value = [value] if kind is list else {"next": value}
    return value


def bottom_of(value):
    """How many lists or dictionaries deep `value` goes, and what it holds there."""
    depth = 0
    while isinstance(value, (list, dict)):
        value, depth = value[0] if isinstance(value, list) else value["next"], depth + 1
    return depth, value


def cut(kind):
    return f"<{kind.__name__} nested deeper than {NESTING_LIMIT} levels, cut here>"


# (the value, where it is kept, how deep it comes back and what is at its bottom). The
# extra_data dictionary is its own first level; a context value is its own first.
NESTED = {
    "lists to the limit": (chain(NESTING_LIMIT), "context", (NESTING_LIMIT, 0)),
    "lists past the limit": (chain(NESTING_LIMIT + 1), "context", (NESTING_LIMIT, cut(list))),
    "dictionaries to the limit": (chain(NESTING_LIMIT - 1, dict), "extra_data", (NESTING_LIMIT - 1, 0)),
    "dictionaries past the limit": (chain(NESTING_LIMIT, dict), "extra_data", (NESTING_LIMIT - 1, cut(dict))),
    "a tuple past the limit": (chain(NESTING_LIMIT, bottom=(1,)), "context", (NESTING_LIMIT, cut(tuple))),
    "a set at the bottom": (chain(50, bottom={"cat"}), "context", (50, "{'cat'}")),
    "a hundred thousand levels": (chain(100_000), "context", (NESTING_LIMIT, cut(list))),
    "a hundred thousand levels in extra_data": (chain(100_000), "extra_data", (NESTING_LIMIT - 1, cut(list))),
}


@pytest.mark.parametrize(("value", "where", "expected"), NESTED.values(), ids=NESTED.keys())
def test_nesting_is_kept_to_the_limit_and_cut_there(app, value, where, expected):
    if where == "context":
        got = through_backend(app, RateLimitError("x", extra_data={"kept": 1}, value=value)).value
    else:
        got = through_backend(app, RateLimitError("x", extra_data={"value": value, "kept": 1})).extra_data["value"]
    assert bottom_of(got) == expected


def test_a_part_shared_at_two_depths_is_cut_only_where_it_is_too_deep(app):
    shared = chain(10)
    value = [shared, chain(NESTING_LIMIT - 5, bottom=shared)]
    got = through_backend(app, RateLimitError("x", value=value)).value
    assert got[0] == shared
    assert bottom_of(got[1]) == (NESTING_LIMIT - 1, cut(list))


def test_a_hundred_thousand_levels_are_stored_at_once(run_python):
    # Each level used to be encoded again with all the levels below it: about
    # a minute per value this deep. Now the walk stops at the limit.
    proc = run_python("""
        import uuid
        from celery import Celery
        from palvin.celery import install
        from palvin.exceptions import RateLimitError

        deep = 0
        for _ in range(100_000):
            deep = [deep]
        app = Celery("deep", broker="memory://", backend="cache+memory://", set_as_current=False)
        install(app)
        exc = RateLimitError("x", extra_data={"value": deep}, seen=deep, again=deep)
        app.backend.store_result(uuid.uuid4().hex, exc, "FAILURE")
        print("stored")
    """, timeout=30)
    assert proc.returncode == 0 and proc.stdout == "stored\n", proc.stderr


# ---- the worker's path ------------------------------------------------------------------------
# A task run by Celery's own tracer, as a worker runs it: its failure goes
# through the pickle check that replaced an exception pickle cannot take by
# one rebuilt from its message alone, then to the backend, which stores it.

LOCK = threading.Lock()


NO_VALUE = lambda: None  # noqa: E731 - pickle cannot find a lambda by its name

class ForUser(PalvinError):
    """A constructor that needs more than the message."""

    error_code = ErrorCode.CONTENT_POLICY_VIOLATION

    def __init__(self, error_msg, user, **context):
        super().__init__(error_msg, **context)
        self.user = user


# (what the task raises, what the caller gets)
UNPICKLABLE = {
    "a lock": (lambda: RateLimitError("慢", extra_data={"lock": LOCK, "kept": 1}, request_id="r1", held=LOCK),
               lambda: RateLimitError("慢", extra_data={"lock": repr(LOCK), "kept": 1}, request_id="r1", held=repr(LOCK))),
    "a lambda": (lambda: RateLimitError("慢", extra_data={"call": NO_VALUE}),
                 lambda: RateLimitError("慢", extra_data={"call": repr(NO_VALUE)})),
    "a list too deep to pickle": (lambda: RateLimitError("慢", extra_data={"deep": chain(100_000)}, retry_after=3),
                                  lambda: RateLimitError("慢", extra_data={"deep": chain(NESTING_LIMIT - 1, bottom=cut(list))},
                                                         retry_after=3)),
    "a constructor that needs more": (lambda: ForUser("拒绝", "u1", extra_data={"n": 1}, request_id="r2"),
                                      lambda: ForUser("拒绝", "u1", extra_data={"n": 1}, request_id="r2")),
    "a constructor that needs more, and a lock": (lambda: ForUser("拒绝", LOCK),
                                                  lambda: ForUser("拒绝", repr(LOCK))),
    "nothing to replace": (lambda: RateLimitError("慢", extra_data={"prompt": "一只猫"}, request_id="r3"),
                           lambda: RateLimitError("慢", extra_data={"prompt": "一只猫"}, request_id="r3")),
}


@pytest.fixture
def worker_app():
    """An app whose tasks run here through Celery's tracer (Task.apply) and
    store their failure as a worker does."""
    app = new_app(task_store_eager_result=True)
    install(app)

    @app.task
    def fail(case):
        raise UNPICKLABLE[case][0]()

    return app, fail


@pytest.mark.parametrize("case", UNPICKLABLE)
def test_a_failure_pickle_cannot_take_reaches_the_caller_whole(worker_app, case):
    app, fail = worker_app
    ran = fail.apply(args=(case,))
    with pytest.raises(PalvinError) as info:
        app.AsyncResult(ran.id).get(timeout=5)
    assert exception_fields(info.value) == exception_fields(UNPICKLABLE[case][1]())
    # What Celery itself saw (its log and events, the task's on_failure): the same.
    assert exception_fields(ran.result) == exception_fields(info.value)


def test_a_task_called_as_a_function_raises_the_original(worker_app):
    _, fail = worker_app
    with pytest.raises(RateLimitError) as info:
        fail("a lock")
    assert info.value.extra_data["lock"] is LOCK


def test_a_palvin_failure_is_logged_as_expected_without_values(worker_app, caplog):
    app, fail = worker_app
    caplog.set_level(logging.DEBUG)
    fail.apply(args=("a lock",))
    [record] = [record for record in caplog.records if record.name == "celery.app.trace"]
    assert record.levelno == logging.INFO and record.exc_info is None
    assert record.getMessage().endswith(
        "raised expected: RateLimitError[1003]('慢', extra_data={'lock': ..., 'kept': ...}, request_id=..., held=...)")
    assert "r1" not in caplog.text and "locked" not in caplog.text


def test_a_task_with_throws_of_its_own_keeps_them(worker_app):
    app, _ = worker_app

    @app.task(throws=(KeyError,))
    def own():
        pass

    assert issubclass(own.throws[0], KeyError) and PalvinError not in own.throws
    assert PalvinError in app.Task.throws


def test_values_are_logged_in_the_worker_when_it_opts_in(caplog):
    app = new_app(task_store_eager_result=True)
    install(app, log_user_data=True)

    @app.task
    def fail():
        raise RateLimitError("慢", extra_data={"prompt": "一只猫"}, request_id="r1")

    caplog.set_level(logging.INFO)
    ran = fail.apply()
    [line] = [record.getMessage() for record in caplog.records if record.name == "palvin.celery"]
    assert line == f"Task {fail.name}[{ran.id}] raised RateLimitError[1003]('慢', extra_data={{'prompt': '一只猫'}}, request_id='r1')"


def test_a_task_over_its_time_limit_fails_as_a_service_timeout(app):
    for limit in (SoftTimeLimitExceeded(), TimeLimitExceeded(30)):
        got = through_backend(app, limit)
        assert type(got) is ServiceTimeoutError and got.error_code is ErrorCode.SERVICE_TIMEOUT
        assert exception_fields(got) == exception_fields(ServiceTimeoutError("服务超时，请稍后重试", extra_data=None))


# ---- other exceptions: as Celery makes them ----------------------------------------------------

OTHERS = {
    "ValueError": lambda: ValueError("bad", 3),
    "KeyError": lambda: KeyError("seed"),
    "OSError": lambda: OSError(2, "No such file"),
    "an unencodable argument": lambda: ValueError({"a", "b"}),
    "a class of the service's own": lambda: OwnError("disk full"),
}


@pytest.mark.parametrize("make", OTHERS.values(), ids=OTHERS.keys())
def test_other_exceptions_are_stored_and_rebuilt_as_celery_does(app, plain, make):
    exc = make()
    assert app.backend.prepare_exception(exc) == plain.backend.prepare_exception(exc)
    got, alone = through_backend(app, exc), through_backend(plain, exc)
    assert (type(got), got.args) == (type(alone), alone.args)


def test_a_serializer_that_pickles_exceptions_gets_them_from_celery(app, plain):
    # What Celery's worker asks for its own failure report; no broker sees it.
    exc = RateLimitError("x", extra_data={"a": 1}, request_id="r1")
    assert app.backend.prepare_exception(exc, "pickle") is exc
    assert plain.backend.prepare_exception(exc, "pickle") is exc


def test_a_caller_without_install_reads_the_stored_form_as_celery_does(app, plain):
    stored = app.backend.prepare_exception(RateLimitError("稍后", extra_data={"a": 1}, request_id="r1"))
    assert stored[EXCEPTION_KEY] == {"code": 1003, "error_msg": "稍后", "extra_data": {"a": 1},
                                     "context": {"request_id": "r1"}}
    alone = plain.backend.exception_to_python(stored)
    assert type(alone) is RateLimitError and alone.args == ("稍后",) and alone.extra_data is None


# ---- a worker without install ----------------------------------------------------------------


def stored_by(worker, exc):
    """The failure `exc`, stored by `worker`'s backend; its task id."""
    task_id = uuid.uuid4().hex
    worker.backend.store_result(task_id, exc, "FAILURE")
    return task_id


STORED_WITHOUT_INSTALL = {
    "a palvin exception": (RateLimitError("稍后", extra_data={"prompt": "一只猫"}, request_id="r1"),
                           "stored a RateLimitError without its extra_data and context"),
    # What Celery stores when its JSON encoder meets a returned ServiceResult.
    "a returned result": (EncodeError(TypeError("Object of type ServiceResult is not JSON serializable")),
                          "stored an EncodeError for the ServiceResult its task returned"),
}


@pytest.mark.parametrize(("exc", "said"), STORED_WITHOUT_INSTALL.values(), ids=STORED_WITHOUT_INSTALL.keys())
def test_a_caller_says_once_that_the_worker_runs_without_install(app, plain, exc, said):
    first, second = stored_by(plain, exc), stored_by(plain, exc)
    with pytest.warns(NotInstalledWarning, match=rf"{said}: call palvin\.celery\.install\(app\) where the worker"):
        got = failure_of(app, first)
    # What Celery alone rebuilds, as before.
    assert type(got) is type(exc) and got.args == plain.backend.exception_to_python(
        plain.backend.prepare_exception(exc)).args
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        failure_of(app, second)


@pytest.mark.parametrize("exc", [EncodeError(TypeError("Object of type set is not JSON serializable")),
                                 ValueError("bad"), OwnError("disk full")], ids=["other EncodeError", "ValueError", "own"])
def test_other_failures_stored_without_install_say_nothing(app, plain, exc):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        failure_of(app, stored_by(plain, exc))


def failure_of(app, task_id):
    with pytest.raises(BaseException) as info:
        app.AsyncResult(task_id).get(timeout=5)
    return info.value


# ---- what cannot be reached in time ----------------------------------------------------------


def test_waiting_past_the_timeout_is_a_service_timeout(app):
    with pytest.raises(ServiceTimeoutError) as info, backend_errors(request_id="r1"):
        app.AsyncResult(uuid.uuid4().hex).get(timeout=0.01)  # never run
    assert isinstance(info.value.__cause__, CeleryTimeoutError) and info.value.request_id == "r1"


def test_palvin_http_reads_celerys_timeout_without_importing_celery(run_python):
    proc = run_python("""
        import sys
        import palvin.http
        with palvin.http.backend_errors():
            pass
        print("celery" in sys.modules)
    """)
    assert proc.returncode == 0 and proc.stdout == "False\n", proc.stderr


def closed_redis_url():
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    return f"redis://127.0.0.1:{port}/0"  # nobody listens there any more


# The settings README's Celery section gives, shortened for a test.
BOUNDED = {"result_backend_transport_options": {"retry_policy": {"max_retries": 1, "interval_max": 0.1}},
           "redis_socket_connect_timeout": 1, "redis_socket_timeout": 1,
           "broker_transport_options": {"socket_connect_timeout": 1, "socket_timeout": 1},
           "task_publish_retry_policy": {"max_retries": 1, "interval_start": 0, "interval_step": 0.1, "interval_max": 0.1}}


def test_an_unreachable_result_store_is_a_service_error():
    app = Celery("palvin-unit", broker="memory://", backend=closed_redis_url(), set_as_current=False)
    app.conf.update(BOUNDED)
    install(app)
    with pytest.raises(ServiceError) as info:
        app.AsyncResult(uuid.uuid4().hex).get(timeout=5)
    assert isinstance(info.value.__cause__, (RuntimeError, redis.ConnectionError))


def test_an_unreachable_broker_is_a_service_error():
    app = Celery("palvin-unit", broker=closed_redis_url(), backend="cache+memory://", set_as_current=False)
    app.conf.update(BOUNDED)
    install(app)

    @app.task
    def anything():
        pass

    with pytest.raises(ServiceError) as info:
        anything.delay()
    assert isinstance(info.value.__cause__, OperationalError)


# ---- hostile payloads ------------------------------------------------------------------------


@pytest.fixture
def trap(tmp_path, monkeypatch):
    """A module on the import path whose import (or a command it is handed)
    leaves a file behind: the proof that a payload made something run."""
    marker = tmp_path / "ran"
    (tmp_path / "palvin_trap_module.py").write_text(
        f"open({str(marker)!r}, 'w').close()\n"
        "class Boom(Exception):\n    pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("palvin_trap_module", None)
    return marker


def fields_of(code=1003, error_msg="稍后", extra_data=None, context=None):
    return {"code": code, "error_msg": error_msg, "extra_data": extra_data, "context": context or {}}


def payload(exc_type="RateLimitError", exc_module="palvin.exceptions", section=None, exc_message=("稍后",)):
    return {"exc_type": exc_type, "exc_module": exc_module, "exc_message": list(exc_message),
            EXCEPTION_KEY: fields_of() if section is None else section}


HOSTILE = {
    "a class palvin does not define": payload("NoSuchError"),
    "a class that is not a PalvinError": payload("ValueError", "builtins"),
    "a class in a module not imported": payload("Boom", "palvin_trap_module"),
    "a function of a loaded module": payload("system", "os", exc_message=("touch {marker}",)),
    "an attribute path": payload("RateLimitError.__init__"),
    "a huge class name": payload("E" * 1_000_000),
    "a huge module name": payload(exc_module="m" * 1_000_000),
    "a list for extra_data": payload(section=fields_of(extra_data=["a"])),
    "a string for extra_data": payload(section=fields_of(extra_data="a")),
    "extra_data with a non-string key": payload(section=fields_of(extra_data={1: "a"})),
    "a bool code": payload(section=fields_of(code=True)),
    "a string code for a numbered class": payload(section=fields_of(code="1003")),
    "a float code": payload(section=fields_of(code=1003.0)),
    "another class's code": payload(section=fields_of(code=1004)),
    "a custom code's string for a numbered class": payload(section=fields_of(code="WATERMARK_REFUSED")),
    "a message that is not a string": payload(section=fields_of(error_msg=["x"])),
    "context that is a list": payload(section=fields_of(context=["x"])),
    "context naming the exception's args": payload(section=fields_of(context={"args": [1]})),
    "context naming the class": payload(section=fields_of(context={"__class__": "x"})),
    "context naming the code": payload(section=fields_of(context={"error_code": 1})),
    "context naming a method": payload(section=fields_of(context={"with_traceback": 1})),
    "context with a non-string key": payload(section=fields_of(context={1: "x"})),
    "a section that is not a dictionary": payload(section="palvin"),
    "a section that is null": {**payload(), EXCEPTION_KEY: None},
    "a section without fields": payload(section={}),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_a_hostile_payload_gets_celerys_stand_in_and_runs_nothing(app, trap, name):
    stored = {key: [part.format(marker=trap) for part in value] if key == "exc_message" else value
              for key, value in HOSTILE[name].items()}
    # Celery imports parts of itself lazily, on an app's first use of its
    # backend: that happens here, so that only the payload's doing is seen below.
    backend = app.backend
    backend.exception_to_python(backend.prepare_exception(RateLimitError("热身")))
    before = set(sys.modules)
    got = backend.exception_to_python(stored)
    assert set(sys.modules) == before
    assert not trap.exists()
    # What Celery makes of a class it cannot find: a subclass of Exception of
    # that name, holding the payload's arguments.
    assert not isinstance(got, PalvinError)
    assert type(got).__bases__ == (Exception,) and type(got).__name__ == stored["exc_type"]
    assert got.args == tuple(stored["exc_message"])


def test_a_hostile_payload_read_from_the_store_runs_nothing(app, trap):
    task_id = uuid.uuid4().hex
    text = kombu_json.dumps({"status": "FAILURE", "result": payload("Boom", "palvin_trap_module"),
                             "traceback": None, "children": [], "date_done": None, "task_id": task_id})
    app.backend.set(app.backend.get_key_for_task(task_id), text)
    with pytest.raises(Exception) as info:
        app.AsyncResult(task_id).get(timeout=5)
    assert type(info.value).__name__ == "Boom" and not isinstance(info.value, PalvinError)
    assert "palvin_trap_module" not in sys.modules and not trap.exists()


def test_the_latest_class_of_a_name_is_the_one_rebuilt(app):
    def define():
        class Again(PalvinError):
            error_code = ErrorCode.SERVICE_BUSY
        return Again

    first, second = define(), define()
    assert first.__qualname__ == second.__qualname__
    assert type(through_backend(app, first("x"))) is second


# ---- results -----------------------------------------------------------------------------------


def through_json(value):
    return kombu_json.loads(kombu_json.dumps(value))


RESULTS = {
    "success with payload": ServiceResult.success(
        data={"url": "u", "sizes": [512, 768], "when": datetime.datetime(2026, 1, 2)}, msg="生成完成"),
    "success without payload": ServiceResult.success(),
    "from a palvin exception": ServiceResult.from_exception(
        raised(ErrorCode.RATE_LIMIT, extra_data={"prompt": "a cat"}, request_id="r1")),
    "custom code with its fields": ServiceResult.from_exception(WatermarkError("已拒绝", extra_data={"n": 1})),
    "custom code without message": ServiceResult.fail(CustomErrorCode("NO_MESSAGE")),
    "retryable custom code": ServiceResult.fail(CustomErrorCode("GPU_BUSY", "GPU 忙", http_status=503, retryable=True)),
    "a code no member has, read from a back end": result_from_body(
        {"is_success": False, "code": 7777, "msg": "新的错误", "data": None}),
    "a class of the service's own": TaggedResult.fail(ErrorCode.SERVICE_BUSY, "排队中"),
    "built directly": ServiceResult(True, ErrorCode.SUCCESS, None, [1, "x", None]),
}


@pytest.mark.parametrize("result", RESULTS.values(), ids=RESULTS.keys())
def test_a_result_comes_back_as_a_result(app, result):
    got = through_json(result)
    assert type(got) is type(result) and type(got.code) is type(result.code)
    assert (got.is_success, got.code, got.msg, got.data, got.to_dict()) == \
        (result.is_success, result.code, result.msg, result.data, result.to_dict())
    if isinstance(result.code, CustomErrorCode):
        assert (got.code.msg, got.code.http_status, got.code.msg_en, got.code.retryable) == \
            (result.code.msg, result.code.http_status, result.code.msg_en, result.code.retryable)
    if result.exception is None:
        assert got.exception is None
    else:
        assert exception_fields(got.exception) == exception_fields(result.exception)


def test_a_result_keeps_only_a_palvin_exception(app):
    got = through_json(ServiceResult.from_exception(RuntimeError("db at 10.0.0.5 refused")))
    assert got.exception is None and got.msg == "db at 10.0.0.5 refused" and got.code is ErrorCode.UNKNOWN_ERROR


def test_results_inside_other_values_and_from_the_store(app):
    results = {"first": ServiceResult.success(data=1), "all": [ServiceResult.fail(ErrorCode.SERVICE_BUSY)]}
    got = through_json(results)
    assert got["first"].data == 1 and got["all"][0].code is ErrorCode.SERVICE_BUSY
    task_id = uuid.uuid4().hex
    app.backend.store_result(task_id, ServiceResult.success(data={"url": "u"}), "SUCCESS")
    assert app.AsyncResult(task_id).get(timeout=5).to_dict()["data"] == {"url": "u"}


def envelope(**changes):
    value = {"type": "ServiceResult", "module": "palvin.result", "is_success": False, "code": 1003,
             "custom_code": None, "msg": "慢", "data": None, "exception": None}
    value.update(changes)
    return kombu_json.dumps({"__type__": RESULT_TYPE, "__value__": value})


BAD_ENVELOPES = {
    "a list": kombu_json.dumps({"__type__": RESULT_TYPE, "__value__": [1]}),
    "a bool success flag given as a string": envelope(is_success="yes"),
    "a bool code": envelope(code=True),
    "a float code": envelope(code=1003.0),
    "a custom code without its fields": envelope(code="X"),
    "an empty custom code": envelope(code="", custom_code={"msg": None}),
    "a custom code with a bad status": envelope(code="X", custom_code={"http_status": "x"}),
    "a custom code with a success status": envelope(code="X", custom_code={"http_status": 200}),
    "a message that is not a string": envelope(msg=5),
}


@pytest.mark.parametrize("text", BAD_ENVELOPES.values(), ids=BAD_ENVELOPES.keys())
def test_an_envelope_that_is_not_a_result_fails_to_decode(app, text):
    with pytest.raises(ValueError):
        kombu_json.loads(text)
    with pytest.raises(DecodeError):
        app.backend.decode(text)


def test_an_envelope_naming_unknown_classes_imports_nothing(app, trap):
    stored_exception = payload("Boom", "palvin_trap_module")
    got = kombu_json.loads(envelope(type="Boom", module="palvin_trap_module", exception=stored_exception))
    assert type(got) is ServiceResult and got.code is ErrorCode.RATE_LIMIT and got.exception is None
    assert "palvin_trap_module" not in sys.modules and not trap.exists()


# ---- the app's settings and backend ------------------------------------------------------------


SERIALIZATION = ("task_serializer", "result_serializer", "event_serializer", "accept_content",
                 "result_accept_content")


def test_install_leaves_the_app_on_json():
    app = new_app()
    before = {name: app.conf[name] for name in SERIALIZATION}
    install(app)
    assert {name: app.conf[name] for name in SERIALIZATION} == before == {
        "task_serializer": "json", "result_serializer": "json", "event_serializer": "json",
        "accept_content": ("json",), "result_accept_content": None}
    assert app.backend.serializer == "json" and app.backend.accept == {"application/json"}


def test_install_is_done_once():
    app = new_app()
    install(app)
    backend_class, task_class = type(app.backend), app.Task
    install(app)
    assert type(app.backend) is backend_class and backend_class.__name__ == "PalvinCacheBackend"
    assert app.Task is task_class


@pytest.mark.parametrize("use", [lambda app: app.backend, lambda app: app.finalize()], ids=["backend", "tasks"])
def test_install_refuses_an_app_that_made_its_backend_or_tasks(use):
    used = new_app()
    use(used)
    with pytest.raises(RuntimeError, match="before the app makes its tasks or first uses its result backend"):
        install(used)


def test_a_pickled_async_result_keeps_palvins_backend(app):
    # Pickle stays inside the process here; an AsyncResult carries its backend.
    copy = pickle.loads(pickle.dumps(app.AsyncResult("some-id")))
    assert type(copy.backend) is type(app.backend)


def test_a_task_is_served_with_the_id_its_message_carried():
    from celery import Celery

    import palvin
    from palvin._context import serving
    from palvin.celery import LANGUAGE_HEADER, REQUEST_ID_HEADER, install
    from palvin.handler import raise_for_error
    from palvin.http import outgoing_headers

    app = Celery("served", set_as_current=False)
    install(app)

    @app.task
    def seen():
        return palvin.request_id(), outgoing_headers()

    @app.task
    def fails():
        raise_for_error(ErrorCode.RATE_LIMIT)

    assert seen.apply(headers={REQUEST_ID_HEADER: "req-1", LANGUAGE_HEADER: "en"}).get() == (
        "req-1", {"X-Request-ID": "req-1", "Accept-Language": "en"})
    # What a message carries is checked as a client's header is: a line feed is no id.
    assert seen.apply(headers={REQUEST_ID_HEADER: "forged\nline", LANGUAGE_HEADER: "en\n"}).get() == (None, {})
    assert palvin.request_id() is None  # served for the run only
    with pytest.raises(RateLimitError) as info:
        fails.apply(headers={REQUEST_ID_HEADER: "req-2"}, throw=True)
    assert info.value.request_id == "req-2"
    with pytest.raises(RateLimitError) as info:
        fails.apply(throw=True)
    assert not hasattr(info.value, "request_id")
    # The caller's side: what apply_async puts in the message, inside a request only.
    from celery.signals import before_task_publish

    app.conf.broker_url = "memory://"
    published = []

    def keep(headers=None, **_):
        published.append(dict(headers))

    before_task_publish.connect(keep, weak=False)
    try:
        with serving("req-3", "zh-CN"):
            seen.apply_async(headers={"own": "kept"})
        seen.apply_async()
    finally:
        before_task_publish.disconnect(keep)
    assert (published[0][REQUEST_ID_HEADER], published[0][LANGUAGE_HEADER], published[0]["own"]) == (
        "req-3", "zh-CN", "kept")
    assert REQUEST_ID_HEADER not in published[1] and LANGUAGE_HEADER not in published[1]
