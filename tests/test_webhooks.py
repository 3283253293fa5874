"""palvin.webhooks: signatures checked against hostile headers, and delivery
against real receivers on 127.0.0.1 (an http.server, raw sockets that stall,
reset or never stop answering, a TLS server with its own certificate)."""

import base64
import contextlib
import email.utils
import hashlib
import hmac
import logging
import math
import shutil
import socket
import ssl
import struct
import subprocess
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import httpx
import pytest
from hypothesis import given
from hypothesis import strategies as st
from starlette.applications import Starlette
from starlette.datastructures import Headers
from starlette.routing import Route

from testsupport import client_for
from palvin.codes import ErrorCode
from palvin.exceptions import AuthenticationError
from palvin.http import reply_for
from palvin.http.starlette import ResultResponse, install
from palvin.result import ServiceResult
from palvin.webhooks import (
    BACKOFF_CAP,
    MAX_ATTEMPTS,
    MAX_ID_LENGTH,
    MAX_SIGNATURES,
    VERIFICATION_FAILED,
    DeliveryOutcome,
    Verdict,
    WebhookVerificationError,
    check_url,
    deliver,
    generate_secret,
    is_global_address,
    log_undelivered,
    retry_delay,
    sign,
    verify,
)

KEY = bytes(range(32))
SECRET = "whsec_" + base64.b64encode(KEY).decode()
OTHER = "whsec_" + base64.b64encode(bytes(range(100, 132))).decode()
BODY = b'{"job_id":"j1","status":"failed","code":4002}'


def signed(body=BODY, *, secret=SECRET, msg_id="msg_1", timestamp=None):
    return sign(body, secret=secret, msg_id=msg_id, timestamp=timestamp)


def hmac_of(key, text):
    return "v1," + base64.b64encode(hmac.new(key, text, hashlib.sha256).digest()).decode()


def refusal(headers, body=BODY, secret=SECRET, **kwargs):
    with pytest.raises(WebhookVerificationError) as caught:
        verify(headers, body, secret=secret, **kwargs)
    return caught.value


# ---- signing and verifying --------------------------------------------------------------------------------------


def test_the_published_test_vector():
    # The example the Standard Webhooks scheme publishes, a 24-byte key.
    secret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"
    body = b'{"test": 2432232314}'
    headers = sign(body, secret=secret, msg_id="msg_p5jXN8AQM9LWM0D4loKWxJek", timestamp=1614265330)
    assert headers == {"webhook-id": "msg_p5jXN8AQM9LWM0D4loKWxJek", "webhook-timestamp": "1614265330",
                       "webhook-signature": "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE="}
    verify(headers, body, secret=secret, tolerance=time.time() - 1614265330 + 60)
    assert refusal(headers, body, secret).reason == "expired"


def test_a_secret_without_its_prefix_is_the_same_key():
    headers = signed(secret=SECRET.removeprefix("whsec_"))
    verify(headers, BODY, secret=SECRET)
    assert headers == signed(timestamp=int(headers["webhook-timestamp"]))


def http_message(headers):
    # http.server's self.headers: an email.message.Message of the request.
    import http.client
    import io

    raw = "".join(f"{name}: {value}\r\n" for name, value in headers.items()) + "\r\n"
    return http.client.parse_headers(io.BytesIO(raw.encode("latin-1")))


def django_headers(headers):
    from django.http.request import HttpHeaders

    return HttpHeaders({"HTTP_" + name.upper().replace("-", "_"): value for name, value in headers.items()})


@pytest.mark.parametrize("container", [
    dict,
    lambda headers: {name.title(): value for name, value in headers.items()},
    lambda headers: {name.upper(): value for name, value in headers.items()},
    lambda headers: Headers(raw=[(name.title().encode(), value.encode()) for name, value in headers.items()]),
    httpx.Headers,
    http_message,
    django_headers,
], ids=["dict", "title-case", "upper-case", "starlette", "httpx", "http.server", "django"])
def test_headers_are_found_in_any_case_and_container(container):
    headers = dict(signed(), **{"Content-Type": "application/json", "X-Webhook-Idx": "not it"})
    verify(container(headers), BODY, secret=SECRET)


@given(body=st.binary(max_size=300),
       msg_id=st.text(st.characters(min_codepoint=0x21, max_codepoint=0x7E, exclude_characters="."),
                      min_size=1, max_size=MAX_ID_LENGTH),
       flip=st.integers(min_value=0))
