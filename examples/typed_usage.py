"""palvin under a type checker: a small image service written against the
stubs. `make typecheck` checks it with mypy --strict and pyright (strict),
`make stubtest` runs it.

Each assert_type states what both checkers infer; the misuses they must
reject are in tests/typecheck/misuse.py.
"""

from dataclasses import dataclass
from typing import TYPE_CHECKING, assert_type

from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error, register_error_code
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

if TYPE_CHECKING:
    # A name for type checkers only; annotations are not evaluated at import.
    from palvin.result import ServiceResultDict


@dataclass(frozen=True)
class Image:
    url: str
    width: int


class ImageResult(ServiceResult[Image]):
    """A result type of the service's own; the factories build it too."""


WATERMARK_REFUSED = CustomErrorCode("WATERMARK_REFUSED", "暂不支持带水印的参考图")


class WatermarkRefusedError(PalvinError):
    error_code = WATERMARK_REFUSED


def generate(prompt: str, request_id: str) -> ImageResult:
    try:
        if "watermark" in prompt:
            raise_for_error(WATERMARK_REFUSED, extra_data={"prompt": prompt}, request_id=request_id)
        if not prompt:
            raise_for_error(ErrorCode.INVALID_PARAMS, request_id=request_id)
        return ImageResult.success(data=Image(url=f"https://images.example/{len(prompt)}.png", width=512))
    except PalvinError as exc:
        # Keyword context is read like any attribute (typed Any).
        print(f"[{exc.request_id}] {exc.error_msg}")
        return ImageResult.from_exception(exc)


def describe(result: ServiceResult[Image]) -> str:
    if result.data is not None:
        assert_type(result.data, Image)
        return f"{result.data.url} ({result.data.width}px)"
    code = result.code
    assert_type(code, ErrorCode | CustomErrorCode)
    # A custom code made without a message leaves the result without one.
    return f"{code.code}: {result.msg or '(no message)'}"


def respond(result: ServiceResult[Image]) -> ServiceResultDict[Image]:
    body = result.to_dict()
    assert_type(body["code"], int | str)
    assert_type(body["data"], Image | None)
    return body


def main() -> None:
    register_error_code(WATERMARK_REFUSED, WatermarkRefusedError)

    ok = generate("a cat on the moon", "r1")
    assert_type(ok, ImageResult)
    refused = generate("a watermarked photo", "r2")
    assert_type(refused.exception, Exception | None)
    for result in (ok, refused, generate("", "r3")):
        print(describe(result), respond(result))

    # The payload type comes from the payload.
    count = ServiceResult.success(data=3)
    assert_type(count, ServiceResult[int])
    assert_type(count.to_dict()["data"], int | None)

    assert_type(ErrorCode.RATE_LIMIT.code, int)
    assert_type(get_error_message(ErrorCode.QUOTA_EXCEEDED), str)
    assert_type(get_error_message(CustomErrorCode("NO_MESSAGE")), str | None)
    print(describe(ServiceResult.fail(CustomErrorCode("NO_MESSAGE"))))


if __name__ == "__main__":
    main()
