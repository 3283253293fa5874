"""palvin.retry: which failures are worth sending again, and how long to
wait, with the real stamina and tenacity driving a fake back end."""

import asyncio
import functools
import logging
import time

import httpx
import pytest
import stamina
import tenacity
from stamina.instrumentation import get_on_retry_hooks, set_on_retry_hooks

from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, QuotaExceededError, RateLimitError, ServiceTimeoutError
from palvin.handler import raise_for_error
from palvin.http import raise_for_response
from palvin.registry import CustomErrorCode
from palvin.retry import (BACKOFF_CAP, RETRYABLE, backoff, retryable, stamina_hook, tenacity_before_sleep,
                          wait_retry_after)


def test_every_code_has_a_row_with_a_one_line_reason():
    assert list(RETRYABLE) == list(ErrorCode)
    for row in RETRYABLE.values():
        assert type(row.retryable) is bool and row.reason and "\n" not in row.reason


@pytest.mark.parametrize("exc, expected", [
    (RateLimitError(), True),
    (type("Busy", (PalvinError,), {"error_code": ErrorCode.SERVICE_BUSY})(), True),
    (QuotaExceededError(), False),
    # a generation that timed out may have run, and been billed
    (ServiceTimeoutError(), False),
    (PalvinError(), False),
    (type("Queue", (PalvinError,), {"error_code": CustomErrorCode("QUEUE_FULL", retryable=True)})(), True),
    (type("Refused", (PalvinError,), {"error_code": CustomErrorCode("REFUSED")})(), False),
    (TimeoutError(), False),  # palvin knows nothing of it
    (httpx.ConnectError("refused"), False),
])
def test_retryable(exc, expected):
    assert retryable(exc) is expected


def limited(retry_after=None, code=ErrorCode.RATE_LIMIT):
    try:
        raise_for_error(code, extra_data=None if retry_after is None else {"retry_after": retry_after})
    except PalvinError as exc:
        return exc


@pytest.mark.parametrize("exc, kwargs, answer", [
    (limited(), {}, True),  # stamina's own backoff
    (limited(2), {}, 2.0),
    (limited(0), {}, 0.0),
    (limited(BACKOFF_CAP), {}, BACKOFF_CAP),
    (limited(BACKOFF_CAP + 1), {}, False),  # longer than the caller should hang
    (limited(8), {"cap": 5}, False),
    (limited(8), {"cap": 10}, 8.0),
    (limited(2, ErrorCode.QUOTA_EXCEEDED), {}, False),  # not retryable, whatever it asks
    (ValueError(), {}, False),
])
def test_backoff(exc, kwargs, answer):
    result = backoff(exc, **kwargs)
    assert result == answer and type(result) is type(answer)


# -- with stamina -----------------------------------------------------------------

