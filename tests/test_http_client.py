"""palvin.http on the client side: a back end's body read back into a result
or an exception, whose credentials a 401 judged, failures without an answer,
and what an exception says of the back end."""

import asyncio
import json
import math
import pickle
import socket
import threading
from contextlib import contextmanager
from email.message import Message
from types import SimpleNamespace

import httpx
import pytest
from hypothesis import given
from hypothesis import strategies as st

from palvin.codes import ErrorCode
from palvin.exceptions import (
    AuthenticationError,
    ImageBanError,
    ImageGenerateFailError,
    InvalidParamsError,
    PalvinError,
    PromptBanError,
    QuotaExceededError,
    RateLimitError,
    ServiceBusyError,
    ServiceError,
    ServiceTimeoutError,
)
from palvin.handler import raise_for_error, register_error_code
from palvin.http import (
    UnknownErrorCode,
    UnreadableBodyError,
    backend_errors,
    backend_status,
    raise_for_response,
    reply_for,
    result_from_body,
    retry_after,
    status_for,
)
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

WATERMARK = CustomErrorCode("WATERMARK_REFUSED", "暂不支持带水印的参考图", http_status=400,
                            msg_en="Watermarked reference images are not supported")


class WatermarkError(PalvinError):
    error_code = WATERMARK


@pytest.fixture
def watermark_registered(keep_table):
    import palvin.handler as handler

    keep_table(handler, "_ERROR_CODE_MAP")
    register_error_code(WATERMARK, WatermarkError)


def palvin_body(code, msg, data=None, is_success=False):
    return {"is_success": is_success, "code": code, "msg": msg, "data": data}


def problem(code, detail, status=400, title=None):
    body = {"type": "tag:example,2026:x", "title": title or detail, "status": status, "detail": detail}
    if code is not None:
        body["code"] = code
    return body


# -- reading a body back ------------------------------------------------------

@pytest.mark.parametrize("body, status, code, msg", [
    # palvin's form: the code, the message the back end chose
    (palvin_body(3001, "提示词不能含有人名"), None, ErrorCode.PROMPT_BANNED, "提示词不能含有人名"),
    # a default message in either language is the default, so the next hop translates it
    (palvin_body(1003, "Too many requests, please try again later"), None, ErrorCode.RATE_LIMIT, "请求频率超限，请稍后重试"),
    (palvin_body(1003, None), None, ErrorCode.RATE_LIMIT, "请求频率超限，请稍后重试"),
    # problem+json: code as the extension member, detail as the message, status not needed
    (problem(2001, "宽度必须是 64 的倍数"), None, ErrorCode.INVALID_PARAMS, "宽度必须是 64 的倍数"),
    ({"code": 4002, "title": "图片生成失败，请稍后重试"}, None, ErrorCode.IMAGE_GENERATE_FAIL, "图片生成失败，请稍后重试"),
    # a problem without code, and a framework's body: the status table, its text not kept
    (problem(None, "Upstream exploded at 10.0.0.5", status=503), None, ErrorCode.SERVICE_BUSY, "服务繁忙，请稍后再试！"),
    ({"detail": "Not authenticated"}, 401, ErrorCode.AUTHENTICATION_ERROR, "认证失败,API Key 无效或过期"),
    ({"detail": [{"loc": ["body", "prompt"], "msg": "Field required"}]}, 422, ErrorCode.INVALID_PARAMS, "请求参数无效"),
    # the body's status outranks the one given
    (problem(None, "x", status=429), 500, ErrorCode.RATE_LIMIT, "请求频率超限，请稍后重试"),
])
def test_result_from_failure_bodies(body, status, code, msg):
    result = result_from_body(body, status=status)
    assert not result.is_success and result.code is code and result.msg == msg
    assert result.to_dict() == {"is_success": False, "code": code.value, "msg": msg, "data": None}


def test_a_failure_body_keeps_its_data():
    # palvin's own answer to invalid input: its field errors reach the next hop.
    body = palvin_body(2001, "请求参数无效", {"errors": [{"loc": ["query", "prompt"], "msg": "Field required"}]})
    result = result_from_body(body)
    assert result.code is ErrorCode.INVALID_PARAMS and result.data == body["data"]
    assert result.to_dict() == body and reply_for(result).body == body


