"""Webhooks through Celery: a finished job's body delivered to the URL its
submitter gave, by a task of palvin's own that signs each attempt afresh
and retries.

``palvin.celery.install(app, webhooks=True, webhook_secret=...)`` calls
``enable_webhooks``, which registers the delivery task (``WEBHOOK_TASK``)
on the app and keeps the secret in this process; ``submit(...,
webhook_url=...)`` checks the URL with ``webhook_target`` and sends it with
the job; when the job ends, the worker hands its body to ``send_webhook``,
which queues the delivery task. The task makes one attempt with
``palvin.webhooks.deliver``, and on a verdict worth another try retries
itself (``Task.retry``) after ``retry_delay``; a refusal, or the last
attempt, ends in one line of ``log_undelivered``.

The secret never crosses the broker: the task's arguments are the URL, the
body and the webhook id, and the task reads the secret in the worker, from
what ``install`` was given or else the app's setting
``palvin_webhook_secret``. Settings, read by the worker at each attempt:

- ``palvin_webhook_secret``: the secret (``whsec_...``), unless ``install``
  was given one;
- ``palvin_webhook_allow_private``: deliver to addresses that are not public
  (default False; ``install``'s ``webhook_allow_private`` wins);
- ``palvin_webhook_timeout``: seconds per attempt (``DELIVERY_TIMEOUT``);
- ``palvin_webhook_max_attempts``: attempts in all (``MAX_ATTEMPTS``);
- ``palvin_webhook_backoff_cap``: the longest wait between two attempts
  (``BACKOFF_CAP``), and never more than half the broker's
  ``visibility_timeout`` when ``broker_transport_options`` names one.
"""

from __future__ import annotations

import importlib
import json
import math
import random
import weakref
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any, Final, NamedTuple, Protocol, cast
from urllib.parse import urlsplit

from palvin._facts import LANGUAGES, Language
from palvin.jobs import Job
from palvin.webhooks import (
    BACKOFF_CAP,
    DELIVERY_TIMEOUT,
    LOGGER,
    MAX_ATTEMPTS,
    Verdict,
    check_url,
    deliver,
    generate_secret,
    log_undelivered,
    retry_delay,
    sign,
)

if TYPE_CHECKING:
    from celery import Celery  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]

__all__ = [
    "ALLOW_PRIVATE_SETTING",
    "ATTEMPTS_SETTING",
    "BACKOFF_CAP_SETTING",
    "SECRET_SETTING",
    "TIMEOUT_SETTING",
    "WEBHOOK_HEADER",
    "WEBHOOK_TASK",
    "enable_webhooks",
    "send_webhook",
    "webhook_id",
    "webhook_target",
]

WEBHOOK_TASK: Final[str] = "palvin.deliver_webhook"
"""The delivery task's name, for ``task_routes`` (a queue of its own keeps
webhooks from waiting behind generations)."""

WEBHOOK_HEADER: Final[str] = "palvin_webhook"
"""The message header (and member of the job's record) that holds where a
job's webhook goes: ``{"url": ..., "language": ...}``."""

SECRET_SETTING: Final[str] = "palvin_webhook_secret"
ALLOW_PRIVATE_SETTING: Final[str] = "palvin_webhook_allow_private"
TIMEOUT_SETTING: Final[str] = "palvin_webhook_timeout"
ATTEMPTS_SETTING: Final[str] = "palvin_webhook_max_attempts"
BACKOFF_CAP_SETTING: Final[str] = "palvin_webhook_backoff_cap"
"""The app settings the delivery task reads (see the module)."""

# A key used only to ask sign() whether it takes an id: the same rule, from
# the function that applies it.
_PROBE_SECRET: Final = generate_secret()
_REJECT: Final[type[Exception]] = getattr(importlib.import_module("celery.exceptions"), "Reject")


class _Conf(Protocol):
    def get(self, key: str, default: object = None) -> object: ...


