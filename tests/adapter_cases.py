"""One table of failures that every web framework adapter answers alike.

The routes are framework-neutral: each behaviour returns a ``ServiceResult``
or raises, or (those in ``POLLS``) returns a ``Job``, and each adapter's app
serves them in its own idiom (a Starlette endpoint answers with
``ResultResponse`` or ``JobResponse``, a FastAPI route or Django view returns
the result or the job). Each app also has the framework's own failures: an
unknown route, a method a route refuses (it serves GET and HEAD), and the
framework's bad request at ``/bad`` (Starlette's and FastAPI's
``HTTPException(400)``, Django's ``BadRequest``).

A case is one request and everything a client and the operator see of its
answer: status, exact body, the headers palvin is in charge of, the line in
``palvin.http``'s log and what the ``on_failure`` hook is given.
"""

from __future__ import annotations

import json
import logging
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field

from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error
from palvin.http import fail_with_retry_after
from palvin.jobs import JOB_CANCELLED, Job, JobState
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

WATERMARK = CustomErrorCode("WATERMARK", "暂不支持带水印的参考图", http_status=409, msg_en="No watermarks")
OWN_FAULT = CustomErrorCode("OWN_FAULT", "内部故障")  # no status of its own: 500


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no str")


def limited():
    raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 30, "prompt": "秘密"}, user="u1")


def queued():
    return fail_with_retry_after(ErrorCode.SERVICE_BUSY, 20)


def explained():
    return ServiceResult.fail(ErrorCode.INVALID_PARAMS, msg="尺寸必须是 64 的倍数")


def broken():
    raise RuntimeError("db password=hunter2 at 10.0.0.5")


def unprintable():
    raise Unprintable()


class WatermarkError(PalvinError):
    error_code = WATERMARK


def watermark():
    raise WatermarkError("暂不支持带水印的参考图", extra_data={"user": "u1"})


def own_fault():
    return ServiceResult.fail(OWN_FAULT)


def swallowed():
    try:
        raise KeyError("internal key")
    except KeyError as exc:
        return ServiceResult.from_exception(exc)


def image():
    return ServiceResult.success(data={"url": "https://images.example/猫.png", "size": [512, 512]})


# Jobs as a service's poll of them finds them. The failed one failed on the
# back end's rate limit, which asked for two minutes.
POLLS: Mapping[str, Callable[[], Job]] = {
    "/jobs/queued": lambda: Job(id="j-queued", state=JobState.QUEUED, poll_after=1.5),
    "/jobs/running": lambda: Job(id="j-running", state=JobState.RUNNING),
    "/jobs/succeeded": lambda: Job(id="j-succeeded", state=JobState.SUCCEEDED, result=image()),
    "/jobs/failed": lambda: Job(id="j-failed", state=JobState.FAILED,
                                result=fail_with_retry_after(ErrorCode.RATE_LIMIT, 120)),
    "/jobs/cancelled": lambda: Job(id="j-cancelled", state=JobState.CANCELLED, result=ServiceResult.fail(JOB_CANCELLED)),
}
"""The routes that answer a poll of a job."""

BEHAVIOURS: Mapping[str, Callable[[], ServiceResult | Job]] = {
    "/limited": limited,
    "/queued": queued,
    "/explained": explained,
    "/broken": broken,
    "/unprintable": unprintable,
    "/watermark": watermark,
    "/own-fault": own_fault,
    "/swallowed": swallowed,
    "/image": image,
    **POLLS,
}
"""Every route an adapter's app serves, by path, for GET and HEAD."""

BAD_REQUEST_PATH = "/bad"

# The headers compared: the body's type and those palvin sets or keeps.
HEADERS = ("content-type", "vary", "retry-after", "x-request-id", "allow")
JSON = "application/json; charset=utf-8"
PROBLEM = "application/problem+json"
FAILURE_VARY = "Accept-Language, Accept"
GENERATED_ID = re.compile(r"[0-9a-f]{32}")
"""Stands for a request id the adapter made up (the client sent none it could use)."""


@dataclass(frozen=True)
class Case:
    name: str
    path: str
    status: int
    body: str
    headers: Mapping[str, str | re.Pattern[str] | None]
    log: tuple[int, str] | None = None  # the level and message of the one line in palvin.http
    method: str = "GET"
    sent: Mapping[str, str] = field(default_factory=dict)  # the request's headers


def failure(status, body, *, retry_after=None, media=JSON, request_id="from-client", allow=None):
    """The headers of a failure's answer (its request id the client's own)."""
    return status, body, {"content-type": media, "vary": FAILURE_VARY, "retry-after": retry_after,
                          "x-request-id": request_id, "allow": allow}


