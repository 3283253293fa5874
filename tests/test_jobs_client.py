"""wait_for_job and await_job against a real server on 127.0.0.1 (uvicorn,
started and stopped here) that answers each poll from a script."""

import asyncio
import importlib.util
import time
from pathlib import Path

import httpx
import pytest
from starlette.applications import Starlette
from starlette.responses import JSONResponse
from starlette.routing import Route

from palvin.codes import ErrorCode
from palvin.exceptions import (
    PalvinError,
    PromptBanError,
    RateLimitError,
    ServiceBusyError,
    ServiceError,
    ServiceTimeoutError,
)
from palvin.handler import register_error_code
from palvin.http import (
    NOT_FOUND,
    NotFoundError,
    UnknownErrorCode,
    UnreadableBodyError,
    await_job,
    framework_result,
    raise_for_response,
    reply_for,
    status_for,
    wait_for_job,
)
from palvin.jobs import JOB_CANCELLED, Job, JobCancelledError, JobState
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult
from testsupport import exception_fields

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "http_service.py"

WATERMARK = CustomErrorCode("JOBS_WATERMARK", "暂不支持带水印的参考图", http_status=422, msg_en="Watermarked")


class WatermarkError(PalvinError):
    error_code = WATERMARK


def queued(name, **fields):
    return Job(id=name, state=JobState.QUEUED, **fields)


def running(name):
    return Job(id=name, state=JobState.RUNNING)


def failed(name, result):
    return Job(id=name, state=JobState.FAILED, result=result)


def answer(job, headers=None):
    return 200 if job.done else 202, {**(headers or {})}, job.to_dict(language="en")


# A failure's result, as the worker made it.
FAILURES = {
    "limited": ServiceResult.from_exception(RateLimitError(extra_data={"retry_after": 120, "prompt": "a cat"})),
    "banned": ServiceResult.from_exception(PromptBanError("提示词不能含有人名")),
    "our quota": ServiceResult.fail(ErrorCode.QUOTA_EXCEEDED),  # judged as the service's own key by default
    "custom": ServiceResult.fail(WATERMARK),
    "newer": ServiceResult(False, UnknownErrorCode(7777), "排队中"),
    "foreign": ServiceResult.from_exception(RuntimeError("db at 10.0.0.5")),
}

# scenario: the answers to its polls, in turn (the last one repeats)
SCRIPTS = {
    "succeeds": [answer(queued("succeeds"), {"Retry-After": "1"}), answer(running("succeeds")),
                 answer(Job(id="succeeds", state=JobState.SUCCEEDED, result=ServiceResult.success({"url": "u"})))],
    **{f"fails-{name}": [answer(running(f"fails-{name}")), answer(failed(f"fails-{name}", result))]
       for name, result in FAILURES.items()},
    "cancelled": [answer(queued("cancelled")),
                  answer(Job(id="cancelled", state=JobState.CANCELLED, result=ServiceResult.fail(JOB_CANCELLED)))],
    "slow": [answer(running("slow"), {"Retry-After": "30"})],
    "unknown": [(404, {}, reply_for(framework_result(404)).body)],
    "not a job": [(200, {}, {"hello": "world"})],
    "busy": [(503, {"Retry-After": "7"}, reply_for(ServiceResult.fail(ErrorCode.SERVICE_BUSY)).body)],
}

polls: dict[str, list[float]] = {}


async def poll(request):
    scenario, run = request.path_params["scenario"], request.path_params["run"]
    seen = polls.setdefault(run, [])
    seen.append(time.monotonic())
    script = SCRIPTS[scenario]
    status, headers, body = script[min(len(seen), len(script)) - 1]
    return JSONResponse(body, status, headers)


app = Starlette(routes=[Route("/jobs/{scenario}/{run}", poll)])