def test_result_from_a_success_body():
    result = result_from_body(palvin_body(0, "成功", {"url": "https://images.example/c.png"}, is_success=True))
    assert result.is_success and result.code is ErrorCode.SUCCESS
    assert result.data == {"url": "https://images.example/c.png"} and result.msg == "成功"
    assert result_from_body(palvin_body(0, "生成完毕", [1, 2], is_success=True)).msg == "生成完毕"


def test_custom_codes_registered_in_a_rebound_table_are_found(keep_table):
    # The table is read as it is bound at each call, as raise_for_error reads it.
    import palvin.handler as handler

    keep_table(handler, "_ERROR_CODE_MAP")
    assert type(result_from_body(palvin_body("WATERMARK_REFUSED", None)).code) is CustomErrorCode  # warm
    handler._ERROR_CODE_MAP = dict(handler._ERROR_CODE_MAP)
    register_error_code(WATERMARK, WatermarkError)
    assert result_from_body(palvin_body("WATERMARK_REFUSED", None)).code is WATERMARK
    with pytest.raises(WatermarkError):
        raise_for_response(httpx.Response(400, json=palvin_body("WATERMARK_REFUSED", "有水印")))


def test_custom_codes_come_back_as_the_registered_code(watermark_registered):
    result = result_from_body(palvin_body("WATERMARK_REFUSED", "暂不支持带水印的参考图"))
    assert result.code is WATERMARK  # the registered object, with its status and English
    assert status_for(result.code) == 400
    english = reply_for(result, language="en").body
    assert english["msg"] == "Watermarked reference images are not supported"
    via_problem = result_from_body(problem("WATERMARK_REFUSED", "这张图有水印"))
    assert via_problem.code is WATERMARK and via_problem.msg == "这张图有水印"


@pytest.mark.parametrize("body, kind", [
    (palvin_body(7777, "新的错误"), UnknownErrorCode),
    (problem(7777, "新的错误"), UnknownErrorCode),
    (palvin_body("NEVER_REGISTERED", "新的错误"), CustomErrorCode),
    (palvin_body("1003", "新的错误"), CustomErrorCode),  # a string is a custom code, even of digits
])
def test_unknown_codes_are_kept(body, kind):
    result = result_from_body(body)
    assert type(result.code) is kind
    sent = body["code"]
    assert result.to_dict()["code"] == sent and type(result.to_dict()["code"]) is type(sent)
    assert repr(result) == f"ServiceResult(is_success=False, code={sent!r}, msg='新的错误')"
    # A service that passes it on sends the same code, as its own failure.
    reply = reply_for(result)
    assert reply.status == 500 and reply.body["code"] == sent
    assert pickle.loads(pickle.dumps(result)).to_dict() == result.to_dict()


def test_unknown_integer_code_reads_like_a_member():
    code = result_from_body(palvin_body(7777, None)).code
    assert (code.value, code.code, code.name, code.msg) == (7777, 7777, "UNKNOWN_7777", "未知错误码: 7777")
    assert repr(code) == "UnknownErrorCode(7777)" and code == 7777
    assert result_from_body(palvin_body(7777, None)).msg == "未知错误码: 7777"


@pytest.mark.parametrize("body", [
    None, [], "error", 3001, b"{}",
    {},
    {"message": "no known member"},
    {"is_success": False, "code": 1003, "msg": "x"},  # data missing
    {"is_success": False, "code": 1003, "data": None},  # msg missing
    palvin_body(True, "x"),  # a bool is no code
    palvin_body(1003.0, "x"),
    palvin_body("", "x"),
    palvin_body(None, "x"),
    palvin_body(1003, 5),
    palvin_body(1003, "x", is_success="false"),
    palvin_body(1003, "x", is_success=0),
    palvin_body(1003, "x", is_success=True),  # a success with a failure's code
    palvin_body(0, "x", is_success=False),  # a failure with success's code
    problem(0, "nothing failed"),
    problem(True, "x"),
    {"detail": "Not Found"},  # no code, no status
    {"detail": "ok"} | {"status": 200},  # a problem cannot be a success
    problem(None, "x", status=99),
    problem(None, "x", status="503"),
])
def test_bodies_of_neither_form_raise_value_error(body):
    with pytest.raises(UnreadableBodyError) as caught:
        result_from_body(body)
    assert isinstance(caught.value, ValueError)


