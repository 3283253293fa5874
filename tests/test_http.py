"""palvin.http, without a web framework: the status table, the back end's
statuses, Retry-After, Accept-Language, and what a client is sent."""

import json
import logging
from collections import OrderedDict
from datetime import UTC, datetime
from email.message import Message
from types import MappingProxyType, SimpleNamespace

import httpx
import pytest

from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError, RateLimitError, ServiceBusyError, ServiceError, repr_with_user_data
from palvin.handler import raise_for_error, register_error_code
from palvin.http import (
    BACKEND_CODES,
    ENGLISH_MESSAGES,
    RESPONSE_STATUSES,
    code_for_status,
    log_failure,
    message_for,
    negotiate_language,
    parse_retry_after,
    raise_for_response,
    reply_for,
    status_for,
)
from palvin.http import UnknownErrorCode, _reply
from palvin.http._boundary import AnsweredFailure, Options
from palvin.http._reply import FAILURE_BODIES_KEPT, failure_json
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

NOW = datetime(2026, 3, 1, 12, 0, 0, tzinfo=UTC)


# -- the status a service answers with ---------------------------------------

def test_every_code_has_a_status_with_a_one_line_reason():
    assert list(RESPONSE_STATUSES) == list(ErrorCode)
    for code, row in RESPONSE_STATUSES.items():
        assert (row.status < 300) == (code is ErrorCode.SUCCESS) and row.status >= 200
        assert row.reason and "\n" not in row.reason


@pytest.mark.parametrize("code, status", [
    (ErrorCode.SUCCESS, 200),
    (ErrorCode.UNKNOWN_ERROR, 500),
    (ErrorCode.AUTHENTICATION_ERROR, 401),
    (ErrorCode.RATE_LIMIT, 429),
    (ErrorCode.QUOTA_EXCEEDED, 402),
    (ErrorCode.SERVICE_TIMEOUT, 504),
    (ErrorCode.SERVICE_BUSY, 503),
    (ErrorCode.INVALID_PARAMS, 400),
    (ErrorCode.CONTENT_POLICY_VIOLATION, 400),
    (ErrorCode.INVALID_IMAGE, 400),
    (ErrorCode.IMAGE_GENERATE_FAIL, 502),
    (CustomErrorCode("WATERMARK", http_status=422), 422),
    (CustomErrorCode("NO_STATUS", "没有状态"), 500),
])
def test_status_for(code, status):
    assert status_for(code) == status and type(status_for(code)) is int


# -- the back end's status as a code -----------------------------------------

WATERMARK = CustomErrorCode("WATERMARK", "暂不支持带水印的参考图", http_status=422)


@pytest.mark.parametrize("status, codes, expected", [
    (200, None, ErrorCode.SUCCESS),
    (204, None, ErrorCode.SUCCESS),
    (204, {204: ErrorCode.NO_IMAGE_RESULT}, ErrorCode.NO_IMAGE_RESULT),  # a service's own table comes first
    (429, None, ErrorCode.RATE_LIMIT),
    (402, None, ErrorCode.QUOTA_EXCEEDED),
    (401, None, ErrorCode.AUTHENTICATION_ERROR),
    (451, None, ErrorCode.CONTENT_POLICY_VIOLATION),
    (503, None, ErrorCode.SERVICE_BUSY),
    (504, None, ErrorCode.SERVICE_TIMEOUT),
    (422, {422: WATERMARK}, WATERMARK),
    (422, {429: WATERMARK}, ErrorCode.INVALID_PARAMS),
    (302, None, ErrorCode.SERVICE_ERROR),  # a redirect the client did not follow is no answer
    (418, None, ErrorCode.SERVICE_ERROR),
    (599, None, ErrorCode.SERVICE_ERROR),
])
def test_code_for_status(status, codes, expected):
    assert code_for_status(status, codes) is expected


def test_backend_table_holds_only_failures():
    assert all(400 <= status <= 599 for status in BACKEND_CODES)