class _App(Protocol):
    @property
    def conf(self) -> _Conf: ...
    def task(self, *args: Any, **options: Any) -> Callable[[Callable[..., None]], object]: ...
    def send_task(self, name: str, args: object = None, kwargs: object = None, **options: Any) -> object: ...


class _Request(Protocol):
    @property
    def retries(self) -> int: ...


class _Task(Protocol):
    @property
    def app(self) -> _App: ...
    @property
    def request(self) -> _Request: ...
    def retry(self, *, countdown: float, throw: bool, **options: Any) -> Exception: ...


class _Given(NamedTuple):
    """What ``install`` was given for an app, in this process only."""

    secret: str | None
    allow_private: bool | None


class _Settings(NamedTuple):
    secret: str
    allow_private: bool
    timeout: float
    attempts: int
    cap: float


_enabled: weakref.WeakKeyDictionary[object, _Given] = weakref.WeakKeyDictionary()


def enable_webhooks(app: Celery, *, secret: str | None = None, allow_private: bool | None = None) -> None:
    """Register the delivery task on ``app`` (once) and keep what ``install``
    was given; a secret given is checked now. Raises ValueError (or
    TypeError) for a malformed secret, in a message that does not hold it."""
    if secret is not None:
        _check_secret(secret, "webhook_secret")
    if allow_private is not None and not isinstance(allow_private, bool):  # pyright: ignore[reportUnnecessaryIsInstance]
        raise TypeError(f"webhook_allow_private must be a bool, not {type(allow_private).__name__}")
    view = cast(_App, app)
    if app not in _enabled:
        # max_retries=None: the task counts its attempts itself. acks_late:
        # a worker lost in mid-attempt leaves the message to be delivered
        # again, which a receiver that de-duplicates by id takes once.
        view.task(name=WEBHOOK_TASK, bind=True, ignore_result=True, max_retries=None, acks_late=True,
                  shared=False)(_deliver_task)
    _enabled[app] = _Given(secret, allow_private)


def webhook_target(app: Celery, url: str, language: Language) -> dict[str, str]:
    """What ``submit`` sends with a job whose webhook goes to ``url``: checked
    now (``check_url``), so that a URL the worker would refuse unsent is
    refused to the caller. Raises RuntimeError when ``install`` did not
    enable webhooks for ``app`` or no secret is set, ValueError for a URL
    or language that cannot be delivered."""
    if app not in _enabled:
        raise RuntimeError("palvin.celery.install(app, webhooks=True) must run before a job with a webhook is submitted")
    _settings(cast(_App, app))  # the worker reads the same settings: a missing secret shows here first
    check_url(url)
    if language not in LANGUAGES:
        raise ValueError(f"a webhook's language is one of {', '.join(LANGUAGES)}, not {language!r}")
    return {"url": url, "language": language}


def webhook_id(job_id: str) -> str:
    """The ``webhook-id`` of a job's webhook, the same for every attempt.
    Raises ValueError for a job id the header cannot carry."""
    msg_id = f"job_{job_id}"
    sign(b"", secret=_PROBE_SECRET, msg_id=msg_id)
    return msg_id


def send_webhook(app: Celery, job: Job[Any], target: Mapping[str, object]) -> None:
    """Queue the delivery of ``job``'s body (``to_dict`` in the target's
    language, as a poll of it reads) to the target's URL. Called in the
    worker as a job ends; never raises: a webhook that cannot be queued is
    one ERROR line on ``palvin.webhooks`` (its id and host, nothing else)."""
    url, language = target.get("url"), target.get("language")
    if not isinstance(url, str) or language not in LANGUAGES:
        return  # not a target submit wrote
    msg_id = f"job_{job.id}"
    try:
        webhook_id(job.id)
        body = json.dumps(job.to_dict(language=language), ensure_ascii=False, allow_nan=False,
                          separators=(",", ":"))
        # Not added to the job's own result as a child task: it is no part of the job.
        cast(_App, app).send_task(WEBHOOK_TASK, (url, body, msg_id), ignore_result=True, add_to_parent=False,
                                  argsrepr=_args_repr(msg_id))
    except Exception as exc:  # a body JSON cannot hold, a broker gone
        host = urlsplit(url).hostname
        LOGGER.error("webhook %s to %s not sent: %s", msg_id, host, type(exc).__name__,
                     extra={"palvin_webhook_id": msg_id, "palvin_webhook_host": host})


