"""A small image service built on palvin: the road of a failure, end to end.

A fake image back end answers each prompt the way a real one would: with an
image, with a refusal that carries a status, or by breaking. The service turns
a refusal into the exception for its code (raise_for_error), catches every
exception at its boundary, turns every outcome into a ServiceResult and
answers with the result's dictionary form as JSON.

Run it with `make demo`.
"""

import json
from itertools import count

from palvin.codes import ErrorCode, get_error_message
from palvin.exceptions import PalvinError
from palvin.handler import raise_for_error, register_error_code
from palvin.registry import CustomErrorCode
from palvin.result import ServiceResult

# A code of this service's own, with the exception it raises. The exception
# states its code, so the result built from it reports that code.
WATERMARK_REFUSED = CustomErrorCode("WATERMARK_REFUSED", "暂不支持带水印的参考图")


class WatermarkRefusedError(PalvinError):
    error_code = WATERMARK_REFUSED


# What the back end's refusals mean, as codes.
STATUS_CODES = {
    429: ErrorCode.RATE_LIMIT,
    402: ErrorCode.QUOTA_EXCEEDED,
    451: ErrorCode.CONTENT_POLICY_VIOLATION,
    422: WATERMARK_REFUSED,
}


class FakeImageBackend:
    """Answers prompts from a script instead of the network."""

    answers = {
        "a cat on the moon": {"status": 200, "url": "https://images.example/cat-moon.png"},
        "again, quickly": {"status": 429},
        "a very large batch": {"status": 402},
        "something forbidden": {"status": 451},
        "copy this watermarked photo": {"status": 422},
    }

    def generate(self, prompt: str) -> dict:
        if prompt not in self.answers:
            raise ValueError(f"back end sent a malformed answer for {prompt!r}")
        return self.answers[prompt]


class ImageService:
    def __init__(self, backend: FakeImageBackend) -> None:
        self.backend = backend
        self.request_ids = count(1)

    def generate(self, prompt: str) -> dict:
        """The service's boundary: every outcome leaves as one dictionary."""
        request_id = f"req-{next(self.request_ids)}"
        try:
            answer = self.backend.generate(prompt)
            if answer["status"] != 200:
                raise_for_error(
                    STATUS_CODES[answer["status"]],
                    extra_data={"prompt": prompt, "status": answer["status"]},
                    request_id=request_id,
                )
            result = ServiceResult.success(data={"url": answer["url"], "request_id": request_id})
        except Exception as exc:  # the boundary: nothing escapes as an exception
            result = ServiceResult.from_exception(exc)
            if isinstance(exc, PalvinError):
                print(f"    log: {type(exc).__name__} {exc.extra_data} request_id={exc.request_id}")
        print(f"    {result!r}  truthy={bool(result)}")
        return result.to_dict()


def show_catalogue() -> None:
    print("The catalogue: every outcome has a number and a message")
    for member in ErrorCode:
        print(f"  {member.code:>5}  {member.name:<25} {member.msg}")
    print(f"  a custom code {WATERMARK_REFUSED.code!r}: {get_error_message(WATERMARK_REFUSED)}")
    print(f"  an unknown code 9999: {get_error_message(9999)}")


def show_results() -> None:
    print("\nResults: one record for every outcome")
    for result in (
        ServiceResult.success(data={"id": 1}),
        ServiceResult.fail(ErrorCode.AUTHENTICATION_ERROR),
        ServiceResult.fail(WATERMARK_REFUSED, exception=ValueError("watermark found")),
    ):
        print(f"  {result!r}")
        print(f"    -> {json.dumps(result.to_dict(), ensure_ascii=False)}")


def run_service() -> None:
    print("\nThe service: a fake back end fails in several ways and succeeds once")
    register_error_code(WATERMARK_REFUSED, WatermarkRefusedError)
    service = ImageService(FakeImageBackend())
    for prompt in [*FakeImageBackend.answers, "anything else"]:
        print(f"  prompt {prompt!r}")
        print(f"    -> {json.dumps(service.generate(prompt), ensure_ascii=False)}")


if __name__ == "__main__":
    show_catalogue()
    show_results()
    run_service()