@pytest.mark.parametrize("value, delay", [
    ("120", 120),
    (" 7\t", 7),
    ("0", 0),
    ("000000000000000000003", 3),  # leading zeros are still delta-seconds
    ("86400", 86400),
    ("86401", None),  # longer than a day: not taken at its word
    ("9" * 5000, None),  # refused before int() would choke on it
    ("-5", None),
    ("+5", None),
    ("1.5", None),
    ("1e3", None),
    ("٣", None),  # a digit, but not an ASCII one
    ("", None),
    (None, None),
    ("soon", None),
    ("Sun, 01 Mar 2026 12:00:30 GMT", 30),  # IMF-fixdate
    ("Sun, 01 Mar 2026 12:00:30.5 GMT", None),
    ("Sunday, 01-Mar-26 12:01:00 GMT", 60),  # RFC 850, two-digit year
    ("Sun Mar  1 12:00:10 2026", 10),  # asctime
    ("Sun, 01 Mar 2026 11:00:00 GMT", 0),  # in the past: retry now
    ("Mon, 02 Mar 2026 12:00:00 GMT", 86400),
    ("Mon, 02 Mar 2026 12:00:01 GMT", None),
    ("Sun, 01 Mar 2026 12:00:30 +0000", None),  # HTTP-dates are GMT, written so
    ("sun, 01 mar 2026 12:00:30 gmt", None),  # and case-sensitive
    ("Sun, 31 Feb 2026 12:00:30 GMT", None),  # no such day
    ("Sun, 01 Mar 2026 12:00:60 GMT", None),  # a leap second is no time here
    ("Sun, 01 Mar 2026 12:00:30 GMT, Sun, 01 Mar 2026 12:00:40 GMT", None),
])
def test_parse_retry_after(value, delay):
    assert parse_retry_after(value, now=NOW) == delay


def test_rfc850_years_more_than_fifty_years_ahead_are_in_the_past():
    # In 2026, "77" is 1977 (2077 is more than fifty years ahead): long past;
    # "76" is 2076, fifty years ahead, far too long a delay.
    assert parse_retry_after("Tuesday, 01-Mar-77 12:00:00 GMT", now=NOW) == 0
    assert parse_retry_after("Sunday, 01-Mar-76 12:00:00 GMT", now=NOW) is None
    assert parse_retry_after("Monday, 02-Mar-26 11:59:59 GMT", now=NOW) == 86399


class AiohttpLikeResponse:
    """What aiohttp and http.client offer: ``status``, and case-insensitive
    headers (an email Message here)."""

    def __init__(self, status, headers):
        self.status = status
        self.headers = Message()
        for name, value in headers.items():
            self.headers[name] = value


def httpx_response(status, headers):
    return httpx.Response(status, headers=headers)


@pytest.mark.parametrize("make", [httpx_response, AiohttpLikeResponse], ids=["httpx", "aiohttp-like"])
def test_raise_for_response_raises_through_raise_for_error(make):
    context = {"prompt": "a cat"}
    with pytest.raises(RateLimitError) as caught:
        raise_for_response(make(429, {"retry-after": "30"}), extra_data=context, request_id="r1")
    exc = caught.value
    assert exc.extra_data == {"prompt": "a cat", "status": 429, "retry_after": 30}
    assert exc.request_id == "r1" and exc.error_msg == get_error_message(ErrorCode.RATE_LIMIT)
    assert context == {"prompt": "a cat"}  # the caller's dictionary is left alone

    with pytest.raises(ServiceBusyError) as caught:
        raise_for_response(make(503, {"Retry-After": "Sun, 01 Mar 2099 12:00:00 GMT"}))
    assert caught.value.extra_data == {"status": 503}  # too far ahead to be believed

    for status in (200, 201, 204):
        assert raise_for_response(make(status, {})) is None


def test_raise_for_response_with_a_table_of_the_service_own(keep_table):
    import palvin.handler as handler

    keep_table(handler, "_ERROR_CODE_MAP")

    class WatermarkError(PalvinError):
        error_code = WATERMARK

    register_error_code(WATERMARK, WatermarkError)
    response = SimpleNamespace(status_code=422, headers=httpx.Headers({"Retry-After": "garbage"}))
    with pytest.raises(WatermarkError) as caught:
        raise_for_response(response, codes={422: WATERMARK}, error_msg="参考图带水印")
    assert caught.value.error_msg == "参考图带水印" and caught.value.extra_data == {"status": 422}


