"""palvin.jobs: a job's states, its validation and its body, and
palvin.http.job_from_body reading that body back."""

import math

import pytest

from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, RateLimitError
from palvin.handler import register_error_code
from palvin.http import (
    RETRY_AFTER_LIMIT,
    UnknownErrorCode,
    UnreadableBodyError,
    fail_with_retry_after,
    job_from_body,
    reply_for,
    status_for,
)
from palvin.jobs import JOB_CANCELLED, JOB_KEYS, Job, JobCancelledError, JobState
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

FOREIGN = ServiceResult.from_exception(RuntimeError("db password=hunter2 at 10.0.0.5"))
LIMITED = ServiceResult.from_exception(RateLimitError(extra_data={"retry_after": 119.2, "prompt": "a cat"}, user="u1"))


def test_states_and_which_are_done():
    assert [state.value for state in JobState] == ["queued", "running", "succeeded", "failed", "cancelled"]
    assert [state.done for state in JobState] == [False, False, True, True, True]
    assert JobState("failed") is JobState.FAILED and JobState.FAILED == "failed"


def test_the_cancelled_code_and_its_exception():
    assert status_for(JOB_CANCELLED) == 409
    assert (JOB_CANCELLED.msg, JOB_CANCELLED.msg_en, JOB_CANCELLED.retryable) == ("任务已取消", "The job was cancelled", False)
    exc = JobCancelledError("取消了", {"status": 409}, job_id="j1")
    result = ServiceResult.from_exception(exc)
    assert result.code is JOB_CANCELLED and result.msg == "取消了" and exc.job_id == "j1"
    assert reply_for(result).status == 409


@pytest.mark.parametrize("fields, error", [
    ({"id": "", "state": JobState.QUEUED}, ValueError),
    ({"id": 7, "state": JobState.QUEUED}, TypeError),
    ({"id": "j", "state": "done"}, ValueError),
    ({"id": "j", "state": 2}, TypeError),
    ({"id": "j", "state": JobState.QUEUED, "result": ServiceResult.success(1)}, ValueError),
    ({"id": "j", "state": JobState.RUNNING, "result": LIMITED}, ValueError),
    ({"id": "j", "state": JobState.FAILED}, ValueError),
    ({"id": "j", "state": JobState.SUCCEEDED, "result": {"is_success": True}}, ValueError),
    ({"id": "j", "state": JobState.SUCCEEDED, "result": LIMITED}, ValueError),
    ({"id": "j", "state": JobState.FAILED, "result": ServiceResult.success(1)}, ValueError),
    ({"id": "j", "state": JobState.CANCELLED, "result": ServiceResult.success(1)}, ValueError),
    ({"id": "j", "state": JobState.QUEUED, "poll_after": -1}, ValueError),
    ({"id": "j", "state": JobState.QUEUED, "poll_after": math.nan}, ValueError),
    ({"id": "j", "state": JobState.QUEUED, "poll_after": RETRY_AFTER_LIMIT + 1}, ValueError),
    ({"id": "j", "state": JobState.QUEUED, "poll_after": True}, TypeError),
    ({"id": "j", "state": JobState.QUEUED, "poll_after": "2"}, TypeError),
    ({"id": "j", "state": JobState.FAILED, "result": LIMITED, "poll_after": 2}, ValueError),
], ids=lambda value: "" if isinstance(value, dict) else value.__name__)
def test_a_job_is_checked_as_it_is_made(fields, error):
    with pytest.raises(error):
        Job(**fields)


def test_a_job_takes_a_state_by_its_value_and_is_frozen():
    job = Job(id="j", state="running", poll_after=2)
    assert job.state is JobState.RUNNING and job.poll_after == 2.0 and not job.done
    with pytest.raises(AttributeError):
        job.state = JobState.FAILED  # type: ignore[misc]
    with pytest.raises(TypeError):
        Job("j", JobState.QUEUED)  # keywords only  # type: ignore[misc]


# (job, language, expose_internal_errors, the body)
BODIES = [
    (Job(id="j1", state=JobState.QUEUED, poll_after=2), "zh", False,
     {"id": "j1", "state": "queued", "done": False, "result": None, "retryable": None, "retry_after": None}),
    (Job(id="j2", state=JobState.RUNNING), "en", False,
     {"id": "j2", "state": "running", "done": False, "result": None, "retryable": None, "retry_after": None}),
    (Job(id="j3", state=JobState.SUCCEEDED, result=ServiceResult.success({"url": "u"})), "en", False,
     {"id": "j3", "state": "succeeded", "done": True, "retryable": None, "retry_after": None,
      "result": {"is_success": True, "code": 0, "msg": "Success", "data": {"url": "u"}}}),
    # The failure's own delay, rounded up as its Retry-After would be; its extra_data stays behind.
    (Job(id="j4", state=JobState.FAILED, result=LIMITED), "en", False,
     {"id": "j4", "state": "failed", "done": True, "retryable": True, "retry_after": 120,
      "result": {"is_success": False, "code": 1003, "msg": "Too many requests, please try again later",
                 "data": None}}),
    (Job(id="j5", state=JobState.FAILED, result=FOREIGN), "zh", False,
     {"id": "j5", "state": "failed", "done": True, "retryable": False, "retry_after": None,
      "result": {"is_success": False, "code": 1000, "msg": "未知错误", "data": None}}),
    (Job(id="j6", state=JobState.FAILED, result=FOREIGN), "zh", True,
     {"id": "j6", "state": "failed", "done": True, "retryable": False, "retry_after": None,
      "result": {"is_success": False, "code": 1000, "msg": "RuntimeError: db password=hunter2 at 10.0.0.5",
                 "data": None}}),
    (Job(id="j7", state=JobState.CANCELLED, result=ServiceResult.fail(JOB_CANCELLED)), "en", False,
     {"id": "j7", "state": "cancelled", "done": True, "retryable": None, "retry_after": None,
      "result": {"is_success": False, "code": "JOB_CANCELLED", "msg": "The job was cancelled", "data": None}}),
    # A failure returned with its delay, without raising.
    (Job(id="j8", state=JobState.FAILED, result=fail_with_retry_after(ErrorCode.SERVICE_BUSY, 30)), "zh", False,
     {"id": "j8", "state": "failed", "done": True, "retryable": True, "retry_after": 30,
      "result": {"is_success": False, "code": 1006, "msg": "服务繁忙，请稍后再试！", "data": None}}),
]


