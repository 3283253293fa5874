"""palvin.celery's webhooks with Celery's in-memory broker and cache backend
and a worker in a thread (the solo pool), delivering to a receiver on
127.0.0.1: what crosses the broker (never the secret), what submit refuses,
and how install and the settings are checked. With Redis, prefork workers
and receivers that fail: tests/test_webhooks_live.py."""

import json
import time
import uuid
from datetime import datetime

import pytest
from celery import Celery
from celery.contrib.testing.worker import start_worker
from celery.signals import before_task_publish

from palvin._context import serving
from palvin.celery import WEBHOOK_TASK, install, job_for, submit
from palvin.codes import ErrorCode
from palvin.handler import raise_for_error
from palvin.webhooks import generate_secret, verify
from test_webhooks import receiver  # noqa: F401  # the fixture: an HTTP server on 127.0.0.1 that records

WAIT = 10  # seconds for anything the worker does
SECRET = generate_secret()
VISIBILITY_TIMEOUT = 2

app = Celery("palvin-webhooks-unit", broker="memory://", backend="cache+memory://", set_as_current=False,
             broker_transport_options={"polling_interval": 0.01, "visibility_timeout": VISIBILITY_TIMEOUT})
app.conf.update(palvin_webhook_allow_private=True, palvin_webhook_timeout=2)
install(app, webhooks=True, webhook_secret=SECRET)


@app.task
def banned(prompt):
    raise_for_error(ErrorCode.PROMPT_BANNED, extra_data={"prompt": prompt})


@pytest.fixture(scope="module")
def worker():
    with start_worker(app, pool="solo", perform_ping_check=False, loglevel="CRITICAL", shutdown_timeout=WAIT):
        yield


@pytest.fixture
def published():
    """Every message published in this process while the test runs: (headers, body as JSON, time)."""
    messages = []

    def keep(body=None, headers=None, **_):
        messages.append((headers, json.dumps(body, ensure_ascii=False), time.time()))

    before_task_publish.connect(keep, weak=False)
    yield messages
    before_task_publish.disconnect(keep)


def arrived(requests, count):
    deadline = time.monotonic() + WAIT
    while len(requests) < count:
        assert time.monotonic() < deadline, f"{len(requests)} of {count} requests arrived"
        time.sleep(0.02)
    return requests


def test_what_crosses_the_broker_is_never_the_secret(worker, receiver, published):
    receiver.answers[:] = [(500, {})]
    job = submit(banned, ("一只猫",), webhook_url=receiver.url("/hooks?token=t0ken"), webhook_language="en")
    first, second = arrived(receiver.requests, 2)
    for _, headers, body, _ in (first, second):
        verify(headers, body, secret=SECRET)
    assert json.loads(second[2]) == job_for(job.id, app).to_dict(language="en")

    [job_message] = [message for message in published if message[0]["id"] == job.id]
    assert job_message[0]["palvin_webhook"] == {"url": receiver.url("/hooks?token=t0ken"), "language": "en"}
    deliveries = [message for message in published if message[0]["task"] == WEBHOOK_TASK]
    assert len(deliveries) == 2  # the first attempt, and its retry
    for headers, body, _ in deliveries:
        args, kwargs, _ = json.loads(body)
        assert args == [receiver.url("/hooks?token=t0ken"), first[2].decode(), f"job_{job.id}"] and kwargs == {}
        # What Celery logs and puts in events of the arguments: neither the URL nor the body.
        assert headers["argsrepr"] == f"(<url>, <body>, 'job_{job.id}')"
    key = SECRET.removeprefix("whsec_")
    assert not [message for message in published if key in message[1] or key in json.dumps(message[0])]


def test_a_retry_waits_less_than_half_the_broker_s_visibility_timeout(worker, receiver, published):
    # The schedule's first wait is 5 s, more than the broker would hold the
    # retry's message before handing it out a second time.
    receiver.answers[:] = [(503, {})]
    job = submit(banned, ("p",), webhook_url=receiver.url())
    arrived(receiver.requests, 2)
    [(headers, _, sent_at)] = [message for message in published
                               if message[0]["task"] == WEBHOOK_TASK and message[0]["retries"] == 1]
    assert headers["id"] and f"job_{job.id}" in headers["argsrepr"]
    assert 0 < datetime.fromisoformat(headers["eta"]).timestamp() - sent_at <= VISIBILITY_TIMEOUT / 2


