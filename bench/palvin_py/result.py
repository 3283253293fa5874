from __future__ import annotations

from typing import Any, Dict, Generic, Optional, TypeVar, Union

from . import SUBCLASS_NOTE, _docstring
from .codes import ErrorCode, get_error_message
from .registry import CustomErrorCode

T = TypeVar("T")


def _get_code_value(code: Union[ErrorCode, CustomErrorCode]) -> Union[str, int]:
    """提取错误码的值（int 或 str）。"""
    if isinstance(code, CustomErrorCode):
        return code.code
    return code.value


def _get_code_message(code: Union[ErrorCode, CustomErrorCode]) -> str:
    """提取错误码的描述。"""
    return get_error_message(code)


def _incorrect_type(name: str, expected: type, value: Any) -> TypeError:
    return TypeError(
        f"Argument '{name}' has incorrect type (expected {expected.__name__}, got {type(value).__name__})"
    )


def _not_exactly_str(name: str, value: Any) -> TypeError:
    error = _incorrect_type(name, str, value)
    if isinstance(value, str):
        error.add_note(SUBCLASS_NOTE)
    return error


class ServiceResult(Generic[T]):
    # Assigned, not a docstring literal, so that its indentation is kept.
    __doc__ = """
    服务调用结果封装。

    统一表示成功或失败，携带错误码、消息、数据和原始异常。
    支持 ErrorCode(内置枚举)和 CustomErrorCode(自定义字符串错误码)。

    用法：
        # 成功
        result = ServiceResult.success(data={"id": 1})

        # 失败 - 使用内置错误码
        result = ServiceResult.fail(ErrorCode.AUTHENTICATION_ERROR)

        # 失败 - 使用自定义错误码
        my_error = CustomErrorCode("MY_ERROR", "自定义错误")
        result = ServiceResult.fail(my_error)

        # 判断结果
        if result.is_success:
            print(result.data)
        else:
            print(result.code, result.msg)

        # 布尔判断
        if result:
            print("成功")

        # 转字典
        d = result.to_dict()
    """

    def __init__(
        self,
        is_success: bool,
        code: Union[ErrorCode, CustomErrorCode],
        msg: Optional[str] = None,
        data: Optional[T] = None,
        exception: Optional[Exception] = None,
    ):
        is_success = bool(is_success)
        if msg is not None and type(msg) is not str:
            raise _not_exactly_str("msg", msg)
        if exception is not None and not isinstance(exception, Exception):
            raise _incorrect_type("exception", Exception, exception)
        self._is_success = is_success
        self._code = code
        self._msg = msg if msg else _get_code_message(code)
        self._data = data
        self._exception = exception

    @property
    def is_success(self) -> bool:
        """是否成功。"""
        return self._is_success

    @property
    def code(self) -> Union[ErrorCode, CustomErrorCode]:
        """错误码（成功时为 ErrorCode.SUCCESS）。"""
        return self._code

    @property
    def msg(self) -> str:
        """错误描述。"""
        return self._msg

    @property
    def data(self) -> Optional[T]:
        """返回数据，失败时为 None。"""
        return self._data

    @property
    def exception(self) -> Optional[Exception]:
        """原始异常（如果有）。"""
        return self._exception

    @classmethod
    @_docstring("""
        创建成功结果。

        Args:
            data: 返回数据
            msg: 成功描述，默认 "成功"
        """)
    def success(cls, data: Optional[T] = None, msg: str = "成功") -> "ServiceResult[T]":
        if type(msg) is not str:
            raise _not_exactly_str("msg", msg)
        return cls(is_success=True, code=ErrorCode.SUCCESS, msg=msg, data=data)

    @classmethod
    @_docstring("""
        创建失败结果。

        Args:
            code: 错误码，支持 ErrorCode 和 CustomErrorCode
            msg: 错误描述，为 None 时使用错误码默认描述
            exception: 原始异常
        """)
    def fail(
        cls,
        code: Union[ErrorCode, CustomErrorCode],
        msg: Optional[str] = None,
        exception: Optional[Exception] = None,
    ) -> "ServiceResult":
        if msg is not None and type(msg) is not str:
            raise _not_exactly_str("msg", msg)
        if exception is not None and not isinstance(exception, Exception):
            raise _incorrect_type("exception", Exception, exception)
        return cls(is_success=False, code=code, msg=msg, data=None, exception=exception)

    @classmethod
    @_docstring("""
        从异常创建失败结果。

        如果异常是 PalvinError，自动提取 error_code 和 error_msg；
        否则使用 UNKNOWN_ERROR。

        Args:
            exc: 异常实例
        """)
    def from_exception(cls, exc: Exception) -> "ServiceResult":
        if not isinstance(exc, Exception):
            raise _incorrect_type("exc", Exception, exc)
        # Imported per call: the result module loads without the exceptions.
        from .exceptions import PalvinError

        if isinstance(exc, PalvinError):
            return cls(is_success=False, code=exc.error_code, msg=exc.error_msg, exception=exc)
        return cls(is_success=False, code=ErrorCode.UNKNOWN_ERROR, msg=str(exc), exception=exc)

    @_docstring("""
        转为字典。

        成功时：{"is_success": True, "code": 0, "msg": "成功", "data": ...}
        失败时：{"is_success": False, "code": ..., "msg": "...", "data": None}
        """)
    def to_dict(self) -> Dict[str, Any]:
        return {
            "is_success": self._is_success,
            "code": _get_code_value(self._code),
            "msg": self._msg,
            "data": self._data,
        }

    def __bool__(self) -> bool:
        return self._is_success

    def __repr__(self) -> str:
        return f"ServiceResult(is_success={self._is_success}, code={_get_code_value(self._code)!r}, msg={self._msg!r})"
