"""User-defined error codes, named by strings instead of numbers."""

from __future__ import annotations

from collections.abc import Callable
from functools import partial

__all__ = ["CustomErrorCode"]


class CustomErrorCode:
    """An error code of a service's own, with its user-facing message.

    ``CustomErrorCode("MY_ERROR", "自定义错误")`` is a code whose value is the
    string ``"MY_ERROR"``. Codes are immutable values: two codes with the same
    string are equal and hash alike, so either one finds the other's entry in
    a table of codes.

    Three optional keyword-only fields serve ``palvin.http`` and
    ``palvin.retry``: ``http_status``, the status (400 to 599) a service
    answers with for this code; ``msg_en``, the message for clients that
    prefer English; and ``retryable``, whether the same request may succeed
    when sent again (False unless the code says so: a retry that cannot help
    only multiplies the load). None of them takes part in equality: a code
    is its string.
    """

    __slots__ = ("_code", "_msg", "_http_status", "_msg_en", "_retryable")
    _code: str
    _msg: str | None
    _http_status: int | None
    _msg_en: str | None
    _retryable: bool

    def __init__(
        self,
        code: str,
        msg: str | None = None,
        *,
        http_status: int | None = None,
        msg_en: str | None = None,
        retryable: bool = False,
    ) -> None:
        if not isinstance(code, str):
            raise TypeError(f"CustomErrorCode code must be a str, not {type(code).__name__}")
        if not code:
            raise ValueError("CustomErrorCode code must be a non-empty string")
        _check_message("msg", msg)
        _check_message("msg_en", msg_en)
        if http_status is not None:
            if not isinstance(http_status, int) or isinstance(http_status, bool):
                raise TypeError(f"CustomErrorCode http_status must be an int or None, not {type(http_status).__name__}")
            # An error code answered with a success or redirect status would
            # tell clients and caches that nothing went wrong.
            if not 400 <= http_status <= 599:
                raise ValueError(f"CustomErrorCode http_status must be an error status (400 to 599), not {http_status}")
        if not isinstance(retryable, bool):
            # A truthy string such as "no" must not read as a yes.
            raise TypeError(f"CustomErrorCode retryable must be a bool, not {type(retryable).__name__}")
        # Stored as plain str and int: the message lookup accepts exactly str,
        # so a subclass given here must not turn into an error later.
        object.__setattr__(self, "_code", str(code))
        object.__setattr__(self, "_msg", None if msg is None else str(msg))
        object.__setattr__(self, "_http_status", None if http_status is None else int(http_status))
        object.__setattr__(self, "_msg_en", None if msg_en is None else str(msg_en))
        object.__setattr__(self, "_retryable", retryable)

    @property
    def code(self) -> str:
        """The code's value, a non-empty string."""
        return self._code

    @property
    def msg(self) -> str | None:
        """The code's message, or None."""
        return self._msg

    @property
    def http_status(self) -> int | None:
        """The HTTP status to answer with, or None for palvin.http's default."""
        return self._http_status

    @property
    def msg_en(self) -> str | None:
        """The code's English message, or None."""
        return self._msg_en

    @property
    def retryable(self) -> bool:
        """Whether sending the same request again may succeed (``palvin.retry``)."""
        return self._retryable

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
        keywords = {"http_status": self._http_status, "msg_en": self._msg_en}
        extras = "".join(f", {name}={value!r}" for name, value in keywords.items() if value is not None)
        if self._retryable:
            extras += ", retryable=True"
        return f"{type(self).__name__}({self._code!r}, {self._msg!r}{extras})"

    def __reduce__(self) -> tuple[Callable[[str, str | None], CustomErrorCode], tuple[str, str | None]]:
        # A code without keyword fields pickles as the plain call, as it did
        # before they existed, so older readers still load it.
        if self._http_status is None and self._msg_en is None and not self._retryable:
            return (type(self), (self._code, self._msg))
        rebuild = partial(type(self), http_status=self._http_status, msg_en=self._msg_en)
        if self._retryable:
            # Only when set: a reader older than the field still loads the rest.
            rebuild = partial(type(self), http_status=self._http_status, msg_en=self._msg_en, retryable=True)
        return (rebuild, (self._code, self._msg))

    def __copy__(self) -> CustomErrorCode:
        return self

    def __deepcopy__(self, memo: dict[int, object]) -> CustomErrorCode:
        return self


def _check_message(name: str, value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"CustomErrorCode {name} must be a str or None, not {type(value).__name__}")