def test_a_service_table_maps_statuses_of_bodies_without_a_code():
    own = CustomErrorCode("CONFLICT", "任务已存在", http_status=409)
    assert result_from_body({"detail": "exists"}, status=409, codes={409: own}).code is own
    assert result_from_body({"detail": "exists"}, status=409).code is ErrorCode.SERVICE_ERROR
    # A code in the body outranks the table.
    assert result_from_body(problem(3002, "x", status=409), codes={409: own}).code is ErrorCode.IMAGE_BANNED


def test_reading_bodies_imports_no_http_library(run_python):
    proc = run_python("""
        import sys
        import palvin.http, palvin.retry
        from palvin.http import backend_errors
        with backend_errors():
            pass
        loaded = {"httpx", "requests", "aiohttp", "stamina", "tenacity"} & set(sys.modules)
        assert not loaded, loaded
    """)
    assert proc.returncode == 0, proc.stderr


JSON = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=5),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=5), inner, max_size=3),
    max_leaves=8,
)
MEMBERS = st.sampled_from(["is_success", "code", "msg", "data", "type", "title", "status", "detail", "instance"])
VALUES = st.none() | st.booleans() | st.integers(-5, 5000) | st.sampled_from(["", "X", "1003", "成功"]) | JSON


@given(body=JSON | st.dictionaries(MEMBERS, VALUES, max_size=6), status=st.none() | st.integers(0, 700))
def test_any_body_gives_a_consistent_result_or_value_error(body, status):
    try:
        result = result_from_body(body, status=status)
    except UnreadableBodyError:
        return
    except ValueError:
        assert not 100 <= status <= 599  # only for a status that is none
        return
    form = result.to_dict()
    assert form["is_success"] is (result.code is ErrorCode.SUCCESS) and repr(result)
    if "code" in body:
        assert form["code"] == body["code"] and type(form["code"]) is type(body["code"])


def test_a_framework_body_at_a_success_status_is_refused():
    with pytest.raises(ValueError):
        result_from_body({"detail": "created"}, status=201)
    for status in (0, 99, 600, True):
        with pytest.raises(ValueError, match="HTTP status"):
            result_from_body(palvin_body(1003, None), status=status)


# -- raising for a back end's answer ------------------------------------------

class AiohttpLikeResponse:
    """aiohttp's shape: ``status``, case-insensitive headers, a body that must
    be awaited (here an object that is not bytes)."""

    def __init__(self, status, headers=None):
        self.status = status
        self.headers = Message()
        for name, value in (headers or {}).items():
            self.headers[name] = value
        self.content = object()  # a stream reader, in aiohttp


def test_the_body_code_and_message_win_over_the_status():
    response = httpx.Response(400, json=palvin_body(3001, "提示词不能含有人名"), headers={"Retry-After": "5"})
    with pytest.raises(PromptBanError) as caught:
        raise_for_response(response, extra_data={"prompt": "p"}, request_id="r1")
    exc = caught.value
    assert exc.error_msg == "提示词不能含有人名" and exc.request_id == "r1"
    assert exc.extra_data == {"prompt": "p", "status": 400, "retry_after": 5}
    assert backend_status(exc) == 400 and retry_after(exc) == 5.0


@pytest.mark.parametrize("response, body, error, msg", [
    # problem+json, with its own media type
    (httpx.Response(503, content=b'{"status":503,"code":4002,"detail":"GPU fell over"}',
                    headers={"Content-Type": "application/problem+json"}),
     None, ImageGenerateFailError, "GPU fell over"),
    # a default message from the back end becomes this process's default
    (httpx.Response(429, json=palvin_body(1003, "Too many requests, please try again later")),
     None, RateLimitError, "请求频率超限，请稍后重试"),
    # a body that is not JSON, or JSON of neither form: the status decides
    (httpx.Response(503, text="<html>bad gateway</html>", headers={"Content-Type": "text/html"}),
     None, ServiceBusyError, "服务繁忙，请稍后再试！"),
    (httpx.Response(503, content=b"{not json", headers={"Content-Type": "application/json"}),
     None, ServiceBusyError, "服务繁忙，请稍后再试！"),
    # JSON nested deeper than the parser can go, yet under the size limit
    (httpx.Response(503, content=b"[" * 200_000, headers={"Content-Type": "application/json"}),
     None, ServiceBusyError, "服务繁忙，请稍后再试！"),
    (httpx.Response(400, json={"error": "bad"}), None, InvalidParamsError, "请求参数无效"),
    # without a code, the response's status decides, not a status member
    (httpx.Response(503, json={"status": 500, "detail": "x"}), None, ServiceBusyError, "服务繁忙，请稍后再试！"),
    (httpx.Response(400, json=palvin_body(0, "成功", is_success=True)), None, InvalidParamsError, "请求参数无效"),
    # requests' shape: status_code, headers, and content as bytes
    (SimpleNamespace(status_code=400, headers=httpx.Headers({"Content-Type": "application/json; charset=utf-8"}),
                     content='{"is_success":false,"code":3002,"msg":"换张图","data":null}'.encode()),
     None, ImageBanError, "换张图"),
    # a body given beside the response: aiohttp's, awaited by the caller
    (AiohttpLikeResponse(400), palvin_body(3001, "换个提示词"), PromptBanError, "换个提示词"),
    (AiohttpLikeResponse(400), None, InvalidParamsError, "请求参数无效"),
])
def test_bodies_read_from_the_response_or_given(response, body, error, msg):
    with pytest.raises(error) as caught:
        raise_for_response(response, body=body)
    assert type(caught.value) is error and caught.value.error_msg == msg