@pytest.fixture(scope="module")
def server():
    spec = importlib.util.spec_from_file_location("http_service_for_jobs", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    with module.serve(app) as url:
        yield url


@pytest.fixture(params=["sync", "async"])
def wait(request, server):
    """wait_for_job with an httpx.Client, or await_job with an AsyncClient:
    wait(scenario, **keywords) polls that scenario afresh."""
    runs = iter(range(1_000_000))

    def with_client(scenario, **keywords):
        url = f"/jobs/{scenario}/{request.node.name}-{next(runs)}"
        if request.param == "sync":
            with httpx.Client(base_url=server, timeout=10) as client:
                return wait_for_job(client, url, **keywords)

        async def main():
            async with httpx.AsyncClient(base_url=server, timeout=10) as client:
                return await await_job(client, url, **keywords)

        return asyncio.run(main())

    with_client.polls = lambda: polls[f"{request.node.name}-0"]
    return with_client


def failure_of(call, *args, **keywords):
    with pytest.raises(PalvinError) as info:
        call(*args, **keywords)
    return info.value


def test_a_succeeded_job_s_result_after_honouring_retry_after_up_to_the_cap(wait):
    result = wait("succeeds", timeout=10, max_interval=0.3)
    assert result.is_success and result.data == {"url": "u"}
    first, second, third = wait.polls()
    # Retry-After: 1 was capped at 0.3 s; then, without one, 0.3 s again (the cap under the first interval).
    assert second - first >= 0.3 and third - second >= 0.3


@pytest.mark.parametrize("name", list(FAILURES))
def test_a_failed_job_raises_what_raise_for_response_raises_for_its_failure(wait, name, keep_table):
    import palvin.handler as handler

    keep_table(handler, "_ERROR_CODE_MAP")
    register_error_code(WATERMARK, WatermarkError)
    result = FAILURES[name]
    got = failure_of(wait, f"fails-{name}", timeout=10, max_interval=0.05, request_id="r1")
    # The failure answered by itself: its code's status, its Retry-After, its body.
    job = failed("x", result)
    headers = {} if job.to_dict()["retry_after"] is None else {"Retry-After": str(job.to_dict()["retry_after"])}
    direct = httpx.Response(status_for(result.code), json=job.to_dict(language="en")["result"], headers=headers)
    want = failure_of(raise_for_response, direct, request_id="r1", job_id=f"fails-{name}")
    assert exception_fields(got) == exception_fields(want)


def test_what_a_failed_job_raises(wait, keep_table):
    limited = failure_of(wait, "fails-limited", timeout=10, max_interval=0.05)
    assert type(limited) is RateLimitError and limited.job_id == "fails-limited"
    assert limited.extra_data == {"status": 429, "retry_after": 120}  # the prompt stayed in the worker
    banned = failure_of(wait, "fails-banned", timeout=10, max_interval=0.05)
    assert type(banned) is PromptBanError and banned.error_msg == "提示词不能含有人名"
    assert type(failure_of(wait, "fails-our quota", timeout=10, max_interval=0.05)) is ServiceError
    foreign = failure_of(wait, "fails-foreign", timeout=10, max_interval=0.05)
    assert (foreign.error_code, foreign.error_msg) == (ErrorCode.UNKNOWN_ERROR, "未知错误")  # the text held back


def test_a_cancelled_job_raises_its_own_exception(wait):
    got = failure_of(wait, "cancelled", timeout=10, max_interval=0.05, request_id="r2")
    assert type(got) is JobCancelledError and got.error_code is JOB_CANCELLED
    assert (got.error_msg, got.extra_data, vars(got)) == ("任务已取消", {"status": 409},
                                                         {"request_id": "r2", "job_id": "cancelled"})


def test_a_job_not_done_in_time_raises_service_timeout(wait):
    started = time.monotonic()
    got = failure_of(wait, "slow", timeout=0.5, max_interval=0.2, extra_data={"prompt": "p"})
    assert type(got) is ServiceTimeoutError and got.job_id == "slow" and got.extra_data == {"prompt": "p"}
    assert time.monotonic() - started < 10  # not the 30 s the service asked for
    assert len(wait.polls()) >= 3


@pytest.mark.parametrize("scenario, cls, code, data", [
    ("unknown", NotFoundError, NOT_FOUND, {"status": 404}),
    ("busy", ServiceBusyError, ErrorCode.SERVICE_BUSY, {"status": 503, "retry_after": 7}),
    ("not a job", ServiceError, ErrorCode.SERVICE_ERROR, {}),
])
def test_a_poll_s_own_failure(wait, scenario, cls, code, data):
    got = failure_of(wait, scenario, timeout=10, request_id="r3")
    assert (type(got), got.error_code, got.extra_data, got.request_id) == (cls, code, data, "r3")
    if scenario == "not a job":
        assert isinstance(got.__cause__, UnreadableBodyError)
    if scenario == "unknown":
        assert got.error_msg == "请求的资源不存在" and ServiceResult.from_exception(got).code is NOT_FOUND


def test_a_server_gone_is_a_transport_error(server):
    spec = importlib.util.spec_from_file_location("http_service_for_jobs_gone", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    with module.serve(app) as url:
        pass  # started and stopped: nothing listens there now
    with httpx.Client(base_url=url, timeout=5) as client:
        got = failure_of(wait_for_job, client, "/jobs/slow/gone", timeout=5)
    assert type(got) is ServiceError and isinstance(got.__cause__, httpx.ConnectError)


@pytest.mark.parametrize("keywords", [{"timeout": -1}, {"timeout": float("nan")}, {"timeout": 5, "max_interval": 0},
                                      {"timeout": True}])
def test_the_times_are_checked(server, keywords):
    with httpx.Client(base_url=server) as client, pytest.raises(ValueError):
        wait_for_job(client, "/jobs/slow/checked", **keywords)
    assert "checked" not in polls  # refused before the first poll
