"""The exceptions palvin raises, one class per error code with a failure of its own.

``palvin.handler.raise_for_error`` builds them as ``cls(message, extra_data=...,
**context)``; ``palvin.result.ServiceResult.from_exception`` reads back the
``error_code`` and ``error_msg`` of the instance. Each class states the code it
stands for as its ``error_code``; a class made for a custom code sets its own::

    class MyError(PalvinError):
        error_code = CustomErrorCode("MY_ERROR", "自定义错误")
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .codes import ErrorCode

if TYPE_CHECKING:
    from .registry import CustomErrorCode

__all__ = [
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
        parts = [repr(self.error_msg), f"extra_data={self.extra_data!r}"]
        parts += [f"{name}={value!r}" for name, value in vars(self).items()]
        return f"{type(self).__name__}({', '.join(parts)})"

    def __reduce__(self) -> tuple[Any, ...]:
        # BaseException pickles its args and attribute dictionary; the slots
        # travel in the same state, which __setstate__ sets back by name.
        state = {"error_msg": self.error_msg, "extra_data": self.extra_data, **vars(self)}
        return (type(self), self.args, state)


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