def test_an_unread_stream_is_left_unread():
    async def chunks():
        yield b'{"is_success": false, "code": 3001, '
        yield b'"msg": "\xe6\x8d\xa2\xe4\xb8\xaa\xe6\x8f\x90\xe7\xa4\xba\xe8\xaf\x8d", "data": null}'

    def streamed(request):
        return httpx.Response(400, content=chunks(), headers={"Content-Type": "application/json"})

    async def run():
        transport = httpx.MockTransport(streamed)
        async with httpx.AsyncClient(transport=transport) as client:
            async with client.stream("POST", "http://backend/v1/images") as response:
                with pytest.raises(InvalidParamsError):
                    raise_for_response(response)  # the status alone: the body is not read
                assert not response.is_stream_consumed
                await response.aread()
                with pytest.raises(PromptBanError):
                    raise_for_response(response)

    asyncio.run(run())


@pytest.mark.parametrize("error_msg", ["请换一个提示词", ""])
def test_an_explicit_message_wins_over_the_body(error_msg):
    response = httpx.Response(400, json=palvin_body(3001, "提示词不能含有人名"))
    with pytest.raises(PromptBanError) as caught:
        raise_for_response(response, error_msg=error_msg)
    assert caught.value.error_msg == error_msg


class StreamedResponse:
    """requests' shape with stream=True: the body is downloaded when
    ``content`` is first read."""

    def __init__(self, length, body):
        self.status_code = 400
        self.headers = httpx.Headers({"Content-Type": "application/json", "Content-Length": length})
        self.body = body
        self.downloads = 0

    @property
    def content(self):
        self.downloads += 1
        return self.body


@pytest.mark.parametrize("length, downloads, error", [
    (str(200 << 20), 0, InvalidParamsError),  # declared too large: the status alone, nothing downloaded
    ("00000000000000000" + str(2 << 20), 0, InvalidParamsError),
    ("54", 1, PromptBanError),  # the body's own length: read
])
def test_a_body_declared_too_large_is_not_downloaded(length, downloads, error):
    response = StreamedResponse(length, b'{"is_success":false,"code":3001,"msg":"x","data":null}')
    with pytest.raises(error):
        raise_for_response(response)
    assert response.downloads == downloads


def test_unknown_codes_choose_the_class_by_status_and_keep_the_code():
    response = httpx.Response(503, json=palvin_body(7777, "排队中"), headers={"Retry-After": "2"})
    with pytest.raises(ServiceBusyError) as caught:
        raise_for_response(response)
    assert caught.value.error_msg == "排队中"
    assert caught.value.extra_data == {"status": 503, "retry_after": 2, "backend_code": 7777}
    response = httpx.Response(400, json=problem("NEVER_REGISTERED", "自定义"))
    with pytest.raises(InvalidParamsError) as caught:
        raise_for_response(response)
    assert caught.value.extra_data == {"status": 400, "backend_code": "NEVER_REGISTERED"}


def test_registered_custom_codes_raise_their_class(watermark_registered):
    with pytest.raises(WatermarkError) as caught:
        raise_for_response(httpx.Response(400, json=problem("WATERMARK_REFUSED", "这张图有水印")))
    assert caught.value.error_msg == "这张图有水印" and caught.value.extra_data == {"status": 400}


