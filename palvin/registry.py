"""User-defined error codes, named by strings instead of numbers."""

from __future__ import annotations

__all__ = ["CustomErrorCode"]


class CustomErrorCode:
    """An error code of a service's own, with its user-facing message.

    ``CustomErrorCode("MY_ERROR", "自定义错误")`` is a code whose value is the
    string ``"MY_ERROR"``. Codes are immutable values: two codes with the same
    string are equal and hash alike, so either one finds the other's entry in
    a table of codes.
    """

    __slots__ = ("_code", "_msg")
    _code: str
    _msg: str | None

    def __init__(self, code: str, msg: str | None = None) -> None:
        if not isinstance(code, str):
            raise TypeError(f"CustomErrorCode code must be a str, not {type(code).__name__}")
        if not code:
            raise ValueError("CustomErrorCode code must be a non-empty string")
        if msg is not None and not isinstance(msg, str):
            raise TypeError(f"CustomErrorCode msg must be a str or None, not {type(msg).__name__}")
        # Stored as plain str: the message lookup accepts exactly str, so a
        # str subclass given here must not turn into an error later.
        object.__setattr__(self, "_code", str(code))
        object.__setattr__(self, "_msg", None if msg is None else str(msg))

    @property
    def code(self) -> str:
        """The code's value, a non-empty string."""
        return self._code

    @property
    def msg(self) -> str | None:
        """The code's message, or None."""
        return self._msg

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __eq__(self, other: object) -> bool:
        if isinstance(other, CustomErrorCode):
            return self._code == other._code
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._code)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._code!r}, {self._msg!r})"

    def __reduce__(self) -> tuple[type, tuple[str, str | None]]:
        return (type(self), (self._code, self._msg))

    def __copy__(self) -> CustomErrorCode:
        return self

    def __deepcopy__(self, memo: dict[int, object]) -> CustomErrorCode:
        return self