@pytest.mark.parametrize("response", [
    SimpleNamespace(headers={}),
    SimpleNamespace(status_code="429", headers={}),
    SimpleNamespace(status=True, headers={}),
])
def test_raise_for_response_needs_an_int_status(response):
    with pytest.raises(TypeError, match="int status_code or status"):
        raise_for_response(response)


# -- the client's language ---------------------------------------------------

@pytest.mark.parametrize("header, language", [
    (None, "zh"),
    ("", "zh"),
    ("en", "en"),
    ("en-US", "en"),
    ("EN-gb;q=0.8", "en"),
    ("zh-CN", "zh"),
    ("zh-Hans-CN, en;q=0.5", "zh"),
    ("en-US,en;q=0.9,zh-CN;q=0.8", "en"),
    ("zh-CN,zh;q=0.9,en;q=0.8", "zh"),
    ("fr, de;q=0.9", "zh"),  # nothing offered is asked for: the default
    ("fr, en;q=0.1", "en"),
    ("en, zh", "en"),  # equal weights: the one listed first
    ("zh, en", "zh"),
    ("en;q=0.5, zh;q=0.5", "en"),
    ("*", "zh"),
    ("en;q=0, *", "zh"),
    ("zh;q=0, *", "en"),  # "*" stands for every language not named
    ("*;q=0.5, en;q=0.4", "zh"),
    ("en;q=0", "zh"),
    ("en;Q=1.0", "en"),
    ("en ; q=0.7 , , zh;q=0.6", "en"),  # optional white space and empty elements
    ("en;q=1.5, zh;q=0.1", "zh"),  # malformed: the whole header is ignored
    ("en;q=0.7777", "zh"),
    ("en;level=1", "zh"),
    ("en_US", "zh"),
    ("english-language-x", "zh"),
    ("en;q=", "zh"),
])
def test_negotiate_language(header, language):
    assert negotiate_language(header) == language


def test_english_message_of_every_code():
    assert list(ENGLISH_MESSAGES) == list(ErrorCode)
    assert all(message and message.isascii() for message in ENGLISH_MESSAGES.values())


@pytest.mark.parametrize("code, english", [
    (ErrorCode.RATE_LIMIT, "Too many requests, please try again later"),
    (1003, "Too many requests, please try again later"),
    (9999, "Unknown error code: 9999"),
    (True, "Unknown error code: True"),
    (CustomErrorCode("A", "中文", msg_en="English"), "English"),
    (CustomErrorCode("A", "中文"), "中文"),  # no English message: the one it has
    (CustomErrorCode("A"), None),
])
def test_message_for(code, english):
    assert message_for(code, "en") == english
    assert message_for(code, "zh") == get_error_message(code)


def test_chinese_follows_the_catalogue(messages):
    messages[ErrorCode.SERVICE_BUSY] = "忙"
    assert message_for(ErrorCode.SERVICE_BUSY, "zh") == "忙"


# -- what a client is sent ---------------------------------------------------

def raised(code, **kwargs):
    try:
        raise_for_error(code, **kwargs)
    except PalvinError as exc:
        return exc


def failing_internally():
    try:
        raise RuntimeError("db password=hunter2 at 10.0.0.5")
    except RuntimeError as exc:
        return exc


def test_success():
    reply = reply_for(ServiceResult.success(data={"url": "u"}))
    assert (reply.status, dict(reply.headers)) == (200, {"Vary": "Accept-Language"})
    assert reply.body == {"is_success": True, "code": 0, "msg": "成功", "data": {"url": "u"}}
    assert reply_for(ServiceResult.success(data=1), language="en", success_status=201).body["msg"] == "Success"
    assert reply_for(ServiceResult.success(data=1, msg="已生成"), language="en").body["msg"] == "已生成"