def success(msg):
    """A success's answer: a Vary for the language alone."""
    body = f'{{"is_success":true,"code":0,"msg":"{msg}","data":{{"url":"https://images.example/猫.png","size":[512,512]}}}}'
    return 200, body, {"content-type": JSON, "vary": "Accept-Language", "retry-after": None,
                       "x-request-id": "from-client", "allow": None}


def polled(status, body, *, retry_after=None):
    """A poll's answer: JSON whatever the Accept, a Vary for the language
    alone, and a Retry-After only from the job's poll_after."""
    return status, body, {"content-type": JSON, "vary": "Accept-Language", "retry-after": retry_after,
                          "x-request-id": "from-client", "allow": None}


def job_body(job_id, state, result="null", *, retryable="null", retry_after="null"):
    """A job's body as sent, its values written as JSON."""
    done = "true" if state in ("succeeded", "failed", "cancelled") else "false"
    return (f'{{"id":"{job_id}","state":"{state}","done":{done},"result":{result},'
            f'"retryable":{retryable},"retry_after":{retry_after}}}')


def case(name, path, answer, log=None, *, method="GET", sent=None):
    status, body, headers = answer
    sent = {"X-Request-ID": "from-client", **(sent or {})}
    return Case(name, path, status, body, headers, log, method, {k: v for k, v in sent.items() if v is not None})


LIMITED_ZH = '{"is_success":false,"code":1003,"msg":"请求频率超限，请稍后重试","data":null}'
LIMITED_EN = '{"is_success":false,"code":1003,"msg":"Too many requests, please try again later","data":null}'
UNKNOWN_ZH = '{"is_success":false,"code":1000,"msg":"未知错误","data":null}'
WHERE = "GET {path} [from-client]: answered"
EN = {"Accept-Language": "en-GB, zh;q=0.5"}
PROBLEM_PREFERRED = {"Accept": "application/problem+json, application/json;q=0.9"}