@pytest.mark.parametrize("job, language, expose, body", BODIES, ids=[job.id for job, *_ in BODIES])
def test_the_body_of_a_job(job, language, expose, body):
    made = job.to_dict(language=language, expose_internal_errors=expose)
    assert made == body and tuple(made) == JOB_KEYS
    if job.result is not None:  # the result's part is reply_for's body, exactly
        assert made["result"] == reply_for(job.result, language=language, expose_internal_errors=expose).body


@pytest.mark.parametrize("code, retryable", [
    (ErrorCode.RATE_LIMIT, True),
    (ErrorCode.IMAGE_GENERATE_FAIL, True),
    (ErrorCode.SERVICE_TIMEOUT, False),  # the back end may have generated, and billed, meanwhile
    (ErrorCode.PROMPT_BANNED, False),
    (UnknownErrorCode(7777), False),
])
def test_retryable_is_palvin_retry_s_answer_for_the_code(code, retryable):
    # A failure made without an exception: the code alone decides.
    job = Job(id="j", state=JobState.FAILED, result=ServiceResult(False, code, None))
    assert job.to_dict()["retryable"] is retryable


def test_a_custom_code_is_retryable_once_registered(keep_table):
    import palvin.handler as handler

    keep_table(handler, "_ERROR_CODE_MAP")
    queue_full = CustomErrorCode("QUEUE_FULL", "队列已满", http_status=503, retryable=True)
    job = Job(id="j", state=JobState.FAILED, result=ServiceResult.fail(queue_full))
    assert job.to_dict()["retryable"] is False  # raise_for_error makes a plain PalvinError of it

    class QueueFullError(PalvinError):
        error_code = queue_full

    register_error_code(queue_full, QueueFullError)
    assert job.to_dict()["retryable"] is True


@pytest.mark.parametrize("job, language, expose, body", BODIES, ids=[job.id for job, *_ in BODIES])
def test_a_body_reads_back_as_the_same_job(job, language, expose, body):
    read = job_from_body(body)
    assert (read.id, read.state, read.done, read.poll_after) == (job.id, job.state, job.done, None)
    # Written again, it says what the original says; a failure's default
    # message in either language (result_from_body keeps a success's as sent).
    for other in ("zh", "en") if job.state is not JobState.SUCCEEDED else (language,):
        again = read.to_dict(language=other)
        original = job.to_dict(language=other, expose_internal_errors=expose)
        if job.id == "j6":  # the exposed text is now just a message
            original["result"]["msg"] = body["result"]["msg"]
        assert again == original


def test_a_newer_service_s_code_and_keys_pass_through():
    body = {"id": "j", "state": "failed", "done": True, "retryable": True, "retry_after": 5, "links": {},
            "result": {"is_success": False, "code": 7777, "msg": "排队中", "data": {"queue": 3}}}
    read = job_from_body(body)
    assert type(read.result.code) is UnknownErrorCode
    assert read.to_dict() == {**{key: body[key] for key in JOB_KEYS}, "retryable": False}


GOOD = {"id": "j", "state": "failed", "done": True, "retryable": False, "retry_after": None,
        "result": {"is_success": False, "code": 3001, "msg": "提示词包含违禁内容", "data": None}}


class Exploding(dict):
    def __getitem__(self, key):
        raise RuntimeError("no")


@pytest.mark.parametrize("body", [
    None, [], "job", 3,
    {key: GOOD[key] for key in GOOD if key != "retry_after"},
    {**GOOD, "id": ""},
    {**GOOD, "id": 12},
    {**GOOD, "state": "done"},
    {**GOOD, "state": ["failed"]},
    {**GOOD, "done": False},
    {**GOOD, "done": 1},
    {**GOOD, "state": "queued", "done": False},  # a result before it is done
    {**GOOD, "result": None},
    {**GOOD, "result": "failed"},
    {**GOOD, "state": "succeeded"},  # a failure as a success's result
    {**GOOD, "result": {"type": "about:blank", "status": 400, "code": 3001}},  # a problem is no job's result
    {**GOOD, "result": {"is_success": False, "code": True, "msg": None, "data": None}},
    {**GOOD, "result": {"is_success": False, "code": 3001}},
    {**GOOD, "retryable": "yes"},
    {**GOOD, "retry_after": -1},
    {**GOOD, "retry_after": True},
    {**GOOD, "retry_after": "5"},
    {**GOOD, "retry_after": math.inf},
    Exploding(GOOD),
], ids=repr)
def test_anything_else_is_unreadable(body):
    with pytest.raises(UnreadableBodyError):
        job_from_body(body)


def test_an_unreadable_body_s_message_is_bounded():
    huge = "x" * 1_000_000
    for body in ({**GOOD, "state": huge}, {**GOOD, "result": {**GOOD["result"], "code": [huge]}}):
        with pytest.raises(UnreadableBodyError) as info:
            job_from_body(body)
        assert len(str(info.value)) < 200