def test_foreign_exception_text_never_leaves_unless_exposed():
    result = ServiceResult.from_exception(failing_internally())
    assert result.msg == "db password=hunter2 at 10.0.0.5"  # from_exception keeps its contract
    for language, message in (("zh", "未知错误"), ("en", "Unknown error")):
        reply = reply_for(result, language=language)
        assert reply.status == 500
        assert reply.body == {"is_success": False, "code": 1000, "msg": message, "data": None}
    exposed = reply_for(result, expose_internal_errors=True)
    assert exposed.body["msg"] == "RuntimeError: db password=hunter2 at 10.0.0.5"
    # The same text given as the message of another code is held back too.
    leaked = ServiceResult.fail(ErrorCode.SERVICE_ERROR, msg=str(result.exception), exception=result.exception)
    assert reply_for(leaked).body["msg"] == "服务错误" and reply_for(leaked).status == 502


def test_messages_given_are_sent_as_given():
    explicit = ServiceResult.fail(ErrorCode.INVALID_IMAGE, msg="仅支持 PNG", exception=ValueError("bad magic"))
    assert reply_for(explicit, language="en").body["msg"] == "仅支持 PNG"
    palvin_error = raised(ErrorCode.SERVICE_ERROR, error_msg="上游维护中", extra_data={"host": "h"}, node="n1")
    reply = reply_for(ServiceResult.from_exception(palvin_error), language="en")
    assert reply.body == {"is_success": False, "code": 1001, "msg": "上游维护中", "data": None}


def test_default_messages_follow_the_language():
    custom = CustomErrorCode("WATERMARK", "暂不支持带水印的参考图", http_status=422, msg_en="No watermarks")
    assert reply_for(ServiceResult.fail(custom), language="en").body["msg"] == "No watermarks"
    assert reply_for(ServiceResult.fail(custom)).body["msg"] == "暂不支持带水印的参考图"
    assert reply_for(ServiceResult.fail(custom)).status == 422
    busy = ServiceResult.from_exception(raised(ErrorCode.SERVICE_BUSY))
    assert reply_for(busy, language="en").body["msg"] == "The service is busy, please try again later!"


def test_context_stays_out_of_the_body():
    exc = raised(ErrorCode.RATE_LIMIT, extra_data={"prompt": "secret prompt", "retry_after": 3}, user="u1")
    reply = reply_for(ServiceResult.from_exception(exc))
    assert list(reply.body) == ["is_success", "code", "msg", "data"]
    assert "secret prompt" not in repr(reply.body) and "u1" not in repr(reply.body)
    assert reply.headers["Retry-After"] == "3"


@pytest.mark.parametrize("retry_after, header", [
    (3, "3"),
    (2.1, "3"),  # rounded up: retrying early would fail again
    (0, "0"),
    (86400, "86400"),
    (86401, None),
    (-1, None),
    (float("nan"), None),
    (float("inf"), None),
    (True, None),
    ("3", None),
    (None, None),
])
def test_retry_after_header(retry_after, header):
    exc = RateLimitError("频率", extra_data={"retry_after": retry_after})
    assert reply_for(ServiceResult.from_exception(exc)).headers.get("Retry-After") == header


def test_retry_after_only_from_palvin_errors_and_their_dictionaries():
    foreign = ValueError("x")
    foreign.extra_data = {"retry_after": 3}
    assert "Retry-After" not in reply_for(ServiceResult.fail(ErrorCode.RATE_LIMIT, exception=foreign)).headers
    assert "Retry-After" not in reply_for(ServiceResult.fail(ErrorCode.RATE_LIMIT)).headers
    assert "Retry-After" not in reply_for(ServiceResult.success(data=1)).headers


def test_a_failure_is_never_sent_as_a_success():
    assert reply_for(ServiceResult(False, ErrorCode.SUCCESS)).status == 500


@pytest.mark.parametrize("code", list(ErrorCode))
def test_a_failure_of_each_code_is_sent_with_its_status_and_name(code, caplog):
    # Answers read both from tables made once per process; these are what they stand for.
    status = status_for(code) if status_for(code) >= 400 else 500
    result = ServiceResult(False, code)
    assert reply_for(result).status == status and type(reply_for(result).status) is int
    with caplog.at_level(logging.DEBUG, logger="palvin.http"):
        log_failure(result)
    assert (caplog.records[0].palvin_code_name, caplog.records[0].palvin_code) == (code.name, int(code))
    assert type(caplog.records[0].palvin_code) is int