def test_any_body_and_id_round_trip_and_any_changed_bit_fails(body, msg_id, flip):
    headers = sign(body, secret=SECRET, msg_id=msg_id)
    verify(headers, body, secret=SECRET)
    if body:
        bit = flip % (len(body) * 8)
        changed = bytearray(body)
        changed[bit // 8] ^= 1 << (bit % 8)
        assert refusal(headers, bytes(changed)).reason == "no_match"


def replaced(**changes):
    def change(headers):
        return {**headers, **changes}
    return change


def without(name):
    def change(headers):
        return {key: value for key, value in headers.items() if key != name}
    return change


def with_signature(make):
    def change(headers):
        return {**headers, "webhook-signature": make(headers["webhook-signature"], headers)}
    return change


def resigned(timestamp):
    """Headers a sender with the right key made at another time: a replay
    of an old webhook, or one dated ahead to outlive the window."""
    def change(headers):
        return signed(timestamp=int(time.time()) + timestamp)
    return change


def forged_id(msg_id):
    """A valid HMAC over an id with a full stop, which sign() refuses."""
    def change(headers):
        stamp = headers["webhook-timestamp"]
        return {**headers, "webhook-id": msg_id,
                "webhook-signature": hmac_of(KEY, f"{msg_id}.{stamp}.".encode() + BODY)}
    return change


def duplicated(name):
    def change(headers):
        return {**headers, name.title(): headers[name]}
    return change


HOSTILE = {
    # Forged: the right form, the wrong key or the wrong text.
    "other-secret": (lambda headers: signed(secret=OTHER), "no_match", None),
    "other-id": (replaced(**{"webhook-id": "msg_2"}), "no_match", None),
    "other-timestamp": (lambda headers: {**headers, "webhook-timestamp": str(int(headers["webhook-timestamp"]) - 1)},
                        "no_match", None),
    "truncated": (with_signature(lambda sig, _: sig[:-4]), "no_match", None),
    "truncated-to-version": (with_signature(lambda sig, _: "v1,"), "no_match", None),
    "other-version-only": (with_signature(lambda sig, _: sig.replace("v1,", "v2,")), "no_match", None),
    "signature-of-the-body-alone": (with_signature(lambda sig, _: hmac_of(KEY, BODY)), "no_match", None),
    "hex-digest": (with_signature(lambda sig, _: "v1," + base64.b64decode(sig[3:]).hex()), "no_match", None),
    "unpadded": (with_signature(lambda sig, _: sig.rstrip("=")), "no_match", None),
    "id-with-full-stop": (forged_id("msg.1"), "malformed_header", "webhook-id"),
    # Replayed, expired, dated ahead.
    "replayed-after-the-window": (resigned(-301), "expired", None),
    "a-day-old": (resigned(-86_400), "expired", None),
    "future-dated": (resigned(301), "future", None),
    "far-future": (resigned(10**10), "future", None),
    # Missing or malformed.
    "no-id": (without("webhook-id"), "missing_header", "webhook-id"),
    "no-timestamp": (without("webhook-timestamp"), "missing_header", "webhook-timestamp"),
    "no-signature": (without("webhook-signature"), "missing_header", "webhook-signature"),
    "no-headers": (lambda headers: {}, "missing_header", "webhook-id"),
    "kelvin-sign-in-name": (lambda headers: {("webhoo\u212a-id" if name == "webhook-id" else name): value
                                             for name, value in headers.items()}, "missing_header", "webhook-id"),
    "id-twice": (duplicated("webhook-id"), "malformed_header", "webhook-id"),
    "signature-twice": (duplicated("webhook-signature"), "malformed_header", "webhook-signature"),
    "empty-id": (replaced(**{"webhook-id": ""}), "malformed_header", "webhook-id"),
    "id-with-space": (replaced(**{"webhook-id": "msg 1"}), "malformed_header", "webhook-id"),
    "id-not-ascii": (replaced(**{"webhook-id": "消息"}), "malformed_header", "webhook-id"),
    "id-too-long": (replaced(**{"webhook-id": "m" * (MAX_ID_LENGTH + 1)}), "malformed_header", "webhook-id"),
    "negative-timestamp": (replaced(**{"webhook-timestamp": "-1"}), "malformed_header", "webhook-timestamp"),
    "signed-timestamp": (lambda headers: {**headers, "webhook-timestamp": "+" + headers["webhook-timestamp"]},
                         "malformed_header", "webhook-timestamp"),
    "spaced-timestamp": (lambda headers: {**headers, "webhook-timestamp": " " + headers["webhook-timestamp"]},
                         "malformed_header", "webhook-timestamp"),
    "fractional-timestamp": (lambda headers: {**headers, "webhook-timestamp": headers["webhook-timestamp"] + ".0"},
                             "malformed_header", "webhook-timestamp"),
    "fullwidth-digits": (lambda headers: {**headers, "webhook-timestamp": "".join(
        chr(ord(digit) + 0xFEE0) for digit in headers["webhook-timestamp"])}, "malformed_header", "webhook-timestamp"),
    "huge-timestamp": (replaced(**{"webhook-timestamp": "9" * 100_000}), "malformed_header", "webhook-timestamp"),
    "empty-signature": (with_signature(lambda sig, _: ""), "malformed_header", "webhook-signature"),
    "blank-signature": (with_signature(lambda sig, _: "   "), "malformed_header", "webhook-signature"),
    "no-version": (with_signature(lambda sig, _: sig[3:]), "malformed_header", "webhook-signature"),
    "empty-version": (with_signature(lambda sig, _: sig[2:]), "malformed_header", "webhook-signature"),
    "tab-separated": (with_signature(lambda sig, _: f"v1,AAAA\t{sig}"), "malformed_header", "webhook-signature"),
    "not-ascii": (with_signature(lambda sig, _: sig + " v1,签名"), "malformed_header", "webhook-signature"),
    "huge-signature-header": (with_signature(lambda sig, _: sig + " v1," + "A" * 10_000_000),
                              "malformed_header", "webhook-signature"),
    "too-many-signatures": (with_signature(lambda sig, _: " ".join(["v1,AAAA"] * MAX_SIGNATURES + [sig])),
                            "malformed_header", "webhook-signature"),
    "bytes-value": (lambda headers: {**headers, "webhook-signature": headers["webhook-signature"].encode()},
                    "malformed_header", "webhook-signature"),
}


@pytest.mark.parametrize("change, reason, header", HOSTILE.values(), ids=HOSTILE)
def test_hostile_headers_are_refused_with_their_reason(change, reason, header):
    error = refusal(change(signed()))
    assert (error.reason, getattr(error, "header", None)) == (reason, header)
    # The message is the same whatever failed: a forger learns nothing.
    assert str(error) == VERIFICATION_FAILED and error.args == (VERIFICATION_FAILED,)


ACCEPTED = {
    "among-others": with_signature(lambda sig, _: f"v1,AAAA v1a,{'B' * 88} {sig} v2,CCCC"),
    "one-of-two-senders-keys": with_signature(
        lambda sig, headers: f"{signed(secret=OTHER, timestamp=int(headers['webhook-timestamp']))['webhook-signature']} {sig}"),
    "spaces-around": with_signature(lambda sig, _: f"  {sig}   v1,AAAA "),
    "as-many-as-read": with_signature(lambda sig, _: " ".join(["v1,AAAA"] * (MAX_SIGNATURES - 1) + [sig])),
    "just-inside-the-past": resigned(-290),
    "just-inside-the-future": resigned(290),
}


@pytest.mark.parametrize("change", ACCEPTED.values(), ids=ACCEPTED)
def test_valid_signatures_among_others_are_accepted(change):
    verify(change(signed()), BODY, secret=SECRET)


def test_rotated_secrets():
    old = signed(secret=OTHER)
    verify(old, BODY, secret=[SECRET, OTHER])  # the new key and the old, while senders move
    verify(old, BODY, secret=(OTHER,))
    assert refusal(old, secret=[SECRET]).reason == "no_match"  # the old key retired
    both = {**old, "webhook-signature": old["webhook-signature"] + " " + signed(
        timestamp=int(old["webhook-timestamp"]))["webhook-signature"]}
    verify(both, BODY, secret=SECRET)  # a sender signing with both
    verify(both, BODY, secret=OTHER)


def test_the_tolerance_is_the_callers():
    old = signed(timestamp=int(time.time()) - 1000)
    assert refusal(old).reason == "expired"
    verify(old, BODY, secret=SECRET, tolerance=1100)
    assert refusal(signed(timestamp=int(time.time()) - 5), tolerance=0).reason == "expired"


@pytest.mark.parametrize("secret, error", [
    ("whsec_not base64!", ValueError),
    ("whsec_", ValueError),
    ("whsec_" + base64.b64encode(b"short").decode(), ValueError),  # a password, not a key
    ("whsec_" + base64.b64encode(bytes(65)).decode(), ValueError),
    ("passwordpasswordpassword", ValueError),  # base64, but an 18-byte key
    ("whsec_密钥", ValueError),
    ([], ValueError),
    (b"whsec_" + base64.b64encode(KEY), TypeError),
    ([SECRET, None], TypeError),
])
def test_a_malformed_secret_is_the_receivers_mistake_and_is_not_repeated(secret, error):
    with pytest.raises(error) as caught:
        verify(signed(), BODY, secret=secret)
    assert not isinstance(caught.value, WebhookVerificationError)
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    text = "".join(traceback.format_exception(caught.value))
    if isinstance(secret, str) and secret != "whsec_":
        assert secret.removeprefix("whsec_") not in text
    if isinstance(secret, str):
        with pytest.raises(error):
            sign(BODY, secret=secret, msg_id="m")


@pytest.mark.parametrize("body, tolerance, error", [
    ('{"a":1}', 300, TypeError),  # text: the bytes received count, not a re-encoding
    (None, 300, TypeError),
    (BODY, -1, ValueError),
    (BODY, math.nan, ValueError),
    (BODY, math.inf, ValueError),
    (BODY, True, ValueError),
    (BODY, "300", ValueError),
])
def test_the_receivers_own_mistakes_are_not_verification_failures(body, tolerance, error):
    with pytest.raises(error):
        verify(signed(), body, secret=SECRET, tolerance=tolerance)


@pytest.mark.parametrize("msg_id", ["", "msg.1", "msg\r\nX-Injected: 1", "msg 1", "消息", "m" * (MAX_ID_LENGTH + 1), None])
def test_sign_refuses_an_id_that_could_not_be_verified_or_would_break_the_header(msg_id):
    with pytest.raises(ValueError):
        sign(BODY, secret=SECRET, msg_id=msg_id)


@pytest.mark.parametrize("timestamp", [-1, True, 1.5, "1614265330"])
def test_sign_refuses_a_timestamp_that_is_not_whole_seconds(timestamp):
    with pytest.raises(ValueError):
        sign(BODY, secret=SECRET, msg_id="m", timestamp=timestamp)


def test_sign_takes_the_time_now_and_bytes_like_bodies():
    before = int(time.time())
    headers = sign(bytearray(BODY), secret=SECRET, msg_id="m")
    assert before <= int(headers["webhook-timestamp"]) <= int(time.time())
    verify(headers, memoryview(BODY), secret=SECRET)
    assert generate_secret() != generate_secret()
    verify(sign(BODY, secret=(fresh := generate_secret()), msg_id="m"), BODY, secret=fresh)


def test_the_error_names_no_secret_and_is_answered_401_without_its_reason():
    third = generate_secret()
    headers = signed(secret=OTHER)
    error = refusal(headers, secret=[SECRET, third])
    assert isinstance(error, AuthenticationError) and error.error_code is ErrorCode.AUTHENTICATION_ERROR
    # Neither the secrets nor the signatures they would have made.
    expected = [signed(secret=secret, timestamp=int(headers["webhook-timestamp"]))["webhook-signature"][3:]
                for secret in (SECRET, third)]
    shown = repr(error) + str(error) + "".join(traceback.format_exception(error)) + repr(vars(error))
    for secret_text in (SECRET.removeprefix("whsec_"), third.removeprefix("whsec_"), *expected):
        assert secret_text not in shown
    assert vars(error) == {"reason": "no_match"}
    reply = reply_for(ServiceResult.from_exception(error))
    assert reply.status == 401
    assert reply.body == {"is_success": False, "code": 1002, "msg": VERIFICATION_FAILED, "data": None}


def test_a_receiver_under_install_answers_401_and_logs_no_reason(caplog):
    received = []

    async def hooks(request):
        body = await request.body()
        verify(request.headers, body, secret=SECRET)
        received.append(body)
        return ResultResponse(ServiceResult.success())

    app = Starlette(routes=[Route("/hooks", hooks, methods=["POST"])])
    install(app)
    caplog.set_level(logging.DEBUG, logger="palvin.http")
    with client_for(app) as client:
        assert client.post("/hooks", content=BODY, headers=signed()).status_code == 200
        forged = client.post("/hooks", content=BODY, headers=signed(secret=OTHER))
        stale = client.post("/hooks", content=BODY, headers=signed(timestamp=int(time.time()) - 3600))
    assert received == [BODY]
    for answer in (forged, stale):
        assert answer.status_code == 401 and answer.json()["msg"] == VERIFICATION_FAILED
    assert forged.content == stale.content  # nothing tells one failure from the other
    logged = "".join(record.getMessage() for record in caplog.records)
    assert "WebhookVerificationError" in logged
    assert "no_match" not in logged and "expired" not in logged


# ---- receivers on 127.0.0.1 -------------------------------------------------------------------------------------


class Receiver:
    """An HTTP server on 127.0.0.1 that records each request and gives the
    next scripted answer (status, headers), else 204."""

    def __init__(self):
        self.requests = []
        self.answers = []
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                receiver.requests.append((self.path, dict(self.headers), body, time.time()))
                status, headers = receiver.answers.pop(0) if receiver.answers else (204, {})
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, format, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05})

    def url(self, path="/hooks"):
        return f"http://127.0.0.1:{self.port}{path}"


