"""palvin under a type checker: `make stubtest` runs `mypy --strict` on this
file and then runs it.

The assert_type calls pin down what the stubs promise; each line marked
`# type: ignore[...]` is a misuse the stubs must reject, since under --strict
an ignore that silences nothing is itself an error.
"""

from dataclasses import dataclass
from typing import Any, assert_type

from palvin.codes import ERROR_CODE_MESSAGES, ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import _ERROR_CODE_MAP, RateLimitError, raise_for_error, register_error_code
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult


@dataclass(frozen=True)
class Image:
    url: str
    width: int


class ImageResult(ServiceResult[Image]):
    """A result type of the service's own; the factories build it too."""


WATERMARK_REFUSED = CustomErrorCode("WATERMARK_REFUSED", "暂不支持带水印的参考图")


class WatermarkRefusedError(PalvinError):
    error_code = WATERMARK_REFUSED


def generate(prompt: str) -> ServiceResult[Image]:
    try:
        if "watermark" in prompt:
            raise_for_error(WATERMARK_REFUSED, extra_data={"prompt": prompt}, request_id="r1")
        if not prompt:
            raise_for_error(ErrorCode.INVALID_PARAMS)
        return ServiceResult.success(data=Image(url=f"https://images.example/{len(prompt)}.png", width=512))
    except PalvinError as exc:
        # A failure holds no payload, so it fits any ServiceResult[...].
        return ServiceResult.from_exception(exc)


def describe(result: ServiceResult[Image]) -> str:
    if result.is_success and result.data is not None:
        assert_type(result.data, Image)
        return f"{result.data.url} ({result.data.width}px)"
    code = result.code
    assert_type(code, ErrorCode | CustomErrorCode)
    value = code.code
    assert_type(value, int | str)
    return f"{value}: {result.msg}"


def main() -> None:
    register_error_code(WATERMARK_REFUSED, WatermarkRefusedError)

    ok = generate("a cat on the moon")
    assert_type(ok, ServiceResult[Image])
    assert_type(ok.to_dict(), dict[str, Any])
    assert_type(bool(ok), bool)
    refused = generate("a watermarked photo")
    assert_type(refused.exception, Exception | None)
    for result in (ok, refused, generate("")):
        print(describe(result), result.to_dict())

    assert_type(ErrorCode.RATE_LIMIT.code, int)
    assert_type(ErrorCode.RATE_LIMIT.msg, str)
    for member in ErrorCode:
        assert_type(member.value, int)
    assert_type(ERROR_CODE_MESSAGES[ErrorCode.SUCCESS], str)
    assert_type(get_error_message(ErrorCode.QUOTA_EXCEEDED), str)
    assert_type(get_error_message(1004), str)
    # A custom code made without a message has none to give.
    assert_type(get_error_message(CustomErrorCode("NO_MESSAGE")), str | None)
    assert_type(_ERROR_CODE_MAP[ErrorCode.RATE_LIMIT], type[PalvinError])
    assert_type(ServiceResult.fail(ErrorCode.SERVICE_BUSY), ServiceResult[Any])

    # The factories build the class they are called on.
    assert_type(ImageResult.fail(ErrorCode.SERVICE_BUSY), ImageResult)
    assert_type(ImageResult.success(Image("u", 1)), ImageResult)

    try:
        raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 3})
    except RateLimitError as exc:
        print(exc.error_msg, exc.extra_data)


def misuses() -> None:
    """Never called: each line would fail at run time, and mypy must say so."""
    ServiceResult.success(data=1, msg=None)  # type: ignore[arg-type]
    ServiceResult.fail("RATE_LIMIT")  # type: ignore[arg-type]
    ServiceResult.fail(ErrorCode.RATE_LIMIT, exception="boom")  # type: ignore[arg-type]
    ImageResult.success(data="not an image")  # type: ignore[arg-type]
    register_error_code(WATERMARK_REFUSED, ValueError)  # type: ignore[arg-type]
    ErrorCode.RATE_LIMIT.code = 1  # type: ignore[misc]
    # Last, since mypy knows that nothing after it runs.
    raise_for_error(ErrorCode.RATE_LIMIT, extra_data=["not", "a", "dict"])  # type: ignore[arg-type]


if __name__ == "__main__":
    main()
