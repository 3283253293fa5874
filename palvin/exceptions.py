"""The exceptions palvin raises, one class per error code with a failure of its own.

``palvin.handler.raise_for_error`` builds them as ``cls(message, extra_data=...,
**context)``; ``palvin.result.ServiceResult.from_exception`` reads back the
``error_code`` and ``error_msg`` of the instance. Each class states the code it
stands for as its ``error_code``; a class made for a custom code sets its own::

    class MyError(PalvinError):
        error_code = CustomErrorCode("MY_ERROR", "自定义错误")

An exception's ``repr`` names its class, code and message and the keys of
its ``extra_data`` and its context keywords, never their values: those are
user data (prompts, user ids), and the ``repr`` is what logs, Celery's task
events and retry libraries write. ``repr_with_user_data`` shows the values,
for a service that opts in to logging them.
"""

from __future__ import annotations

import copyreg
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from .codes import ErrorCode

if TYPE_CHECKING:
    from .registry import CustomErrorCode

__all__ = [
    "repr_with_user_data",
    "PalvinError",
    "ServiceError",
    "AuthenticationError",
    "RateLimitError",
    "QuotaExceededError",
    "ServiceTimeoutError",
    "ServiceBusyError",
    "InvalidParamsError",
    "PromptBanError",
    "ImageBanError",
    "ContentPolicyViolationError",
    "InvalidImageError",
    "ImageGenerateFailError",
    "NoImageResultError",
]


class PalvinError(Exception):
    """Base class of palvin's exceptions.

    ``error_msg`` is the message (``str(e)``), ``extra_data`` the context data
    given with it, and every further keyword argument is kept as an attribute
    of that name (``PalvinError("...", request_id="r1").request_id``), which
    type checkers read as ``Any``.
    """

    # Every instance has these two; in slots they are set without making the
    # instance's attribute dictionary, which only keyword context needs.
    __slots__ = ("error_msg", "extra_data")

    error_code: ErrorCode | CustomErrorCode = ErrorCode.UNKNOWN_ERROR
    error_msg: str | None
    extra_data: dict[str, Any] | None
    # BaseException's own, which __init__ stores (declared so that type
    # checkers read the store as BaseException's attribute, not a new one).
    args: tuple[Any, ...]

    def __init__(self, error_msg: str | None = None, extra_data: dict[str, Any] | None = None, **context: Any) -> None:
        # The exception's args are its message alone, after every __init__
        # (a second call, or a subclass's with a message of its own). Stored
        # directly: cheaper than checking what BaseException.__new__ stored.
        self.args = (error_msg,)
        if context:
            for name in context:
                # A keyword may add context, never replace what the exception
                # itself is made of (its args, traceback or code).
                if hasattr(type(self), name):
                    raise TypeError(f"{type(self).__name__}() got an unexpected keyword argument {name!r}")
        self.error_msg = error_msg
        self.extra_data = extra_data
        if context:
            self.__dict__.update(context)

    if TYPE_CHECKING:
        # Keyword context may be an attribute of any name, which type
        # checkers cannot know: they read one as Any. Only they see this
        # method, so at run time a name never given still raises AttributeError.
        def __getattr__(self, name: str) -> Any: ...

    def __str__(self) -> str:
        return "" if self.error_msg is None else str(self.error_msg)

    def __repr__(self) -> str:
        return _render(self, _hidden)

    def __reduce__(self) -> tuple[Any, ...]:
        # Rebuilt as pickle rebuilds a plain object: made by __new__ from the
        # args (which BaseException keeps), then given its attributes back by
        # name, slots included. The constructor is not called again, so a
        # subclass whose constructor takes more than the message comes back too.
        state = {"error_msg": self.error_msg, "extra_data": self.extra_data, **vars(self)}
        return (_newobj, (type(self), *self.args), state)


# What object.__reduce_ex__ names for the same: pickle writes it as its own
# opcode (the class, then __new__), and copy calls it.
_newobj: Callable[..., object] = getattr(copyreg, "__newobj__")


def repr_with_user_data(exc: PalvinError) -> str:
    """What ``repr(exc)`` shows, with the values it leaves out: each of
    ``extra_data``'s and of the context keywords, as its own ``repr`` shows
    it (which may raise, as any ``repr`` may). For logs whose service opted
    in to user data, such as ``log_user_data=True``."""
    return _render(exc, repr)


def _hidden(value: object) -> str:
    return "..."


def _render(exc: PalvinError, show: Callable[[object], str]) -> str:
    """``Class[code](message, extra_data={key: value}, keyword=value)``, each
    value as ``show`` gives it."""
    message = exc.error_msg
    parts = [repr(message) if message is None or isinstance(message, str) else f"<{type(message).__qualname__}>"]
    extra = exc.extra_data
    if isinstance(extra, dict):
        items = ", ".join(f"{_shown_key(key)}: {show(value)}" for key, value in extra.items())
        parts.append(f"extra_data={{{items}}}")
    else:
        parts.append("extra_data=None" if extra is None else f"extra_data={show(extra)}")
    parts += [f"{name}={show(value)}" for name, value in vars(exc).items()]
    return f"{type(exc).__name__}[{_shown_code(exc.error_code)}]({', '.join(parts)})"


def _shown_code(code: object) -> str:
    if isinstance(code, int):
        try:
            return str(int(code))
        except ValueError:  # more digits than the interpreter converts
            return f"<int of {int(code).bit_length()} bits>"
    value = getattr(code, "code", None)  # a custom code's string
    return repr(value) if isinstance(value, str) else f"<{type(code).__qualname__}>"


def _shown_key(key: object) -> str:
    try:
        return repr(key)
    except Exception:
        return f"<{type(key).__qualname__} key>"


# Each class declares its code's type again: from the value alone mypy would
# narrow it to ErrorCode, pyright would keep PalvinError's, and a subclass of
# a user's could not state a custom code under mypy.
class ServiceError(PalvinError):
    """The back end reported an error of its own."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.SERVICE_ERROR


class AuthenticationError(PalvinError):
    """The API key is invalid or expired."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.AUTHENTICATION_ERROR


class RateLimitError(PalvinError):
    """Too many requests in too short a time."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.RATE_LIMIT


class QuotaExceededError(PalvinError):
    """The account's quota or balance is used up."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.QUOTA_EXCEEDED


class ServiceTimeoutError(PalvinError):
    """The back end did not answer in time."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.SERVICE_TIMEOUT


class ServiceBusyError(PalvinError):
    """The back end is too busy to take the request."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.SERVICE_BUSY


class InvalidParamsError(PalvinError):
    """The request's parameters are invalid."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.INVALID_PARAMS


class PromptBanError(PalvinError):
    """The prompt contains forbidden content."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.PROMPT_BANNED


class ImageBanError(PalvinError):
    """The image contains forbidden content."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.IMAGE_BANNED


class ContentPolicyViolationError(PalvinError):
    """The request violates the platform's content policy."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.CONTENT_POLICY_VIOLATION


class InvalidImageError(PalvinError):
    """The image is invalid or damaged."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.INVALID_IMAGE


class ImageGenerateFailError(PalvinError):
    """Generating the image failed."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.IMAGE_GENERATE_FAIL


class NoImageResultError(PalvinError):
    """The model returned no image."""

    error_code: ErrorCode | CustomErrorCode = ErrorCode.NO_IMAGE_RESULT
