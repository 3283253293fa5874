"""End to end: the gateway example (examples/gateway.py) with its back end,
its Celery worker and redis-server as processes of their own, as `make
demo-gateway` runs it; what its client reads for each case, and what each
hop says it read.

Deselected unless pytest runs with --celery-live (`make test-celery`): like
the Celery tests, it starts servers, so CI runs it once per run.
"""

import importlib.util
import os
import re
import shutil
from pathlib import Path

import pytest
from stamina.instrumentation import get_on_retry_hooks, set_on_retry_hooks

pytestmark = pytest.mark.celery_live

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "gateway.py"
ENGLISH_WATERMARK = "Reference images with a watermark are not supported"

# (path, prompt): status, code, msg (None: not checked), Retry-After
SEEN = {
    ("/images", "a cat"): (200, 0, "Success", None),
    ("/images", "at rush hour"): (200, 0, "Success", None),  # a 503 retried by stamina
    ("/images", "again, quickly"): (429, 1003, None, "1"),  # retried twice, then given up
    ("/images", "a whole album"): (429, 1003, None, "120"),  # past backoff's cap: answered at once
    ("/images", "a slow masterpiece"): (504, 1005, None, None),
    ("/images", "a broken answer"): (502, 1001, "Service error", None),
    ("/images", "a famous person"): (400, 3001, "提示词不能含有真实人名", None),  # the back end's own message
    ("/images", "when our key expired"): (502, 1001, "Service error", None),  # the gateway's key, not the client's
    ("/images", "a watermarked photo"): (400, "WATERMARK_REFUSED", ENGLISH_WATERMARK, None),
    ("/images/queued", "a cat"): (200, 0, "Success", None),
    ("/images/queued", "again, quickly"): (429, 1003, None, "1"),  # Retry-After crossed Redis in extra_data
    ("/images/queued", "a slow masterpiece"): (504, 1005, None, None),  # the worker's own timeout
    ("/images/queued", "a watermarked photo"): (400, "WATERMARK_REFUSED", ENGLISH_WATERMARK, None),
}


@pytest.fixture
def example(keep_table, monkeypatch):
    """The example's module, loaded here for its client and its plumbing;
    what it registers in this process is taken back afterwards."""
    monkeypatch.syspath_prepend(str(EXAMPLE.parent))  # its plumbing: examples/processes.py
    if shutil.which("redis-server") is None:
        pytest.fail("redis-server is not installed; `make test-celery` installs it (tools/ensure-redis.sh)")
    import palvin.handler as handler

    keep_table(handler, "_ERROR_CODE_MAP")  # the example registers its custom code
    hooks = get_on_retry_hooks()
    spec = importlib.util.spec_from_file_location("gateway_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    yield module
    set_on_retry_hooks(hooks)


def children():
    """The ids of this process's live children (as /proc lists them)."""
    found = set()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        state, ppid = stat.rsplit(")", 1)[1].split()[:2]
        if int(ppid) == os.getpid() and state != "Z":
            found.add(int(entry.name))
    return found


def test_every_case_reaches_the_client_with_its_code(example, capfd):
    before = children()
    seen = example.main()
    out = capfd.readouterr().out
    assert children() == before  # redis-server, both servers and the worker are gone

    assert [(path, prompt) for path, prompt, _ in seen] == list(SEEN)
    for path, prompt, answer in seen:
        status, code, msg, retry = SEEN[path, prompt]
        body = answer.json()
        assert (answer.status_code, body["code"], answer.headers.get("Retry-After")) == (status, code, retry), prompt
        assert body["is_success"] is (status == 200)
        if msg is not None:
            assert body["msg"] == msg, prompt
        if status == 200:
            assert body["data"] == {"url": f"https://images.example/{prompt.replace(' ', '-')}.png"}
        else:
            # The id the client can report is the one on the gateway's log line.
            request_id = answer.headers["X-Request-ID"]
            assert f"{path} [{request_id}]: answered {status}" in out, prompt

    def calls(caller, prompt):
        return out.count(f'{caller} ▶ back end POST /v1/images {{"prompt":"{prompt}"}}')

    # Retried as palvin.retry says: a 503 and a short Retry-After, not a long one nor a timeout.
    assert calls("gateway", "at rush hour") == 2
    assert calls("gateway", "again, quickly") == calls("worker", "again, quickly") == 3
    assert calls("gateway", "a whole album") == 1
    assert calls("gateway", "a slow masterpiece") == calls("worker", "a slow masterpiece") == 0  # no answer came
    # The worker's exceptions reached the gateway whole: class, code, extra_data, and the
    # request's id, which the worker served the task with and gave what it raised.
    raised = {
        "a slow masterpiece": r"ServiceTimeoutError\[1005\]\('服务超时，请稍后重试', extra_data=\{'prompt': 'a slow masterpiece'\}",
        "a watermarked photo": r"WatermarkRefusedError\['WATERMARK_REFUSED'\]\('暂不支持带水印的参考图', "
                               r"extra_data=\{'prompt': 'a watermarked photo', 'status': 400\}",
        "again, quickly": r"RateLimitError\[1003\]\('请求频率超限，请稍后重试', extra_data=\{'prompt': 'again, quickly', "
                          r"'status': 429, 'retry_after': 1\}",
    }
    for prompt, shown in raised.items():
        found = re.search(rf"◀ raised {shown}, request_id='([0-9a-f]{{32}})'\)", out)
        assert found, prompt
        assert f"/images/queued [{found[1]}]: answered" in out, prompt  # the gateway's line names the same id
    # One id at every hop: the back end, called by the worker, answered with the client's.
    queued = out[out.index("'a watermarked photo' by /images/queued"):]
    ids = re.findall(r"X-Request-ID: ([0-9a-f]{32})", queued[:queued.index("\n'", 1) if "\n'" in queued[1:] else None])
    assert len(ids) == 2 and ids[0] == ids[1], queued
    # The back end answered in the client's language, which the worker passed on (outgoing_headers).
    assert "◀ returned ServiceResult(is_success=True, code=0, msg='Success')" in out
    # The gateway logged each failure it answered, and the back end's refusal of its key as its own.
    assert out.count("gateway log ") == 10
    assert "answered 502 for ServiceError('服务错误')" in out


def test_every_process_stops_when_the_client_fails(example, monkeypatch):
    before = children()
    urls = []

    def broken_walk(gateway_url):
        urls.append(gateway_url)
        raise RuntimeError("the client broke")

    monkeypatch.setattr(example, "walk", broken_walk)
    with pytest.raises(RuntimeError, match="the client broke"):
        example.main()
    assert children() == before
    port = int(urls[0].rsplit(":", 1)[1])
    assert not example.listening(port)