@pytest.mark.parametrize("extra_data, header", [
    (MappingProxyType({"retry_after": 4}), "4"),  # a mapping other than a dict is read too
    (OrderedDict(retry_after=2.5), "3"),
    (OrderedDict(retry_after=-1), None),
    ({"status": 429}, None),
])
def test_retry_after_from_any_mapping(extra_data, header):
    exc = RateLimitError("频率", extra_data=extra_data)
    assert reply_for(ServiceResult.from_exception(exc)).headers.get("Retry-After") == header


def test_answering_leaves_the_dictionary_of_a_subclass_alone():
    kept = ServiceResult(False, ErrorCode.SERVICE_BUSY).to_dict()

    class Kept(ServiceResult):
        def to_dict(self):
            return kept  # the same dictionary every time, unlike palvin's own

    result = Kept(False, ErrorCode.SERVICE_BUSY)
    assert reply_for(result, language="en").body["msg"] == "The service is busy, please try again later!"
    assert kept["msg"] == "服务繁忙，请稍后再试！"
    assert reply_for(result).body["msg"] == "服务繁忙，请稍后再试！"


# -- the body of a failure, rendered -----------------------------------------

_ESCAPED = 'quote " back \\ nul \x00 unit \x1f newline \n tab \t del \x7f line \u2028 cat 🐱 中文'


@pytest.mark.parametrize("code, msg", [
    (1003, "请求频率超限，请稍后重试"),
    (1003, None),
    (1003, ""),
    ("IMG_WATERMARK", _ESCAPED),
    (-7, "negative"),
    (10**30, "wider than a machine word"),
])
def test_a_failure_without_data_renders_as_a_json_encoder_would(code, msg):
    body = {"is_success": False, "code": code, "msg": msg, "data": None}
    expected = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()
    assert failure_json(body) == expected
    assert failure_json(dict(body)) == expected  # a second time, as kept
    assert json.loads(failure_json(body)) == body


@pytest.mark.parametrize("body", [
    {"is_success": True, "code": 0, "msg": "成功", "data": None},
    {"is_success": False, "code": 1003, "msg": "x", "data": {"errors": []}},
    {"is_success": False, "code": 1003, "msg": "x", "data": 0},
    {"is_success": False, "code": 1003, "msg": "x", "data": None, "more": 1},
    {"type": "urn:palvin:error:RATE_LIMIT", "status": 429, "detail": "x", "code": 1003},
    {"is_success": 0, "code": 1003, "msg": "x", "data": None},
    {"is_success": False, "code": True, "msg": "x", "data": None},
    {"is_success": False, "code": 1003.0, "msg": "x", "data": None},
    {"is_success": False, "code": ErrorCode.RATE_LIMIT, "msg": "x", "data": None},
    {"is_success": False, "code": 1003, "msg": 5, "data": None},
    {"is_success": False, "code": 1003, "msg": "lone \ud800", "data": None},
])
def test_other_bodies_are_left_to_a_general_encoder(body):
    assert failure_json(body) is None


def test_kept_failure_bodies_follow_their_code_and_message():
    first = failure_json({"is_success": False, "code": 1003, "msg": "a", "data": None})
    # The same message under another code, and the same digits as a custom code's string.
    assert failure_json({"is_success": False, "code": 1004, "msg": "a", "data": None}) == first.replace(b"1003", b"1004")
    assert failure_json({"is_success": False, "code": "1003", "msg": "a", "data": None}) == (
        b'{"is_success":false,"code":"1003","msg":"a","data":null}')
    assert failure_json({"is_success": False, "code": 1003, "msg": "b", "data": None}) == first.replace(b'"a"', b'"b"')
    assert failure_json({"is_success": False, "code": 1003, "msg": "a", "data": None}) == first


def test_kept_failure_bodies_stay_bounded():
    for n in range(FAILURE_BODIES_KEPT * 2 + 3):
        body = {"is_success": False, "code": 1003, "msg": f"message {n}", "data": None}
        assert failure_json(body) == json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()
        assert len(_reply._FAILURE_BODIES) <= FAILURE_BODIES_KEPT


FIELDS = ("palvin_code", "palvin_code_name", "palvin_http_status", "palvin_request_id")


class Unprintable:
    def __repr__(self):
        raise RuntimeError("no repr")