@pytest.fixture
def receiver():
    receiver = Receiver()
    receiver.thread.start()
    yield receiver
    receiver.server.shutdown()
    receiver.server.server_close()
    receiver.thread.join(10)


@pytest.fixture
def quiet_listener():
    """A port on 127.0.0.1 that listens and never accepts: a connection made
    to it waits in its queue, where the test looks for one."""
    listener = socket.create_server(("127.0.0.1", 0))
    yield listener
    listener.close()


def assert_nothing_arrived(listener):
    listener.setblocking(False)
    with pytest.raises(BlockingIOError):
        listener.accept()[0].close()


def read_request(conn):
    conn.settimeout(10)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                   if line.lower().startswith(b"content-length:")), 0)
    while len(body) < length:
        body += conn.recv(65536)
    return data


@contextlib.contextmanager
def tcp_server(handle, *, wrap=None):
    """A server on 127.0.0.1 that runs handle(conn, stop) in a thread for
    each connection (after wrap(conn), such as TLS); stop is set when the
    test is done, and every thread is joined."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.05)
    stop = threading.Event()
    threads = []

    def run(conn):
        with contextlib.suppress(OSError), conn:
            # A TLS socket takes the connection over; it is closed in turn.
            with wrap(conn) if wrap else contextlib.nullcontext(conn) as served:
                handle(served, stop)

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except TimeoutError:
                continue
            thread = threading.Thread(target=run, args=(conn,), daemon=True)
            thread.start()
            threads.append(thread)

    acceptor = threading.Thread(target=serve, daemon=True)
    acceptor.start()
    try:
        yield listener.getsockname()[1]
    finally:
        stop.set()
        acceptor.join(10)
        for thread in threads:
            thread.join(10)
        listener.close()


def send(url, **kwargs):
    kwargs.setdefault("allow_private", True)
    return deliver(url, BODY, secret=SECRET, msg_id="msg_1", **kwargs)


# ---- delivering -------------------------------------------------------------------------------------------------


def test_a_delivery_arrives_signed(receiver):
    before = int(time.time())
    outcome = send(receiver.url("/hooks?token=t0ken"))
    assert outcome == DeliveryOutcome(verdict=Verdict.DELIVERED, reason="accepted", status=204,
                                      host="127.0.0.1", address="127.0.0.1")
    [(path, headers, body, _)] = receiver.requests
    assert path == "/hooks?token=t0ken" and body == BODY
    assert headers["Host"] == f"127.0.0.1:{receiver.port}" and headers["Content-Type"] == "application/json"
    assert headers["User-Agent"].startswith("palvin/")
    assert headers["webhook-id"] == "msg_1" and before <= int(headers["webhook-timestamp"]) <= time.time()
    verify(headers, body, secret=SECRET)
    assert "t0ken" not in repr(outcome) and "hooks" not in repr(outcome)


def test_500_then_200_two_attempts_each_signed_afresh(receiver):
    receiver.answers[:] = [(500, {"Retry-After": "7"})]
    first = send(receiver.url())
    assert (first.verdict, first.reason, first.status, first.retry_after) == (Verdict.RETRY, "server_error", 500, 7)
    delay = retry_delay(1, first.retry_after)
    assert delay == 7  # the receiver asked for more than the schedule's 5 s
    time.sleep(1.1)  # the next attempt, in a later second: its own timestamp
    second = send(receiver.url())
    assert (second.verdict, second.status) == (Verdict.DELIVERED, 204)
    (_, one, body_one, _), (_, two, body_two, _) = receiver.requests
    assert one["webhook-id"] == two["webhook-id"] == "msg_1" and body_one == body_two == BODY
    assert int(two["webhook-timestamp"]) > int(one["webhook-timestamp"])
    assert one["webhook-signature"] != two["webhook-signature"]
    for headers in (one, two):
        verify(headers, BODY, secret=SECRET)


@pytest.mark.parametrize("status, headers, verdict, reason, retry_after", [
    (200, {}, Verdict.DELIVERED, "accepted", None),
    (202, {}, Verdict.DELIVERED, "accepted", None),
    (429, {"Retry-After": "120"}, Verdict.RETRY, "rate_limited", 120),
    (503, {"Retry-After": "an hour from now"}, Verdict.RETRY, "server_error", None),  # as a date, made below
    (502, {"Retry-After": "soon"}, Verdict.RETRY, "server_error", None),
    (400, {}, Verdict.REFUSED, "client_error", None),
    (404, {}, Verdict.REFUSED, "client_error", None),
    (410, {}, Verdict.REFUSED, "client_error", None),
    (418, {"Retry-After": "1"}, Verdict.REFUSED, "client_error", None),
], ids=["200", "202", "429", "503-date", "502-garbage", "400", "404", "410", "418"])
def test_statuses_classify(receiver, status, headers, verdict, reason, retry_after):
    if headers.get("Retry-After") == "an hour from now":
        headers = {"Retry-After": email.utils.formatdate(time.time() + 3600, usegmt=True)}
    receiver.answers[:] = [(status, headers)]
    outcome = send(receiver.url())
    assert (outcome.verdict, outcome.reason, outcome.status) == (verdict, reason, status)
    if status == 503:
        assert 3590 <= outcome.retry_after <= 3600
    else:
        assert outcome.retry_after == retry_after
    assert len(receiver.requests) == 1


def test_a_redirect_is_not_followed(receiver, quiet_listener):
    elsewhere = f"http://127.0.0.1:{quiet_listener.getsockname()[1]}/internal"
    receiver.answers[:] = [(301, {"Location": elsewhere})]
    outcome = send(receiver.url())
    assert (outcome.verdict, outcome.reason, outcome.status) == (Verdict.REFUSED, "redirect", 301)
    assert len(receiver.requests) == 1
    assert_nothing_arrived(quiet_listener)


def stall(conn, stop):
    read_request(conn)
    stop.wait(30)


def trickle(conn, stop):
    # Every read gets a byte well within any per-read timeout, and the
    # headers never end.
    read_request(conn)
    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: ")
    # For 20 s at most, so that a client without a deadline fails the test
    # rather than hanging it.
    for _ in range(400):
        if stop.wait(0.05):
            return
        conn.sendall(b"a")


def reset(conn, stop):
    read_request(conn)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def hang_up(conn, stop):
    read_request(conn)


def garbage(conn, stop):
    read_request(conn)
    conn.sendall(b"SSH-2.0-OpenSSH_9.6\r\n\r\n")


def interim_only(conn, stop):
    read_request(conn)
    conn.sendall(b"HTTP/1.1 102 Processing\r\n\r\n")


@pytest.mark.parametrize("handle, timeout, reason", [
    (stall, 0.5, "timeout"),
    (trickle, 1.0, "timeout"),
    (reset, 10, "connection"),
    (hang_up, 10, "connection"),
    (garbage, 10, "protocol"),
    (interim_only, 10, "protocol"),
], ids=["stalls", "trickles", "resets", "hangs-up", "not-http", "interim-status"])
def test_a_receiver_that_fails_is_worth_a_retry(handle, timeout, reason):
    with tcp_server(handle) as port:
        started = time.monotonic()
        outcome = send(f"http://127.0.0.1:{port}/hooks", timeout=timeout)
        elapsed = time.monotonic() - started
    assert (outcome.verdict, outcome.reason, outcome.address) == (Verdict.RETRY, reason, "127.0.0.1")
    if reason == "timeout":
        # One deadline for the attempt: cut off near it, not after the
        # minutes a byte-at-a-time answer could last.
        assert timeout <= elapsed < timeout + 5


def endless(chunked):
    def handle(conn, stop):
        read_request(conn)
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + (b"Transfer-Encoding: chunked\r\n\r\n" if chunked else b"\r\n"))
        chunk = b"%x\r\n%s\r\n" % (4096, b"x" * 4096) if chunked else b"x" * 4096
        while not stop.is_set():
            conn.sendall(chunk)  # until the client closes: a reset or a broken pipe ends it
    return handle


@pytest.mark.parametrize("chunked", [False, True], ids=["until-close", "chunked"])
def test_an_endless_answer_is_read_only_so_far(chunked):
    closed = threading.Event()
    handle = endless(chunked)

    def watched(conn, stop):
        try:
            handle(conn, stop)
        except OSError:
            closed.set()

    with tcp_server(watched) as port:
        started = time.monotonic()
        outcome = send(f"http://127.0.0.1:{port}/hooks", timeout=60, max_response_bytes=8192)
        elapsed = time.monotonic() - started
        assert closed.wait(10)  # the client hung up while the receiver was still sending
    assert (outcome.verdict, outcome.status) == (Verdict.DELIVERED, 200)
    assert elapsed < 30  # it stopped reading, rather than reading until the deadline


def test_a_closed_port_is_worth_a_retry():
    with socket.create_server(("127.0.0.1", 0)) as placeholder:
        port = placeholder.getsockname()[1]
    outcome = send(f"http://127.0.0.1:{port}/hooks")
    assert (outcome.verdict, outcome.reason) == (Verdict.RETRY, "connection")


@pytest.mark.parametrize("host", [
    "127.0.0.1", "localhost", "127.1", "2130706433", "0x7f000001", "0177.0.0.1",
    "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[::1]", "[64:ff9b::7f00:1]",
])
def test_an_internal_address_is_refused_before_any_connection(quiet_listener, host):
    port = quiet_listener.getsockname()[1]
    outcome = send(f"http://{host}:{port}/hooks", allow_private=False)
    assert (outcome.verdict, outcome.reason) == (Verdict.REFUSED, "address")
    assert not is_global_address(outcome.address)
    assert_nothing_arrived(quiet_listener)


def test_allow_private_reaches_localhost_by_name(receiver):
    outcome = send(f"http://localhost:{receiver.port}/hooks")
    assert (outcome.verdict, outcome.host) == (Verdict.DELIVERED, "localhost")
    [(_, headers, _, _)] = receiver.requests
    assert headers["Host"] == f"localhost:{receiver.port}"


def test_an_ipv4_mapped_address_is_connected_to_as_ipv4(receiver):
    outcome = send(f"http://[::ffff:127.0.0.1]:{receiver.port}/hooks")
    assert (outcome.verdict, outcome.address) == (Verdict.DELIVERED, "127.0.0.1")
    [(_, headers, _, _)] = receiver.requests
    assert headers["Host"] == f"[::ffff:127.0.0.1]:{receiver.port}"


def test_proxies_in_the_environment_are_not_used(receiver, quiet_listener, monkeypatch):
    proxy = f"http://127.0.0.1:{quiet_listener.getsockname()[1]}"
    for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.setenv(name, proxy)
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    assert send(receiver.url()).verdict is Verdict.DELIVERED
    assert len(receiver.requests) == 1
    assert_nothing_arrived(quiet_listener)


BAD_URLS = {
    "ftp": "ftp://127.0.0.1:{port}/hooks",
    "file": "file:///etc/passwd",
    "javascript": "javascript:alert(1)",
    "no-scheme": "//127.0.0.1:{port}/hooks",
    "userinfo": "http://user:pw@127.0.0.1:{port}/hooks",
    "userinfo-trick": "http://public.example@127.0.0.1:{port}/hooks",
    "space": "http://127.0.0.1:{port}/a b",
    "header-injection": "http://127.0.0.1:{port}/hooks\r\nX-Injected: 1",
    "nul": "http://127.0.0.1:{port}/\x00",
    "not-ascii": "http://例子.测试:{port}/hooks",
    "port-out-of-range": "http://127.0.0.1:99999/hooks",
    "port-zero": "http://127.0.0.1:0/hooks",
    "port-not-a-number": "http://127.0.0.1:8o/hooks",
    "no-host": "http://:{port}/hooks",
    "unclosed-bracket": "http://[::1:{port}/hooks",
    "not-ipv6-in-brackets": "http://[127.0.0.1]:{port}/hooks",
    "label-too-long": "http://" + "a" * 64 + ".example/hooks",
    "percent-in-host": "http://127.0.0.1%2f:{port}/hooks",
    "too-long": "http://127.0.0.1:{port}/" + "a" * 3000,
}


@pytest.mark.parametrize("url", BAD_URLS.values(), ids=BAD_URLS)
def test_bad_urls_are_refused_unsent(quiet_listener, url):
    url = url.format(port=quiet_listener.getsockname()[1])
    outcome = send(url)
    assert (outcome.verdict, outcome.reason) == (Verdict.REFUSED, "bad_url")
    with pytest.raises(ValueError) as caught:
        check_url(url)
    assert url not in str(caught.value)
    assert_nothing_arrived(quiet_listener)


@pytest.mark.parametrize("url", [
    "https://hooks.example.com/palvin?token=abc", "http://hooks.example.com", "HTTPS://Hooks.Example.COM:8443/x",
    "http://[2001:db8::1]:8080/", "https://xn--fsqu00a.xn--0zwm56d/", "http://a_b.example/",
])
def test_good_urls_pass_the_check(url):
    check_url(url)


@pytest.mark.parametrize("kwargs, error", [
    ({"secret": "whsec_short"}, ValueError),
    ({"msg_id": "a.b"}, ValueError),
    ({"timeout": 0}, ValueError),
    ({"timeout": math.inf}, ValueError),
    ({"max_response_bytes": -1}, ValueError),
    ({"body": "{}"}, TypeError),
])
def test_the_senders_own_mistakes_raise(quiet_listener, kwargs, error):
    arguments = {"secret": SECRET, "msg_id": "m", "body": BODY, **kwargs}
    body = arguments.pop("body")
    with pytest.raises(error):
        deliver(f"http://127.0.0.1:{quiet_listener.getsockname()[1]}/", body, allow_private=True, **arguments)
    assert_nothing_arrived(quiet_listener)


# ---- TLS --------------------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """A CA and two server certificates it signs: one for localhost, one for
    another name. Made with the openssl command, which Debian's
    ca-certificates brings along."""
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.skip("needs the openssl command to make a test CA")
    folder = tmp_path_factory.mktemp("tls")

    def run(*args):
        subprocess.run([openssl, *args], cwd=folder, check=True, capture_output=True, timeout=60)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=palvin test CA", "-keyout", "ca.key", "-out", "ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    for name in ("localhost", "elsewhere.example"):
        (folder / f"{name}.ext").write_text(
            f"subjectAltName=DNS:{name}\nbasicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
            "authorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem")
    return folder


@contextlib.contextmanager
def tls_receiver(certificates, name):
    """A TLS server on 127.0.0.1 with the certificate for ``name``; it records
    the server name each client asked for and each request, and answers 204."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificates / f"{name}.pem", certificates / f"{name}.key")
    names, requests = [], []
    context.sni_callback = lambda sslobj, server_name, ctx: names.append(server_name)

    def handle(conn, stop):
        requests.append(read_request(conn))
        conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")

    def wrap(conn):
        conn.settimeout(10)
        return context.wrap_socket(conn, server_side=True)

    with tcp_server(handle, wrap=wrap) as port:
        yield port, names, requests


