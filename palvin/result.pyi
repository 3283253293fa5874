# Types of the extension module palvin.result.
from typing import Any, Generic, Never, Self, TypedDict, TypeVar, overload, type_check_only

from palvin.codes import ErrorCode
from palvin.registry import CustomErrorCode

T = TypeVar("T")
# The record is read-only, so a result that holds a narrower payload type is
# usable wherever a wider one is expected; a failure (no payload) fits any.
# A bare `ServiceResult` annotation means a result of any payload.
_T_co = TypeVar("_T_co", covariant=True, default=Any)
_P = TypeVar("_P")

def _get_code_value(code: ErrorCode | CustomErrorCode) -> int | str:
    """提取错误码的值（int 或 str）。"""

def _get_code_message(code: ErrorCode | CustomErrorCode) -> str | None:
    """提取错误码的描述。"""

# Exists for type checkers only: palvin.result defines no such name, so
# import it under `if TYPE_CHECKING:` (annotations are not evaluated when a
# module is imported).
@type_check_only
class ServiceResultDict(TypedDict, Generic[_P]):
    """The dictionary form of a ServiceResult[P], made by to_dict()."""

    is_success: bool
    code: int | str
    """The code's plain value: an int for an ErrorCode member, the string of a CustomErrorCode."""
    msg: str | None
    """None only for a custom code made without a message, when the result was given none either."""
    data: _P | None

class ServiceResult(Generic[_T_co]):
    """服务调用结果封装。

    Generic in its payload: ServiceResult.success(data=x) is a
    ServiceResult[type of x], a failure a ServiceResult of any payload type.
    The factories build the class they are called on, so a subclass such as
    `class ImageResult(ServiceResult[Image])` gets ImageResult instances.
    """

    def __init__(
        self,
        is_success: bool,
        code: ErrorCode | CustomErrorCode,
        msg: str | None = None,
        data: _T_co | None = None,
        exception: Exception | None = None,
    ) -> None: ...
    # What __init__ stores and the properties return; msg and the exception
    # are checked only as a property returns them, and anything may be
    # assigned here.
    _is_success: object
    _code: object
    _msg: object
    _data: object
    _exception: object
    @property
    def is_success(self) -> bool:
        """是否成功。"""

    @property
    def code(self) -> ErrorCode | CustomErrorCode:
        """错误码（成功时为 ErrorCode.SUCCESS）。"""

    @property
    def msg(self) -> str | None:
        """错误描述。

        None only when no message was given and the code has none: a
        CustomErrorCode made without a message.
        """

    @property
    def data(self) -> _T_co | None:
        """返回数据，失败时为 None。"""

    @property
    def exception(self) -> Exception | None:
        """原始异常（如果有）。"""

    # Called on ServiceResult itself, a factory takes the payload type from
    # `data`; called on a subclass (or a parameterised class, or a result),
    # it returns that class. pyright sees the unparameterised class as
    # ServiceResult[Any], the one class that fits the `cls` of the first
    # overloads (no payload-carrying class fits ServiceResult[Never]); mypy
    # never picks those and solves the class's parameter through the last.
    @overload
    @classmethod
    def success(cls: type[ServiceResult[Never]], data: None = None, msg: str = "成功") -> ServiceResult[None]:
        """创建成功结果。"""

    @overload
    @classmethod
    def success(cls: type[ServiceResult[Never]], data: _P, msg: str = "成功") -> ServiceResult[_P]: ...
    @overload
    @classmethod
    def success(cls, data: _T_co | None = None, msg: str = "成功") -> Self: ...
    @overload
    @classmethod
    def fail(
        cls: type[ServiceResult[Never]],
        code: ErrorCode | CustomErrorCode,
        msg: str | None = None,
        exception: Exception | None = None,
    ) -> ServiceResult[Never]:
        """创建失败结果。"""

    @overload
    @classmethod
    def fail(cls, code: ErrorCode | CustomErrorCode, msg: str | None = None, exception: Exception | None = None) -> Self: ...
    @overload
    @classmethod
    def from_exception(cls: type[ServiceResult[Never]], exc: Exception) -> ServiceResult[Never]:
        """从异常创建失败结果。"""

    @overload
    @classmethod
    def from_exception(cls, exc: Exception) -> Self: ...
    def to_dict(self) -> ServiceResultDict[_T_co]:
        """转为字典。"""

    def __bool__(self) -> bool: ...

__test__: dict[str, Any]