def test_the_language_is_the_request_s_when_none_is_given(worker, receiver):
    with serving("r1", "en-GB, zh;q=0.5"):
        english = submit(banned, ("p",), webhook_url=receiver.url())
    chinese = submit(banned, ("p",), webhook_url=receiver.url())
    arrived(receiver.requests, 2)
    bodies = {json.loads(body)["id"]: json.loads(body) for _, _, body, _ in receiver.requests}
    assert bodies[english.id]["result"]["msg"] == "The prompt contains prohibited content"
    assert bodies[chinese.id]["result"]["msg"] == "提示词包含违禁内容"


@pytest.mark.parametrize("url, kwargs", [
    ("ftp://client.example/hook", {}),
    ("https://user:pass@client.example/hook", {}),
    ("https://client.example/" + "a" * 3000, {}),
    ("https://客户.example/hook", {}),
    ("https://client.example/hook", {"webhook_language": "fr"}),
    ("https://client.example/hook", {"task_id": "job.with.dots"}),
], ids=["scheme", "credentials", "too long", "not ASCII", "language", "id"])
def test_submit_refuses_a_webhook_it_could_not_deliver_and_sends_nothing(published, url, kwargs):
    kwargs.setdefault("task_id", str(uuid.uuid4()))
    with pytest.raises(ValueError):
        submit(banned, ("p",), webhook_url=url, **kwargs)
    assert published == []
    assert job_for(kwargs["task_id"], app) is None  # no record left behind


def fresh_app():
    # The in-memory broker's queues are the process's: a queue of its own
    # keeps this app's messages from the module's worker.
    name = f"palvin-webhooks-{uuid.uuid4()}"
    return Celery(name, broker="memory://", backend="cache+memory://", set_as_current=False, task_default_queue=name,
                  broker_transport_options={"polling_interval": 0.01})


@pytest.mark.parametrize("kwargs, error, match", [
    ({"webhook_secret": SECRET}, ValueError, "webhooks=True"),
    ({"webhook_allow_private": True}, ValueError, "webhooks=True"),
    ({"webhooks": True, "webhook_secret": "whsec_not base64"}, ValueError, "webhook_secret: .*base64"),
    ({"webhooks": True, "webhook_secret": "whsec_" + "QUJD" * 4}, ValueError, "webhook_secret: .*12"),
    ({"webhooks": True, "webhook_secret": b"whsec_"}, TypeError, "webhook_secret"),
    ({"webhooks": True, "webhook_secret": SECRET, "webhook_allow_private": "yes"}, TypeError, "bool"),
], ids=["secret without webhooks", "allow_private without webhooks", "not base64", "short key", "bytes", "not a bool"])
def test_install_refuses(kwargs, error, match):
    with pytest.raises(error, match=match) as caught:
        install(fresh_app(), **kwargs)
    assert "not base64" not in str(caught.value) and "QUJD" not in str(caught.value)


@pytest.mark.parametrize("settings, error, match", [
    ({}, RuntimeError, "palvin_webhook_secret"),
    ({"palvin_webhook_secret": "whsec_QUJD"}, ValueError, "palvin_webhook_secret: .*3"),
    ({"palvin_webhook_secret": SECRET, "palvin_webhook_allow_private": "yes"}, TypeError, "allow_private"),
    ({"palvin_webhook_secret": SECRET, "palvin_webhook_timeout": 0}, ValueError, "palvin_webhook_timeout"),
    ({"palvin_webhook_secret": SECRET, "palvin_webhook_backoff_cap": float("inf")}, ValueError, "backoff_cap"),
    ({"palvin_webhook_secret": SECRET, "palvin_webhook_max_attempts": 0}, ValueError, "max_attempts"),
    ({"palvin_webhook_secret": SECRET, "palvin_webhook_max_attempts": 2.5}, ValueError, "max_attempts"),
], ids=["no secret", "short secret", "allow_private", "timeout", "cap", "attempts", "fractional attempts"])
def test_the_settings_are_checked_when_a_job_with_a_webhook_is_submitted(published, settings, error, match):
    other = fresh_app()
    other.conf.update(settings)
    install(other, webhooks=True)
    task = other.task(banned.run, name="other.banned")
    with pytest.raises(error, match=match):
        submit(task, ("p",), webhook_url="https://client.example/hook")
    assert published == []


def test_the_secret_may_be_the_app_s_setting(worker, receiver):
    other = fresh_app()
    setting = generate_secret()
    other.conf.update(palvin_webhook_secret=setting, palvin_webhook_allow_private=True)
    install(other, webhooks=True)
    task = other.task(banned.run, name="other.banned")
    with start_worker(other, pool="solo", perform_ping_check=False, loglevel="CRITICAL", shutdown_timeout=WAIT):
        job = submit(task, ("p",), webhook_url=receiver.url())
        [(_, headers, body, _)] = arrived(receiver.requests, 1)
    verify(headers, body, secret=setting)
    assert headers["webhook-id"] == f"job_{job.id}"