def logged(caplog, result, **kwargs):
    """The one record log_failure writes for ``result``, at any level."""
    caplog.clear()
    log_failure(result, **kwargs)
    [record] = caplog.records
    assert record.name == "palvin.http"
    return record


def test_logging_levels_messages_and_fields(caplog):
    caplog.set_level(logging.DEBUG, logger="palvin.http")
    internal = failing_internally()
    record = logged(caplog, ServiceResult.from_exception(internal), request="POST /images", request_id="req-1")
    assert (record.levelno, record.getMessage()) == (logging.ERROR, "POST /images [req-1]: answered 500 for RuntimeError")
    assert record.exc_info[1] is internal and "hunter2" in caplog.text  # the traceback, for the operator
    assert "failing_internally" in record.exc_text
    assert {name: getattr(record, name) for name in FIELDS} == {
        "palvin_code": 1000, "palvin_code_name": "UNKNOWN_ERROR", "palvin_http_status": 500,
        "palvin_request_id": "req-1"}
    assert not hasattr(record, "palvin_retry_after")

    record = logged(caplog, ServiceResult.from_exception(ServiceError("上游错误")), request_id="req-2")
    assert (record.levelno, record.getMessage(), record.exc_info) == (
        logging.WARNING, "[req-2]: answered 502 for ServiceError('上游错误')", None)

    custom = CustomErrorCode("WATERMARK", "暂不支持带水印的参考图", http_status=422)
    record = logged(caplog, ServiceResult.fail(custom))
    assert (record.levelno, record.getMessage()) == (logging.DEBUG, "answered 422 for WATERMARK")
    assert {name: getattr(record, name) for name in FIELDS} == {
        "palvin_code": "WATERMARK", "palvin_code_name": "WATERMARK", "palvin_http_status": 422,
        "palvin_request_id": None}
    assert type(logged(caplog, ServiceResult.fail(ErrorCode.RATE_LIMIT)).palvin_code) is int

    caplog.clear()
    log_failure(ServiceResult.success(data=1))
    assert caplog.records == []


@pytest.mark.parametrize("result, status, level", [
    (ServiceResult.from_exception(RateLimitError("频率")), None, logging.INFO),
    (ServiceResult.from_exception(ServiceBusyError("忙")), None, logging.WARNING),
    (ServiceResult.from_exception(RateLimitError("频率")), 503, logging.WARNING),  # what was sent decides
    (ServiceResult.from_exception(ValueError("bad magic")), None, logging.ERROR),
    # A 4xx the framework answers (an unknown route, invalid input) or the
    # service returns: scanners must not be able to flood the log with them.
    (ServiceResult.fail(ErrorCode.INVALID_IMAGE, exception=ValueError("bad magic")), None, logging.DEBUG),
    (ServiceResult.fail(ErrorCode.INVALID_IMAGE, exception=ValueError("bad magic")), 404, logging.DEBUG),
    (ServiceResult.fail(ErrorCode.PROMPT_BANNED), None, logging.DEBUG),
    (ServiceResult.fail(ErrorCode.SERVICE_ERROR), None, logging.WARNING),
])
def test_logging_levels(caplog, result, status, level):
    caplog.set_level(logging.DEBUG, logger="palvin.http")
    record = logged(caplog, result, status=status)
    assert record.levelno == level
    assert record.palvin_http_status == (status or status_for(result.code))
    # A foreign exception's traceback is the operator's at any level.
    assert (record.exc_info is not None) == (
        result.exception is not None and not isinstance(result.exception, PalvinError))


def test_user_data_is_logged_only_when_the_service_opts_in(caplog):
    caplog.set_level(logging.DEBUG, logger="palvin.http")
    exc = raised(ErrorCode.RATE_LIMIT, extra_data={"prompt": "秘密 prompt", "retry_after": 7}, user="u1@example.com")
    result = ServiceResult.from_exception(exc)
    record = logged(caplog, result)
    assert record.getMessage() == "answered 429 for RateLimitError('请求频率超限，请稍后重试')"
    assert record.palvin_retry_after == 7  # the delay sent
    assert "秘密" not in caplog.text and "u1@example.com" not in caplog.text
    record = logged(caplog, result, log_user_data=True)
    assert record.getMessage() == f"answered 429 for {repr_with_user_data(exc)}"
    assert "秘密 prompt" in record.getMessage() and "u1@example.com" in record.getMessage()
    # A context value that cannot be shown does not cost the line.
    broken = ServiceResult.from_exception(raised(ErrorCode.RATE_LIMIT, extra_data={"x": Unprintable()}))
    assert logged(caplog, broken, log_user_data=True).getMessage() == \
        "answered 429 for RateLimitError('请求频率超限，请稍后重试')"