def test_https_connects_by_address_and_checks_the_name(certificates, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates / "ca.pem"))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    with tls_receiver(certificates, "localhost") as (port, names, requests):
        outcome = send(f"https://localhost:{port}/hooks")
    assert (outcome.verdict, outcome.status, outcome.address) == (Verdict.DELIVERED, 204, "127.0.0.1")
    assert names == ["localhost"]  # the name, not the address, as the server name
    [request] = requests
    assert f"\r\nHost: localhost:{port}\r\n".encode() in request


def test_https_refuses_a_certificate_for_another_name_or_an_unknown_ca(certificates, monkeypatch):
    with tls_receiver(certificates, "localhost") as (port, names, requests):
        untrusted = send(f"https://localhost:{port}/hooks")  # the system's CAs do not know the test CA
        monkeypatch.setenv("SSL_CERT_FILE", str(certificates / "ca.pem"))
        monkeypatch.delenv("SSL_CERT_DIR", raising=False)
        by_address = send(f"https://127.0.0.1:{port}/hooks")  # the certificate names localhost only
    with tls_receiver(certificates, "elsewhere.example") as (other_port, _, other_requests):
        other_name = send(f"https://localhost:{other_port}/hooks")
    for outcome in (untrusted, by_address, other_name):
        assert (outcome.verdict, outcome.reason) == (Verdict.RETRY, "tls")
    assert requests == other_requests == []


