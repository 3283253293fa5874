# Types of the extension module palvin.handler.
from typing import Any, NoReturn

from palvin.codes import ErrorCode as ErrorCode
from palvin.codes import get_error_message as get_error_message
from palvin.exceptions import AuthenticationError as AuthenticationError
from palvin.exceptions import ContentPolicyViolationError as ContentPolicyViolationError
from palvin.exceptions import ImageBanError as ImageBanError
from palvin.exceptions import ImageGenerateFailError as ImageGenerateFailError
from palvin.exceptions import InvalidImageError as InvalidImageError
from palvin.exceptions import InvalidParamsError as InvalidParamsError
from palvin.exceptions import NoImageResultError as NoImageResultError
from palvin.exceptions import PalvinError as PalvinError
from palvin.exceptions import PromptBanError as PromptBanError
from palvin.exceptions import QuotaExceededError as QuotaExceededError
from palvin.exceptions import RateLimitError as RateLimitError
from palvin.exceptions import ServiceBusyError as ServiceBusyError
from palvin.exceptions import ServiceError as ServiceError
from palvin.exceptions import ServiceTimeoutError as ServiceTimeoutError
from palvin.registry import CustomErrorCode as CustomErrorCode

# Keys are codes of both kinds: registration accepts custom codes too,
# although the runtime annotation names only ErrorCode.
_ERROR_CODE_MAP: dict[ErrorCode | CustomErrorCode, type[PalvinError]]

def raise_for_error(
    error_code: ErrorCode | CustomErrorCode,
    error_msg: str | None = None,
    extra_data: dict[str, Any] | None = None,
    **kwargs: Any,
) -> NoReturn:
    """根据错误码抛出对应的异常。"""

def register_error_code(error_code: ErrorCode | CustomErrorCode, exc_class: type[PalvinError]) -> None:
    """注册自定义的错误码到异常类的映射。"""

__test__: dict[str, Any]