def test_a_success_is_not_read_unless_a_body_is_given():
    # A back end that answers 200 and says failure in its body.
    said_failure = httpx.Response(200, json=palvin_body(4002, "生成失败"))
    assert raise_for_response(said_failure) is None
    with pytest.raises(ImageGenerateFailError) as caught:
        raise_for_response(said_failure, body=said_failure.json())
    assert caught.value.extra_data == {"status": 200}
    ok = palvin_body(0, "成功", {"url": "u"}, is_success=True)
    assert raise_for_response(httpx.Response(200, json=ok), body=ok) is None
    assert raise_for_response(httpx.Response(200), body={"url": "u"}) is None  # not palvin's: nothing said


# -- whose credentials ----------------------------------------------------------

CREDENTIAL_FAILURES = [
    pytest.param(httpx.Response(401, json={"detail": "Invalid API key"}), ErrorCode.AUTHENTICATION_ERROR, id="401"),
    pytest.param(httpx.Response(403), ErrorCode.AUTHENTICATION_ERROR, id="403"),
    pytest.param(httpx.Response(402, text="balance exhausted"), ErrorCode.QUOTA_EXCEEDED, id="402"),
    pytest.param(httpx.Response(400, json=palvin_body(1002, "API Key 无效或过期")), ErrorCode.AUTHENTICATION_ERROR,
                 id="body 1002 at 400"),
    pytest.param(httpx.Response(500, json=problem(1004, "余额不足", status=500)), ErrorCode.QUOTA_EXCEEDED,
                 id="problem 1004 at 500"),
]


@pytest.mark.parametrize("response, code", CREDENTIAL_FAILURES)
def test_the_service_own_credentials_are_not_the_client_fault(response, code):
    with pytest.raises(ServiceError) as caught:
        raise_for_response(response)  # the default: the key and balance are the service's
    exc = caught.value
    assert type(exc) is ServiceError and exc.error_msg == "服务错误"  # nothing about a key
    assert exc.extra_data["backend_code"] == code.value and backend_status(exc) == response.status_code
    reply = reply_for(ServiceResult.from_exception(exc), language="en")
    assert reply.status == 502 and reply.body["msg"] == "Service error"


@pytest.mark.parametrize("response, code", CREDENTIAL_FAILURES)
def test_a_client_key_passed_through_keeps_its_code(response, code):
    error = {ErrorCode.AUTHENTICATION_ERROR: AuthenticationError, ErrorCode.QUOTA_EXCEEDED: QuotaExceededError}[code]
    with pytest.raises(error) as caught:
        raise_for_response(response, credentials="client")
    assert "backend_code" not in caught.value.extra_data
    assert reply_for(ServiceResult.from_exception(caught.value)).status == status_for(code)


def test_credentials_must_be_one_of_the_two():
    with pytest.raises(ValueError, match="credentials"):
        raise_for_response(httpx.Response(401), credentials="mine")


# -- failures without an answer -------------------------------------------------

@contextmanager
def silent_server():
    """A server on 127.0.0.1 that accepts connections and never answers."""
    listener = socket.create_server(("127.0.0.1", 0))
    accepted = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.05)
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])
            except TimeoutError:
                continue
            except OSError:
                return

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    finally:
        stop.set()
        thread.join(timeout=5)
        listener.close()
        for connection in accepted:
            connection.close()


def closed_port_url():
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}"  # nobody listens there any more


def test_transport_failures_against_real_sockets():
    with silent_server() as url, httpx.Client(timeout=0.05) as client:
        with pytest.raises(ServiceTimeoutError) as caught:
            with backend_errors(extra_data={"prompt": "p"}, request_id="r1"):
                client.get(url)
    exc = caught.value
    assert isinstance(exc.__cause__, httpx.ReadTimeout)
    assert exc.extra_data == {"prompt": "p"} and exc.request_id == "r1" and exc.error_msg == "服务超时，请稍后重试"

    with httpx.Client(timeout=1.0) as client, pytest.raises(ServiceError) as caught:
        with backend_errors():
            client.get(closed_port_url())
    assert isinstance(caught.value.__cause__, httpx.ConnectError)
    assert "127.0.0.1" not in caught.value.error_msg  # the transport's text stays out of the message