def test_a_tls_handshake_that_never_comes_is_cut_off():
    with tcp_server(lambda conn, stop: stop.wait(30)) as port:
        started = time.monotonic()
        outcome = send(f"https://127.0.0.1:{port}/hooks", timeout=0.5)
        elapsed = time.monotonic() - started
    assert (outcome.verdict, outcome.reason) == (Verdict.RETRY, "timeout")
    assert 0.5 <= elapsed < 5.5


# ---- addresses, the schedule and the log line -------------------------------------------------------------------


@pytest.mark.parametrize("address", [
    "127.0.0.1", "10.0.0.1", "172.16.0.1", "192.168.1.1", "100.64.0.1", "169.254.169.254", "0.0.0.0",
    "255.255.255.255", "224.0.0.1", "239.255.255.250", "240.0.0.1", "192.0.2.1", "198.18.0.1", "192.0.0.8",
    "::1", "::", "fe80::1", "fe80::1%1", "fc00::1", "fd12::1", "fec0::1", "ff02::1", "ff0e::1", "2001:db8::1",
    "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::ffff:169.254.169.254", "::127.0.0.1", "64:ff9b::a00:1",
    "64:ff9b::7f00:1", "64:ff9b:1::1", "2002:7f00:1::1", "2002:808:808::1", "2001::1", "100::1",
])
def test_addresses_that_are_not_public(address):
    assert not is_global_address(address)


