"""palvin: error codes, exception dispatch and uniform results for services
that call an image-generation back end.

The public names of the package's modules can be imported from the package
itself (``from palvin import ErrorCode, ServiceResult, raise_for_error``).
Importing the package loads none of its modules: each is loaded when one of
its names is first used, and only that module (with what it imports itself).
"""

__version__ = "0.1.0"

# Which module each exported name comes from. The type checkers read the
# imports below instead; tests compare the two lists.
_EXPORTS = {
    "ERROR_CODE_MESSAGES": "codes",
    "ErrorCode": "codes",
    "get_error_message": "codes",
    "raise_for_error": "handler",
    "register_error_code": "handler",
    "ServiceResult": "result",
    "CustomErrorCode": "registry",
    "PalvinError": "exceptions",
    "ServiceError": "exceptions",
    "AuthenticationError": "exceptions",
    "RateLimitError": "exceptions",
    "QuotaExceededError": "exceptions",
    "ServiceTimeoutError": "exceptions",
    "ServiceBusyError": "exceptions",
    "InvalidParamsError": "exceptions",
    "PromptBanError": "exceptions",
    "ImageBanError": "exceptions",
    "ContentPolicyViolationError": "exceptions",
    "InvalidImageError": "exceptions",
    "ImageGenerateFailError": "exceptions",
    "NoImageResultError": "exceptions",
    "request_id": "_context",
    "repr_with_user_data": "exceptions",
}

__all__ = [
    "ERROR_CODE_MESSAGES",
    "ErrorCode",
    "get_error_message",
    "raise_for_error",
    "register_error_code",
    "ServiceResult",
    "CustomErrorCode",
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
    "request_id",
    "repr_with_user_data",
]

# Type checkers take any name TYPE_CHECKING as true; at run time it is False
# without importing typing, which `import palvin` alone would not need.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._context import request_id
    from .codes import ERROR_CODE_MESSAGES, ErrorCode, get_error_message
    from .exceptions import (
        AuthenticationError,
        ContentPolicyViolationError,
        ImageBanError,
        ImageGenerateFailError,
        InvalidImageError,
        InvalidParamsError,
        NoImageResultError,
        PalvinError,
        PromptBanError,
        QuotaExceededError,
        RateLimitError,
        ServiceBusyError,
        ServiceError,
        ServiceTimeoutError,
        repr_with_user_data,
    )
    from .handler import raise_for_error, register_error_code
    from .registry import CustomErrorCode
    from .result import ServiceResult
else:
    # Hidden from type checkers: a module-level __getattr__ would make them
    # accept any name at all, a misspelt one included.

    def __getattr__(name: str) -> object:
        module = _EXPORTS.get(name)
        if module is None:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        # `from .<module> import <name>`, with both named at run time; unlike
        # importlib.import_module it loads no module of its own.
        value = getattr(__import__(module, globals(), None, (name,), 1), name)
        # Later uses find it here without coming back.
        globals()[name] = value
        return value

    def __dir__() -> list[str]:
        return sorted({*globals(), *__all__})

del TYPE_CHECKING
