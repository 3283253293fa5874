"""The Celery app of the end-to-end job tests, imported by the prefork
workers (``celery -A celery_jobs_tasks worker -P prefork``) and by the tests
that submit to them.

Both sides read the Redis URL from PALVIN_TEST_REDIS_URL; the tests set it
(and the app's settings) before the app first connects.

Webhooks are delivered by the workers, with the settings made here: small
waits, so that a test sees every attempt in seconds, and receivers on
127.0.0.1 allowed unless PALVIN_TEST_WEBHOOK_PRIVATE is "0". The delivery
task goes to the queue PALVIN_TEST_WEBHOOK_QUEUE names ("jobs"), which the
worker that sends it serves.
"""

import os
import time

from celery import Celery

from palvin.celery import WEBHOOK_TASK, install
from palvin.codes import ErrorCode
from palvin.handler import raise_for_error
from palvin.http import fail_with_retry_after
from palvin.result import ServiceResult

REDIS_URL = os.environ.get("PALVIN_TEST_REDIS_URL", "redis://127.0.0.1:9/0")

app = Celery("palvin_jobs_test", broker=REDIS_URL, backend=REDIS_URL)
app.conf.update(
    broker_connection_retry_on_startup=True,
    # Bounded: a test never waits on a broker that went away.
    broker_connection_max_retries=3,
    result_expires=600,
    worker_hijack_root_logger=False,
    # One task per process at a time: a task sent later waits in Redis.
    worker_prefetch_multiplier=1,
    task_routes={WEBHOOK_TASK: {"queue": os.environ.get("PALVIN_TEST_WEBHOOK_QUEUE", "jobs")}},
    palvin_webhook_allow_private=os.environ.get("PALVIN_TEST_WEBHOOK_PRIVATE", "1") != "0",
    palvin_webhook_timeout=1.0,
    palvin_webhook_backoff_cap=2.5,
    palvin_webhook_max_attempts=3,
)
# A fixed test key: the tests verify what the receivers get with it.
WEBHOOK_SECRET = "whsec_QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY="
install(app, webhooks=True, webhook_secret=WEBHOOK_SECRET)


@app.task
def ping():
    return "pong"


@app.task
def sleeping(seconds, value=None):
    time.sleep(seconds)
    return value


@app.task
def outcome(kind, seconds=0.0):
    time.sleep(seconds)
    if kind == "returned failure":
        # The back end's rate limit, with the wait it asked for.
        return fail_with_retry_after(ErrorCode.RATE_LIMIT, 120, extra_data={"prompt": "一只猫"})
    if kind == "raised":
        raise_for_error(ErrorCode.PROMPT_BANNED, extra_data={"prompt": "一只猫"})
    if kind == "foreign":
        raise RuntimeError("db at 10.0.0.5 refused")
    return ServiceResult.success({"url": "https://images.example/cat.png"})