def _deliver_task(task: _Task, url: str, body: str, msg_id: str) -> None:
    """One attempt; a later one queued when worth it, else one line logged."""
    app = task.app
    attempt = task.request.retries + 1
    try:
        settings = _settings(app)
    except (TypeError, ValueError, RuntimeError) as exc:
        LOGGER.error("webhook %s not sent: %s", msg_id, exc, extra={"palvin_webhook_id": msg_id})
        return
    outcome = deliver(url, body.encode("utf-8"), secret=settings.secret, msg_id=msg_id, timeout=settings.timeout,
                      allow_private=settings.allow_private)
    if outcome.verdict is Verdict.DELIVERED:
        return
    delay = None
    if outcome.verdict is Verdict.RETRY:
        delay = retry_delay(attempt, outcome.retry_after, jitter=random.random(), attempts=settings.attempts,
                            cap=settings.cap)
    if delay is not None:
        try:
            retry = task.retry(countdown=delay, throw=False, argsrepr=_args_repr(msg_id))
        except _REJECT:
            pass  # the broker took no retry: given up, as below
        else:
            raise retry
    log_undelivered(outcome, msg_id=msg_id, attempts=attempt)


def _args_repr(msg_id: str) -> str:
    # What Celery logs and sends in events for the task's arguments: the
    # URL's query may hold the receiver's token, and the body the job's data.
    return f"(<url>, <body>, {msg_id!r})"


def _settings(app: _App) -> _Settings:
    given = _enabled.get(app) or _Given(None, None)
    conf = app.conf
    secret: object = given.secret
    if secret is None:
        secret = conf.get(SECRET_SETTING)
        if secret is None:
            raise RuntimeError(f"no webhook secret: give install webhook_secret=, or set the app's {SECRET_SETTING}")
        _check_secret(secret, SECRET_SETTING)
    allow_private = given.allow_private
    if allow_private is None:
        setting = conf.get(ALLOW_PRIVATE_SETTING, False)
        if not isinstance(setting, bool):
            raise TypeError(f"{ALLOW_PRIVATE_SETTING} must be a bool, not {type(setting).__name__}")
        allow_private = setting
    timeout = _seconds(conf.get(TIMEOUT_SETTING, DELIVERY_TIMEOUT), TIMEOUT_SETTING)
    cap = _seconds(conf.get(BACKOFF_CAP_SETTING, BACKOFF_CAP), BACKOFF_CAP_SETTING)
    # A countdown longer than the broker's visibility timeout has the broker
    # hand the retry out a second time; half of it leaves room for the
    # time the message waited before a worker took it.
    options = conf.get("broker_transport_options")
    visibility = cast(Mapping[str, object], options).get("visibility_timeout") if isinstance(options, Mapping) else None
    if isinstance(visibility, (int, float)) and not isinstance(visibility, bool) and 0 < visibility < math.inf:
        cap = min(cap, visibility / 2)
    attempts = conf.get(ATTEMPTS_SETTING, MAX_ATTEMPTS)
    if type(attempts) is not int or attempts < 1:
        raise ValueError(f"{ATTEMPTS_SETTING} must be a whole number, 1 or more")
    return _Settings(cast(str, secret), allow_private, timeout, attempts, cap)


def _check_secret(secret: object, name: str) -> None:
    try:
        sign(b"", secret=cast(str, secret), msg_id="check")
    except (TypeError, ValueError) as exc:
        # sign's own message names no secret; this one says where it came from.
        raise type(exc)(f"{name}: {exc}") from None


def _seconds(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < math.inf:
        raise ValueError(f"{name} must be a positive number of seconds")
    return float(value)
