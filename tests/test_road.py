"""The road of a failure, from a refused back-end call to the dictionary a
service returns, and the demo service that walks it."""

import importlib.util
from pathlib import Path

import pytest

from palvin.codes import ErrorCode
from palvin.exceptions import RateLimitError
from palvin.handler import raise_for_error
from palvin.result import ServiceResult

from testsupport import palvin_entries


def test_road_of_a_failure():
    context = {"prompt": "a cat", "retry_after": 3}
    try:
        raise_for_error(ErrorCode.RATE_LIMIT, extra_data=context)
    except Exception as exc:  # the service's boundary
        caught = exc
        result = ServiceResult.from_exception(exc)
    assert type(caught) is RateLimitError and caught.extra_data is context
    assert palvin_entries(caught) == ["palvin.handler.raise_for_error"]
    assert result.exception is caught and result.code is ErrorCode.RATE_LIMIT
    assert list(result.to_dict().items()) == [
        ("is_success", False), ("code", 1003), ("msg", "请求频率超限，请稍后重试"), ("data", None)]


def test_short_road_of_a_success():
    payload = {"url": "u"}
    assert ServiceResult.success(data=payload).to_dict() == {
        "is_success": True, "code": 0, "msg": "成功", "data": payload}


@pytest.fixture
def demo(restore_namespace):
    import palvin.handler

    restore_namespace(palvin.handler)
    palvin.handler._ERROR_CODE_MAP = dict(palvin.handler._ERROR_CODE_MAP)  # the demo registers a code
    path = Path(__file__).resolve().parent.parent / "examples" / "service_demo.py"
    spec = importlib.util.spec_from_file_location("service_demo", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_demo_service_answers_every_prompt_with_one_dictionary(demo, capsys):
    demo.run_service()
    service = demo.ImageService(demo.FakeImageBackend())
    answers = {prompt: service.generate(prompt) for prompt in [*demo.FakeImageBackend.answers, "unknown"]}
    assert [(a["is_success"], a["code"]) for a in answers.values()] == [
        (True, 0), (False, 1003), (False, 1004), (False, 3003), (False, "WATERMARK_REFUSED"), (False, 1000)]
    assert answers["copy this watermarked photo"]["msg"] == "暂不支持带水印的参考图"
    assert answers["a cat on the moon"]["data"]["url"].endswith("cat-moon.png")
    assert "WatermarkRefusedError" in capsys.readouterr().out