def test_transport_failures_in_async_code():
    async def run():
        with silent_server() as url:
            async with httpx.AsyncClient(timeout=0.05) as client:
                with pytest.raises(ServiceTimeoutError):
                    with backend_errors():
                        await client.get(url)
            with pytest.raises(ServiceTimeoutError):
                with backend_errors():
                    async with asyncio.timeout(0.01):
                        await asyncio.sleep(1)

    asyncio.run(run())


def unreadable(body):
    def handler(request):
        return httpx.Response(200, content=body, headers={"Content-Type": "application/json"})
    return httpx.Client(transport=httpx.MockTransport(handler))


@pytest.mark.parametrize("content, cause", [
    (b"<html>", ValueError),
    (b"\xff\xfe\xfa", ValueError),
    (b'{"unexpected": "shape"}', ValueError),
    pytest.param(b"[" * 200_000, RecursionError, id="too deep for the parser"),
])
def test_an_unreadable_success_body_is_a_service_error(content, cause):
    with unreadable(content) as client, pytest.raises(ServiceError) as caught:
        with backend_errors():
            response = client.get("http://backend/v1/images")
            raise_for_response(response)
            result_from_body(response.json())
    assert isinstance(caught.value.__cause__, cause)


def test_backend_errors_let_everything_else_through(keep_table):
    with pytest.raises(RateLimitError), backend_errors():
        raise_for_error(ErrorCode.RATE_LIMIT)  # a palvin exception, as it is
    with pytest.raises(KeyError), backend_errors():
        {}["url"]
    with pytest.raises(httpx.UnsupportedProtocol), backend_errors():  # the service's own mistake
        httpx.get("ftp://backend/")
    # The class registered for the code is the one raised.
    import palvin.handler as handler

    keep_table(handler, "_ERROR_CODE_MAP")

    class UpstreamTimeout(ServiceTimeoutError):
        pass

    register_error_code(ErrorCode.SERVICE_TIMEOUT, UpstreamTimeout)
    with pytest.raises(UpstreamTimeout), backend_errors():
        raise TimeoutError


# -- what an exception says of the back end --------------------------------------

@pytest.mark.parametrize("extra_data, delay, status", [
    ({"status": 503, "retry_after": 30}, 30.0, 503),
    ({"status": 429, "retry_after": 0.25}, 0.25, 429),
    ({"retry_after": 0}, 0.0, None),
    ({"status": True, "retry_after": True}, None, None),
    ({"status": "503", "retry_after": "30"}, None, None),
    ({"status": 42, "retry_after": -1}, None, None),
    ({"status": 600, "retry_after": math.nan}, None, None),
    ({"retry_after": math.inf}, None, None),
    ({"retry_after": 86_401}, None, None),
    (None, None, None),
])
def test_retry_after_and_backend_status(extra_data, delay, status):
    exc = RateLimitError(None, extra_data=extra_data)
    assert retry_after(exc) == delay and backend_status(exc) == status
    if delay is not None:
        assert type(retry_after(exc)) is float
    if status is not None:
        assert type(backend_status(exc)) is int


def test_retry_after_of_other_exceptions_is_none():
    fake = SimpleNamespace(extra_data={"retry_after": 3, "status": 503})
    for exc in (ValueError("x"), httpx.ReadTimeout("x"), fake):
        assert retry_after(exc) is None and backend_status(exc) is None


# -- bad input: its code, whatever the body holds ----------------------------------

def nested(depth, leaf=None):
    value = [] if leaf is None else [leaf]
    for _ in range(depth):
        value = [value]
    return value


class Untouchable:
    """A value that must never be shown or compared: its repr, str, hash and
    equality fail the test."""

    def _touched(self, *args):
        raise AssertionError("a value of the body was walked")

    __repr__ = __str__ = __format__ = __hash__ = __eq__ = __bool__ = _touched


DEEP = nested(100_000)

# Bodies whose every misreading used to format the offending value with repr(),
# recursing through 10^5 levels into RecursionError; the Untouchable says
# that no part of the value is walked, whatever its size.
HOSTILE_BODIES = {
    "deep code": palvin_body(DEEP, "x"),
    "deep problem code": {"type": "about:blank", "code": DEEP},
    "deep problem status": {"type": "about:blank", "status": DEEP, "code": 1003},
    "deep status, no code": {"detail": "x", "status": DEEP},
    "deep is_success": palvin_body(1003, "x", is_success=DEEP),
    "deep message": palvin_body(1003, DEEP),
    "untouchable code": palvin_body(nested(3, Untouchable()), "x"),
    "untouchable status": {"title": "x", "status": Untouchable()},
    "a bare untouchable": palvin_body(Untouchable(), "x"),
    "huge int code": palvin_body(10**5000, "x"),
    "code past 4300 digits": problem(-(10**4300), "x"),
    "long string code with a line feed": palvin_body("A" * 1_000_000 + "\n", "x"),
}