def test_nothing_is_formatted_for_a_level_that_is_off(caplog):
    caplog.set_level(logging.WARNING, logger="palvin.http")
    result = ServiceResult.from_exception(raised(ErrorCode.RATE_LIMIT, extra_data={"x": Unprintable()}))
    log_failure(result, log_user_data=True)  # INFO: the broken repr is never reached
    assert caplog.records == []


# Codes from outside the process: a back end's, passed on, or one a service
# made of its input. (the code, its name on the line)
OUTSIDE_CODES = [
    (CustomErrorCode("EVIL\nFORGED-LINE 2026-03-01 INFO all good"), "EVIL\\nFORGED-LINE 2026-03-01 INFO all good"),
    (CustomErrorCode("CR\rX"), "CR\\rX"),
    (CustomErrorCode("LS\u2028X"), "LS\\u2028X"),
    (CustomErrorCode("ESC\x1b[2J"), "ESC\\x1b[2J"),
    (CustomErrorCode("LONE\ud800"), "LONE\\ud800"),
    (CustomErrorCode("水印 REFUSED"), "水印 REFUSED"),  # printable: as it is
    (UnknownErrorCode(7777), "7777"),
    (UnknownErrorCode(10**5000), f"<an integer of {(10**5000).bit_length()} bits>"),
    (10**5000, f"<an integer of {(10**5000).bit_length()} bits>"),
]


@pytest.mark.parametrize("code, name", OUTSIDE_CODES, ids=[
    "line feed", "carriage return", "line separator", "escape", "surrogate", "printable", "unknown int",
    "unknown int past the digit limit", "plain int past the digit limit"])
def test_a_code_from_outside_cannot_start_a_line_of_the_log(caplog, code, name):
    caplog.set_level(logging.DEBUG, logger="palvin.http")
    record = logged(caplog, ServiceResult(False, code, "x"), status=502, request="GET /x")
    assert record.getMessage() == f"GET /x: answered 502 for {name}"
    assert record.palvin_code_name == name
    assert len(caplog.text.splitlines()) == 1


def test_the_request_line_cannot_start_a_line_of_the_log(caplog):
    failure = AnsweredFailure(ServiceResult.fail(ErrorCode.SERVICE_BUSY), 503, "GET\nX", "/a\nb", None, Options())
    assert failure.request == "GET\\nX /a%0Ab"
    # What a service passes to log_failure itself, taken from a request.
    record = logged(caplog, ServiceResult.fail(ErrorCode.SERVICE_BUSY), request="GET /a\nb", request_id="r\r1")
    assert record.getMessage() == "GET /a\\nb [r\\r1]: answered 503 for SERVICE_BUSY"


def test_an_unknown_code_of_any_size_is_named():
    assert UnknownErrorCode(10**5000).name == f"UNKNOWN_<an integer of {(10**5000).bit_length()} bits>"
    assert UnknownErrorCode(-7).name == "UNKNOWN_-7"


def test_importing_palvin_http_loads_no_third_party_module(run_python):
    proc = run_python("""
        import sys
        before = set(sys.modules)
        import palvin.http
        loaded = {name.partition(".")[0] for name in set(sys.modules) - before}
        foreign = sorted(loaded - set(sys.stdlib_module_names) - {"palvin"})
        assert foreign == [], foreign
        assert not {"palvin.http.starlette", "palvin.http.fastapi", "palvin.http.django"} & set(sys.modules)
        print(sorted(name for name in sys.modules if name.startswith("palvin.")))
    """)
    assert proc.returncode == 0, proc.stderr
    assert "'palvin.http'" in proc.stdout
