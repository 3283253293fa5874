# Types of the extension module palvin.result.
from typing import Any, Generic, Self, TypeVar

from palvin.codes import ErrorCode
from palvin.registry import CustomErrorCode

T = TypeVar("T")
# The record is read-only, so a result that holds a narrower payload type is
# usable wherever a wider one is expected; a failure (no payload) fits any.
_T_co = TypeVar("_T_co", covariant=True, default=Any)

def _get_code_value(code: ErrorCode | CustomErrorCode) -> int | str:
    """提取错误码的值（int 或 str）。"""

def _get_code_message(code: ErrorCode | CustomErrorCode) -> str:
    """提取错误码的描述。"""

class ServiceResult(Generic[_T_co]):
    """服务调用结果封装。"""

    def __init__(
        self,
        is_success: bool,
        code: ErrorCode | CustomErrorCode,
        msg: str | None = None,
        data: _T_co | None = None,
        exception: Exception | None = None,
    ) -> None: ...
    @property
    def is_success(self) -> bool:
        """是否成功。"""

    @property
    def code(self) -> ErrorCode | CustomErrorCode:
        """错误码（成功时为 ErrorCode.SUCCESS）。"""

    @property
    def msg(self) -> str:
        """错误描述。"""

    @property
    def data(self) -> _T_co | None:
        """返回数据，失败时为 None。"""

    @property
    def exception(self) -> Exception | None:
        """原始异常（如果有）。"""

    @classmethod
    def success(cls, data: _T_co | None = None, msg: str = "成功") -> Self:
        """创建成功结果。"""

    @classmethod
    def fail(cls, code: ErrorCode | CustomErrorCode, msg: str | None = None, exception: Exception | None = None) -> Self:
        """创建失败结果。"""

    @classmethod
    def from_exception(cls, exc: Exception) -> Self:
        """从异常创建失败结果。"""

    def to_dict(self) -> dict[str, Any]:
        """转为字典。"""

    def __bool__(self) -> bool: ...

__test__: dict[str, Any]