class FlakyBackend:
    """A back end answering the given responses in turn, then 200."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = 0

    def __call__(self, request):
        self.calls += 1
        return self.answers.pop(0) if self.answers else httpx.Response(200, json={"url": "u"})


@pytest.fixture
def stamina_waits():
    """The waits stamina announces before each retry."""
    waits = []
    kept = get_on_retry_hooks()
    set_on_retry_hooks([lambda details: waits.append(details.wait_for)])
    try:
        yield waits
    finally:
        set_on_retry_hooks(kept)


FAST = {"wait_initial": 0.001, "wait_max": 0.001, "wait_jitter": 0, "timeout": 10}


def test_stamina_sync_sleeps_the_retry_after(stamina_waits):
    backend = FlakyBackend(httpx.Response(429, headers={"Retry-After": "0"}), httpx.Response(503))
    client = httpx.Client(transport=httpx.MockTransport(backend))

    @stamina.retry(on=backoff, attempts=3, **FAST)
    def generate():
        response = client.post("http://backend/v1/images")
        raise_for_response(response)
        return response.json()

    assert generate() == {"url": "u"} and backend.calls == 3
    # The back end's Retry-After exactly; then stamina's own backoff.
    assert stamina_waits == [0.0, 0.001]


def test_stamina_gives_up_at_once_on_what_no_retry_cures(stamina_waits):
    backend = FlakyBackend(httpx.Response(402), httpx.Response(429, headers={"Retry-After": "3600"}))
    client = httpx.Client(transport=httpx.MockTransport(backend))

    @stamina.retry(on=backoff, attempts=5, **FAST)
    def generate():
        raise_for_response(client.post("http://backend/v1/images"), credentials="client")

    with pytest.raises(QuotaExceededError):
        generate()
    with pytest.raises(RateLimitError):
        generate()  # an hour is past the cap: the failure now, not a hung request
    assert backend.calls == 2 and stamina_waits == []


def test_stamina_async_sleeps_the_retry_after(stamina_waits):
    attempts = []

    @stamina.retry(on=functools.partial(backoff, cap=1), attempts=3, **FAST)
    async def generate():
        attempts.append(time.monotonic())
        if len(attempts) < 3:
            raise_for_error(ErrorCode.SERVICE_BUSY, extra_data={"retry_after": 0.02})
        return "done"

    assert asyncio.run(generate()) == "done"
    assert stamina_waits == [0.02, 0.02]
    assert attempts[2] - attempts[0] >= 0.04  # it did sleep them


# -- with tenacity ----------------------------------------------------------------

def recording_sleep(slept):
    def sleep(seconds):
        slept.append(seconds)
    return sleep


def test_tenacity_sync_waits_the_retry_after_else_the_fallback():
    backend = FlakyBackend(httpx.Response(503, headers={"Retry-After": "7"}), httpx.Response(429))
    client = httpx.Client(transport=httpx.MockTransport(backend))
    slept = []
    retrying = tenacity.Retrying(
        retry=tenacity.retry_if_exception(retryable),
        wait=wait_retry_after(tenacity.wait_fixed(0.5)),
        stop=tenacity.stop_after_attempt(3),
        sleep=recording_sleep(slept),
        reraise=True,
    )
    for attempt in retrying:
        with attempt:
            raise_for_response(client.post("http://backend/v1/images"))
    assert backend.calls == 3 and slept == [7.0, 0.5]


def test_tenacity_stops_before_a_wait_too_long():
    backend = FlakyBackend(httpx.Response(429, headers={"Retry-After": "120"}))
    client = httpx.Client(transport=httpx.MockTransport(backend))
    slept = []

    @tenacity.retry(retry=tenacity.retry_if_exception(retryable), wait=wait_retry_after(tenacity.wait_fixed(0)),
                    stop=tenacity.stop_before_delay(30), sleep=recording_sleep(slept), reraise=True)
    def generate():
        raise_for_response(client.post("http://backend/v1/images"))

    with pytest.raises(RateLimitError):
        generate()
    assert backend.calls == 1 and slept == []


def test_tenacity_async_with_a_real_sleep():
    calls = []

    @tenacity.retry(retry=tenacity.retry_if_exception(retryable),
                    wait=wait_retry_after(tenacity.wait_fixed(0.001)),
                    stop=tenacity.stop_after_attempt(4), reraise=True)
    async def generate():
        calls.append(time.monotonic())
        if len(calls) == 1:
            raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 0.02})
        if len(calls) == 2:
            raise_for_error(ErrorCode.IMAGE_GENERATE_FAIL)
        if len(calls) == 3:
            raise_for_error(ErrorCode.PROMPT_BANNED)
        return "never"

    with pytest.raises(PalvinError) as caught:
        asyncio.run(generate())
    assert caught.value.error_code is ErrorCode.PROMPT_BANNED and len(calls) == 3
    assert calls[1] - calls[0] >= 0.02


# -- the line each retry logs --------------------------------------------------------

PROMPT = "秘密 prompt of user u1"


def flaky_generation():
    """Fails as a rate-limited back end, a custom code from a back end (whose
    string breaks lines) and a timeout of the HTTP library, then succeeds;
    each failure holds the prompt, as the README's examples put it there."""
    failures = [
        RateLimitError("慢", extra_data={"prompt": PROMPT, "retry_after": 0}, user=PROMPT),
        type("Odd", (PalvinError,), {"error_code": CustomErrorCode("ODD\nFORGED", retryable=True)})(
            PROMPT, extra_data={"prompt": PROMPT}),
        httpx.ReadTimeout(PROMPT),
    ]

    def generate(prompt):
        if failures:
            raise failures.pop(0)
        return "u"

    return generate


def retried(exc):
    return isinstance(exc, (PalvinError, httpx.ReadTimeout))


LINES = [("attempt 1 failed with RATE_LIMIT; retrying in 0.00 s", 1003, "RATE_LIMIT"),
         # Escaped on the line and in the field: one format string may write either.
         ("attempt 2 failed with ODD\\nFORGED; retrying in 0.00 s", "ODD\nFORGED", "ODD\\nFORGED"),
         ("attempt 3 failed with ReadTimeout; retrying in 0.00 s", None, "ReadTimeout")]


def retry_lines(caplog):
    records = [record for record in caplog.records if record.name == "palvin.retry"]
    # No user data anywhere in the record: its text, its arguments or its fields.
    assert PROMPT not in caplog.text
    assert all(PROMPT not in repr(vars(record)) for record in caplog.records)
    return [(record.getMessage(), record.palvin_code, record.palvin_code_name) for record in records]


def test_stamina_hook_logs_the_code_attempt_and_wait_only(caplog):
    caplog.set_level(logging.DEBUG)
    kept = get_on_retry_hooks()
    set_on_retry_hooks([stamina_hook])
    try:
        generate = stamina.retry(on=retried, attempts=4, wait_initial=0, wait_max=0, wait_jitter=0)(flaky_generation())
        assert generate(PROMPT) == "u"
    finally:
        set_on_retry_hooks(kept)
    assert retry_lines(caplog) == LINES


def test_tenacity_before_sleep_logs_the_code_attempt_and_wait_only(caplog):
    caplog.set_level(logging.DEBUG)
    generate = tenacity.retry(retry=tenacity.retry_if_exception(retried), stop=tenacity.stop_after_attempt(4),
                              before_sleep=tenacity_before_sleep, sleep=lambda seconds: None)(flaky_generation())
    assert generate(PROMPT) == "u"
    assert retry_lines(caplog) == LINES