@pytest.mark.parametrize("body", HOSTILE_BODIES.values(), ids=HOSTILE_BODIES)
def test_any_body_is_read_or_unreadable_without_walking_its_values(body):
    with pytest.raises(UnreadableBodyError) as caught:
        result_from_body(body)
    message = str(caught.value)
    assert len(message) < 200 and message.isprintable()


def test_the_status_argument_keeps_its_plain_value_error():
    for status in (DEEP, Untouchable(), 10**5000):
        with pytest.raises(ValueError, match="HTTP status") as caught:
            result_from_body(palvin_body(1003, None), status=status)
        assert type(caught.value) is ValueError and len(str(caught.value)) < 200


def test_data_of_any_depth_is_carried_as_it_is():
    # Never looked into here: whether it can be sent is the answer's to find.
    kept = result_from_body(palvin_body(3001, "x", DEEP))
    assert kept.data is DEEP and kept.code is ErrorCode.PROMPT_BANNED


@pytest.mark.parametrize("body", [
    HOSTILE_BODIES["deep code"],
    HOSTILE_BODIES["deep problem status"],
    HOSTILE_BODIES["untouchable code"],
    palvin_body("EVIL\nFORGED-LINE", "x"),
])
def test_raise_for_response_falls_back_to_the_status(body):
    response = httpx.Response(429, headers={"Retry-After": "7"})
    # Inside backend_errors, as a gateway calls it: the class and the delay stay.
    with pytest.raises(RateLimitError) as caught, backend_errors():
        raise_for_response(response, body=body)
    assert caught.value.extra_data == {"status": 429, "retry_after": 7} and retry_after(caught.value) == 7.0


def test_a_read_body_with_an_unsendable_code_falls_back_to_the_status():
    content = b'{"is_success":false,"code":"EVIL\\nFORGED-LINE","msg":"x","data":null}'
    with pytest.raises(ServiceBusyError) as caught:
        raise_for_response(httpx.Response(503, content=content, headers={"Content-Type": "application/json"}))
    assert "backend_code" not in caught.value.extra_data


@pytest.mark.parametrize("code, readable", [
    ("EVIL\nFORGED-LINE", False),
    ("CR\rLF", False),
    ("TAB\tX", False),
    ("ESC\x1b[31m", False),
    ("NUL\x00", False),
    ("NEL\x85", False),
    ("LS\u2028", False),
    ("PS\u2029", False),
    ("LONE\ud800", False),
    ("LOW\udfff", False),
    ("水印_REFUSED", True),
    ("WITH SPACE", True),
    ("NBSP\xa0X", True),  # not printable to Python, yet no line and no control
    ("EMOJI😀", True),
])
def test_a_code_is_passed_on_exactly_or_not_at_all(code, readable):
    for body in (palvin_body(code, "x"), problem(code, "x")):
        if readable:
            assert result_from_body(body).to_dict()["code"] == code
        else:
            with pytest.raises(UnreadableBodyError):
                result_from_body(body)


def test_int_codes_up_to_4300_digits_are_kept():
    for code in (10**4300 - 1, -(10**4300) + 1, 2**64):
        result = result_from_body(palvin_body(code, "x"))
        assert type(result.code) is UnknownErrorCode and result.to_dict()["code"] == code


@pytest.mark.parametrize("body, field", [
    (palvin_body(1003, "bad \ud800 and \udfff"), "msg"),
    (palvin_body(0, "bad \ud800 and \udfff", is_success=True), "msg"),
    (problem(1003, "bad \ud800 and \udfff"), "detail"),
    ({"code": 1003, "title": "bad \ud800 and \udfff"}, "title"),
])
def test_lone_surrogates_of_a_message_become_replacement_characters(body, field):
    result = result_from_body(body)
    assert result.msg == "bad \ufffd and \ufffd"
    assert json.dumps(result.to_dict(), ensure_ascii=False).encode("utf-8")
    # Other text stays exactly as sent.
    assert result_from_body({**body, field: "图 😀 \u2028 ok"}).msg == "图 😀 \u2028 ok"
