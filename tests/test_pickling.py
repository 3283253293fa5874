"""Results, exceptions and custom codes survive pickle and copy, also on the
way to a worker process and back."""

import copy
import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

import pytest
from hypothesis import given
from hypothesis import strategies as st

import palvin.exceptions as exceptions
from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError, RateLimitError
from palvin.handler import _ERROR_CODE_MAP, raise_for_error
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

EXCEPTION_CLASSES = [value for value in map(exceptions.__dict__.get, exceptions.__all__) if isinstance(value, type)]
WATERMARK = CustomErrorCode("WATERMARK_REFUSED", "暂不支持带水印的参考图")


class WatermarkError(PalvinError):
    error_code = WATERMARK


class TaggedResult(ServiceResult):
    """A subclass, which the factories build and pickle must find again."""


class ForUser(PalvinError):
    """A constructor that takes more than the message: calling it with the
    message alone, as pickle rebuilds a plain exception, fails."""

    def __init__(self, error_msg, user, **context):
        super().__init__(error_msg, **context)
        self.user = user


class Prefixed(RateLimitError):
    """A constructor that changes the message: calling it again would add
    the prefix twice."""

    def __init__(self, error_msg=None, **context):
        super().__init__(f"前缀: {error_msg}", **context)


def state(obj):
    """Everything observable about a palvin object, as plain comparable data;
    two objects with equal states are interchangeable for their users."""
    if isinstance(obj, ServiceResult):
        return (type(obj), obj.to_dict()["code"], obj.is_success, obj.code, obj.msg, state(obj.data),
                state(obj.exception), repr(obj))
    if isinstance(obj, BaseException):
        return (type(obj), obj.args, str(obj), repr(obj), {k: state(v) for k, v in vars(obj).items()})
    if isinstance(obj, CustomErrorCode):
        return (type(obj), obj.code, obj.msg, obj.http_status, obj.msg_en, obj.retryable, repr(obj))
    if isinstance(obj, dict):
        return {k: state(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return type(obj)(state(v) for v in obj)
    return obj


def raised(code, **kwargs):
    """The exception raise_for_error raises, caught with its traceback."""
    try:
        raise_for_error(code, **kwargs)
    except PalvinError as exc:
        return exc
    raise AssertionError("raise_for_error returned")


def exception_with_note():
    exc = RateLimitError("请求频率超限，请稍后重试", extra_data={"retry_after": 3}, request_id="r7")
    exc.add_note("retried twice")
    return exc


def results():
    payload = {"images": [{"url": "u1", "size": (512, 512)}], "seed": 42, "tags": {"cat", "moon"}}
    return {
        "success with payload": ServiceResult.success(data=payload),
        "success with message": ServiceResult.success(data=[1, 2.5, None, "x"], msg="生成完成"),
        "fail with builtin exception": ServiceResult.fail(ErrorCode.SERVICE_TIMEOUT, exception=RuntimeError("no answer in 30 s")),
        "fail with custom code": ServiceResult.fail(WATERMARK, exception=WatermarkError("已拒绝", extra_data={"n": 1})),
        "from raised palvin error": ServiceResult.from_exception(
            raised(ErrorCode.RATE_LIMIT, extra_data={"prompt": "a cat"}, request_id="r1", attempt=2)),
        "from any exception": ServiceResult.from_exception(ValueError("back end sent garbage")),
        "custom code without message": ServiceResult.fail(CustomErrorCode("NO_MESSAGE")),
        "subclass": TaggedResult.from_exception(exception_with_note()),
        "built directly": ServiceResult(1, ErrorCode.INVALID_PARAMS, data=b"\x00\xff", exception=KeyError("k")),
    }


def exception_instances():
    made = {
        cls.__name__: cls(f"{cls.__name__} 的消息", extra_data={"prompt": "a cat", "retry": [1, 2]},
                          request_id="r1", attempt=3)
        for cls in EXCEPTION_CLASSES
    }
    made["without message or context"] = PalvinError()
    made["raised, with traceback"] = raised(ErrorCode.CONTENT_POLICY_VIOLATION, extra_data=None, user="u1")
    made["with a note"] = exception_with_note()
    made["custom class"] = WatermarkError(None, extra_data={"where": "upload"}, request_id="r9")
    made["a constructor that needs more"] = ForUser("拒绝", "u1", extra_data={"n": 1}, request_id="r2")
    made["a constructor that changes the message"] = Prefixed("慢", extra_data={"n": 2})
    return made


def codes():
    return {
        "custom code": WATERMARK,
        "custom code without message": CustomErrorCode("NO_MESSAGE"),
        "custom code with HTTP fields": CustomErrorCode("TOO_LARGE", "太大", http_status=413, msg_en="Too large"),
        "retryable custom code": CustomErrorCode("QUEUE_FULL", "队列已满", retryable=True),
        "builtin member": ErrorCode.NO_IMAGE_RESULT,
    }


OBJECTS = {**results(), **exception_instances(), **codes()}


def through_pickle(protocol):
    return lambda obj: pickle.loads(pickle.dumps(obj, protocol=protocol))


COPIERS = {
    "pickle protocol 0": through_pickle(0),
    "pickle protocol 2": through_pickle(2),
    f"pickle protocol {pickle.HIGHEST_PROTOCOL}": through_pickle(pickle.HIGHEST_PROTOCOL),
    "deepcopy": copy.deepcopy,
    "copy": copy.copy,
}


def test_every_exception_class_is_covered():
    import palvin.handler as handler

    raised_by_handler = {v for v in vars(handler).values() if isinstance(v, type) and issubclass(v, PalvinError)}
    assert set(EXCEPTION_CLASSES) == raised_by_handler
    assert {type(obj) for obj in exception_instances().values()} >= raised_by_handler


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize("name", OBJECTS)
def test_round_trip_keeps_everything_observable(name, copier):
    original = OBJECTS[name]
    before = state(original)
    clone = copier(original)
    assert state(clone) == before
    assert state(original) == before


@pytest.mark.parametrize("name", results())
def test_round_trip_of_a_result_keeps_codes_and_rebuilds_payloads(name):
    original = results()[name]
    clone = pickle.loads(pickle.dumps(original))
    deep = copy.deepcopy(original)
    for other in (clone, deep):
        assert other is not original
        # Enumeration members are singletons; a custom code is an equal value.
        if isinstance(original.code, ErrorCode):
            assert other.code is original.code
        else:
            assert other.code == original.code and hash(other.code) == hash(original.code)
        if original.data is not None and not isinstance(original.data, bytes):
            assert other.data is not original.data
        if original.exception is not None:
            assert other.exception is not original.exception
        # The copy is a working result, not only an equal-looking one.
        assert other.to_dict() == original.to_dict()
        assert bool(other) is bool(original)


def test_a_payload_shared_inside_a_result_stays_shared():
    part = {"url": "u"}
    original = ServiceResult.success(data={"first": part, "second": part})
    for clone in (pickle.loads(pickle.dumps(original)), copy.deepcopy(original)):
        assert clone.data["first"] is clone.data["second"]
        assert clone.data["first"] is not part


@pytest.mark.parametrize("name", exception_instances())
def test_an_unpickled_exception_still_round_trips_through_a_result(name):
    exc = pickle.loads(pickle.dumps(exception_instances()[name]))
    result = ServiceResult.from_exception(exc)
    assert result.exception is exc
    assert result.code == exc.error_code
    assert result.msg == (exc.error_msg or get_error_message(exc.error_code))


def test_a_copied_custom_code_finds_the_registered_class(restore_namespace):
    import palvin.handler as handler

    restore_namespace(handler)
    handler._ERROR_CODE_MAP = dict(_ERROR_CODE_MAP)
    handler.register_error_code(WATERMARK, WatermarkError)
    for clone in (pickle.loads(pickle.dumps(WATERMARK)), copy.deepcopy(WATERMARK)):
        with pytest.raises(WatermarkError) as info:
            raise_for_error(clone)
        assert info.value.error_msg == WATERMARK.msg


@given(
    data=st.recursive(
        st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
        lambda children: st.lists(children) | st.dictionaries(st.text(), children),
        max_leaves=20,
    ),
    msg=st.text(),
    extra=st.dictionaries(st.text(), st.integers() | st.text(), max_size=4),
)
def test_any_payload_and_message_round_trip(data, msg, extra):
    for original in (
        ServiceResult.success(data=data, msg=msg),
        ServiceResult.from_exception(RateLimitError(msg, extra_data=extra, payload=data)),
    ):
        for copier in (through_pickle(pickle.HIGHEST_PROTOCOL), copy.deepcopy):
            assert state(copier(original)) == state(original)


# ---- a worker process ------------------------------------------------------
# The functions a worker runs must be importable by name, so they live at
# module level; "spawn" starts the worker from a fresh interpreter, which
# imports palvin anew instead of inheriting the parent's memory.


def echo(obj):
    """Sends the object back together with its state as the worker sees it."""
    return obj, state(obj)


def serve(prompt):
    """A failure or a success made entirely inside the worker."""
    try:
        if prompt == "too fast":
            raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"prompt": prompt}, request_id="w1")
        if prompt == "watermark":
            raise WatermarkError(None, extra_data={"prompt": prompt})
        return ServiceResult.success(data={"prompt": prompt, "url": f"https://images.example/{prompt}.png"})
    except Exception as exc:
        return ServiceResult.from_exception(exc)


# One worker for the session: started per module, it would start anew each
# time a shuffled order comes back to this module.
@pytest.fixture(scope="session")
def worker():
    with ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


@pytest.mark.parametrize("name", OBJECTS)
def test_round_trip_through_a_worker(worker, name):
    original = OBJECTS[name]
    returned, seen_by_worker = worker.submit(echo, original).result(timeout=120)
    assert seen_by_worker == state(original)
    assert state(returned) == state(original)


@pytest.mark.parametrize("prompt", ["a cat", "too fast", "watermark"])
def test_results_made_in_a_worker_match_results_made_here(worker, prompt):
    there = worker.submit(serve, prompt).result(timeout=120)
    here = serve(prompt)
    assert state(there) == state(here)
    assert type(there.exception) is type(here.exception)


def test_palvin_functions_run_in_a_worker(worker):
    assert list(worker.map(get_error_message, [*ErrorCode, WATERMARK, 9999])) == [
        get_error_message(code) for code in [*ErrorCode, WATERMARK, 9999]]