CASES = [
    case("raised with Retry-After", "/limited", failure(429, LIMITED_ZH, retry_after="30"),
         (logging.INFO, "GET /limited [from-client]: answered 429 for RateLimitError('请求频率超限，请稍后重试')")),
    case("raised, in English", "/limited",
         failure(429, LIMITED_EN, retry_after="30"),
         (logging.INFO, "GET /limited [from-client]: answered 429 for RateLimitError('请求频率超限，请稍后重试')"),
         sent=EN),
    case("raised, as a problem", "/limited",
         failure(429, '{"type":"urn:palvin:error:RATE_LIMIT","title":"请求频率超限，请稍后重试","status":429,'
                      '"detail":"请求频率超限，请稍后重试","code":1003}', retry_after="30", media=PROBLEM),
         (logging.INFO, "GET /limited [from-client]: answered 429 for RateLimitError('请求频率超限，请稍后重试')"),
         sent=PROBLEM_PREFERRED),
    case("an id made up when none is sent", "/limited", failure(429, LIMITED_ZH, retry_after="30", request_id=GENERATED_ID),
         (logging.INFO, "GET /limited [{id}]: answered 429 for RateLimitError('请求频率超限，请稍后重试')"),
         sent={"X-Request-ID": None}),
    case("an id too long to keep", "/limited", failure(429, LIMITED_ZH, retry_after="30", request_id=GENERATED_ID),
         (logging.INFO, "GET /limited [{id}]: answered 429 for RateLimitError('请求频率超限，请稍后重试')"),
         sent={"X-Request-ID": "x" * 129}),
    case("returned with Retry-After", "/queued",
         failure(503, '{"is_success":false,"code":1006,"msg":"服务繁忙，请稍后再试！","data":null}', retry_after="20"),
         (logging.WARNING, "GET /queued [from-client]: answered 503 for ServiceBusyError('服务繁忙，请稍后再试！')")),
    case("returned with its own message", "/explained",
         failure(400, '{"is_success":false,"code":2001,"msg":"尺寸必须是 64 的倍数","data":null}'),
         (logging.DEBUG, "GET /explained [from-client]: answered 400 for INVALID_PARAMS"), sent=EN),
    case("foreign exception held back", "/broken", failure(500, UNKNOWN_ZH),
         (logging.ERROR, "GET /broken [from-client]: answered 500 for RuntimeError")),
    case("foreign exception, in English", "/broken",
         failure(500, '{"is_success":false,"code":1000,"msg":"Unknown error","data":null}'),
         (logging.ERROR, "GET /broken [from-client]: answered 500 for RuntimeError"), sent=EN),
    case("foreign exception as a problem", "/broken",
         failure(500, '{"type":"urn:palvin:error:UNKNOWN_ERROR","title":"未知错误","status":500,"detail":"未知错误",'
                      '"code":1000}', media=PROBLEM),
         (logging.ERROR, "GET /broken [from-client]: answered 500 for RuntimeError"), sent=PROBLEM_PREFERRED),
    case("an exception whose str() fails", "/unprintable", failure(500, UNKNOWN_ZH),
         (logging.ERROR, "GET /unprintable [from-client]: answered 500 for Unprintable")),
    case("a foreign exception returned", "/swallowed", failure(500, UNKNOWN_ZH),
         (logging.ERROR, "GET /swallowed [from-client]: answered 500 for KeyError")),
    case("custom code raised", "/watermark",
         failure(409, '{"is_success":false,"code":"WATERMARK","msg":"暂不支持带水印的参考图","data":null}'),
         (logging.INFO, "GET /watermark [from-client]: answered 409 for WatermarkError('暂不支持带水印的参考图')")),
    case("custom code, in English, as a problem", "/watermark",
         failure(409, '{"type":"urn:palvin:custom-error:WATERMARK","title":"No watermarks","status":409,'
                      '"detail":"No watermarks","code":"WATERMARK"}', media=PROBLEM),
         (logging.INFO, "GET /watermark [from-client]: answered 409 for WatermarkError('暂不支持带水印的参考图')"),
         sent={**EN, **PROBLEM_PREFERRED}),
    case("custom code without a status", "/own-fault",
         failure(500, '{"is_success":false,"code":"OWN_FAULT","msg":"内部故障","data":null}'),
         (logging.WARNING, "GET /own-fault [from-client]: answered 500 for OWN_FAULT")),
    case("success", "/image", success("成功")),
    case("success, in English, problem preferred", "/image", success("Success"), sent={**EN, **PROBLEM_PREFERRED}),
    case("unknown route", "/nowhere",
         failure(404, '{"is_success":false,"code":"NOT_FOUND","msg":"请求的资源不存在","data":null}'),
         (logging.DEBUG, "GET /nowhere [from-client]: answered 404 for NOT_FOUND")),
    case("unknown route, in English, as a problem", "/nowhere",
         failure(404, '{"type":"urn:palvin:custom-error:NOT_FOUND","title":"Not found","status":404,'
                      '"detail":"Not found","code":"NOT_FOUND"}', media=PROBLEM),
         (logging.DEBUG, "GET /nowhere [from-client]: answered 404 for NOT_FOUND"), sent={**EN, **PROBLEM_PREFERRED}),
    case("wrong method", "/image",
         failure(405, '{"is_success":false,"code":"METHOD_NOT_ALLOWED","msg":"不支持该请求方法","data":null}',
                 allow="GET, HEAD"),
         (logging.DEBUG, "POST /image [from-client]: answered 405 for METHOD_NOT_ALLOWED"), method="POST"),
    case("the framework's bad request", BAD_REQUEST_PATH,
         failure(400, '{"is_success":false,"code":2001,"msg":"Invalid request parameters","data":null}'),
         (logging.DEBUG, "GET /bad [from-client]: answered 400 for INVALID_PARAMS"), sent=EN),
    # A poll is answered by whether the job is done; a failed job's failure is
    # the job's, not the poll's: no failure's status, Retry-After, log line or hook.
    case("job queued, poll after 1.5 s", "/jobs/queued", polled(202, job_body("j-queued", "queued"), retry_after="2"),
         (logging.DEBUG, "GET /jobs/queued [from-client]: answered 202 for job j-queued, queued")),
    case("job running, no hint", "/jobs/running", polled(202, job_body("j-running", "running")),
         (logging.DEBUG, "GET /jobs/running [from-client]: answered 202 for job j-running, running")),
    case("job succeeded", "/jobs/succeeded",
         polled(200, job_body("j-succeeded", "succeeded", success("成功")[1])),
         (logging.DEBUG, "GET /jobs/succeeded [from-client]: answered 200 for job j-succeeded, succeeded")),
    case("job failed on a rate limit", "/jobs/failed",
         polled(200, job_body("j-failed", "failed", LIMITED_ZH, retryable="true", retry_after="120")),
         (logging.DEBUG, "GET /jobs/failed [from-client]: answered 200 for job j-failed, failed")),
    case("job cancelled", "/jobs/cancelled",
         polled(200, job_body("j-cancelled", "cancelled",
                              '{"is_success":false,"code":"JOB_CANCELLED","msg":"任务已取消","data":null}')),
         (logging.DEBUG, "GET /jobs/cancelled [from-client]: answered 200 for job j-cancelled, cancelled")),
    case("job failed, in English, problem preferred", "/jobs/failed",
         polled(200, job_body("j-failed", "failed", LIMITED_EN, retryable="true", retry_after="120")),
         (logging.DEBUG, "GET /jobs/failed [from-client]: answered 200 for job j-failed, failed"),
         sent={**EN, **PROBLEM_PREFERRED}),
]


def hook_recording(hooked):
    """An on_failure hook that appends (the code's plain value, the status)
    to ``hooked``."""

    def record(*, request, result, status):
        code = result.code
        hooked.append((code.code if isinstance(code, CustomErrorCode) else int(code), status))

    return record