@pytest.mark.parametrize("address", [
    "8.8.8.8", "1.1.1.1", "93.184.215.14", "2606:4700::1111", "2001:4860:4860::8888", "::ffff:8.8.8.8",
    "64:ff9b::808:808",
])
def test_public_addresses(address):
    assert is_global_address(address)


def test_the_schedule():
    assert [retry_delay(attempt) for attempt in range(1, MAX_ATTEMPTS + 1)] == [
        5.0, 20.0, 80.0, 320.0, 1280.0, 1800.0, 1800.0, None]
    assert sum(retry_delay(attempt) for attempt in range(1, MAX_ATTEMPTS)) == 5305.0
    assert retry_delay(2, jitter=1.0) == 10.0 and retry_delay(2, jitter=0.5) == 15.0
    assert retry_delay(1, 60) == 60.0 and retry_delay(4, 60) == 320.0  # Retry-After as the least wait
    assert retry_delay(1, 60, jitter=1.0) == 60.0  # jitter never goes below it
    assert retry_delay(1, BACKOFF_CAP) == BACKOFF_CAP and retry_delay(1, BACKOFF_CAP + 1) is None
    assert retry_delay(2, attempts=2) is None and retry_delay(1, attempts=2) == 5.0
    assert retry_delay(10_000, attempts=20_000) == BACKOFF_CAP  # no overflow on the way to the cap
    # A broker with a shorter visibility timeout: a lower cap, for the schedule and for Retry-After.
    assert [retry_delay(attempt, cap=300) for attempt in range(1, 6)] == [5.0, 20.0, 80.0, 300.0, 300.0]
    assert retry_delay(1, 301, cap=300) is None


@pytest.mark.parametrize("args, kwargs", [
    ((0,), {}), ((-1,), {}), ((1.0,), {}), ((True,), {}), ((1, -1), {}), ((1, math.nan), {}), ((1, math.inf), {}),
    ((1,), {"jitter": -0.1}), ((1,), {"jitter": 1.5}), ((1,), {"jitter": math.nan}),
    ((1,), {"cap": 0}), ((1,), {"cap": math.inf}), ((1,), {"cap": math.nan}),
])
def test_the_schedule_refuses_nonsense(args, kwargs):
    with pytest.raises(ValueError):
        retry_delay(*args, **kwargs)


def test_one_line_for_a_webhook_given_up(receiver, caplog):
    receiver.answers[:] = [(503, {})]
    outcome = send(receiver.url("/hooks/private-path?token=t0ken"))
    caplog.set_level(logging.WARNING, logger="palvin.webhooks")
    log_undelivered(outcome, msg_id="msg_1", attempts=MAX_ATTEMPTS)
    [record] = caplog.records
    assert record.levelno == logging.WARNING and record.name == "palvin.webhooks"
    assert record.getMessage() == "webhook msg_1 to 127.0.0.1 not delivered after 8 attempts: retry, server_error, status 503"
    assert (record.palvin_webhook_id, record.palvin_webhook_host, record.palvin_webhook_attempts,
            record.palvin_webhook_reason, record.palvin_webhook_status) == ("msg_1", "127.0.0.1", 8, "server_error", 503)
    text = logging.Formatter().format(record) + repr(vars(record))
    for private in ("t0ken", "private-path", BODY.decode(), SECRET, SECRET.removeprefix("whsec_")):
        assert private not in text
    with pytest.raises(ValueError):
        log_undelivered(send(receiver.url()), msg_id="msg_1", attempts=1)
