"""What a failure costs at the HTTP boundary: palvin's answer beside FastAPI's.

A uvicorn server on 127.0.0.1, in a process of its own, serves FastAPI apps
side by side, one route each: one without palvin, whose endpoint raises
FastAPI's ``HTTPException`` (the yardstick), and three with
``palvin.http.fastapi.install``, whose endpoints fail the same way through
palvin, raised and returned, or raise the same ``HTTPException``; and one
that returns palvin's answer prebuilt, with only its request id made per
request: a floor for any way of answering with palvin's body and headers,
and the same floor once ``raise_for_error`` has raised and the endpoint
caught it, for any way of answering a raised failure. The
client walks the variants in interleaved rounds (the order rotates every
round, so drift in the machine's speed touches all of them alike) and asks
the server, between two runs, for its CPU time and for what its cyclic
garbage collector found. The figures per request are medians over rounds,
and the whole is done again in several server processes, one after the
other: the ratio is the median of theirs.

Fixed conditions: logging at WARNING into a null handler, OpenTelemetry
absent: no SDK, no provider and none of its environment settings in the
server (FastAPI imports the OpenTelemetry API itself and stays out of the
way while nothing is configured), keep-alive connections. The server parses
and writes HTTP with h11 unless ``--http httptools`` says otherwise; the
ratios differ between the two, since the same work at the app is a larger
share of a request that costs the server less.

    python bench/http_boundary.py [--servers 5] [--rounds 9] [--requests 1000]
                                  [--http h11|httptools] [--json PATH]

With ``--instructions`` the servers run under callgrind instead, and each
variant's request is counted in instructions, the whole server's: on this
kind of shared machine CPU times move by more between runs than the
differences being measured, and counts do not.

    python bench/http_boundary.py --instructions [--servers 3] [--requests 300]
                                  [--jobs 2] [--http h11|httptools]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import http.client
import json
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent

# (name, path, the status every request must get)
VARIANTS = [
    ("HTTPException, FastAPI alone", "/plain/http-exception", 429),
    ("palvin, raised", "/palvin/raised", 429),
    ("palvin, returned", "/palvin/returned", 429),
    ("HTTPException, under palvin", "/palvin/http-exception", 429),
    # What any implementation of palvin's answer costs at least: its body
    # and headers prebuilt, a fresh request id, no palvin.
    ("palvin's answer, prebuilt", "/prebuilt/answer", 429),
    # The same after raise_for_error raised and the endpoint caught it: what
    # any way of answering a raised failure costs at least.
    ("prebuilt, after a raise", "/raised-prebuilt/answer", 429),
]
BASELINE = VARIANTS[0][0]


# ---- the server -------------------------------------------------------------------------------


def build_apps() -> dict[str, Any]:
    """The app of each variant, by the path its requests go to."""
    from fastapi import FastAPI, HTTPException, Response
    from pydantic import BaseModel

    from palvin.codes import ErrorCode
    from palvin.exceptions import RateLimitError
    from palvin.handler import raise_for_error
    from palvin.http.fastapi import install
    from palvin.result import ServiceResult

    class Image(BaseModel):
        url: str

    # One app per variant, each with its one route: a request's walk past
    # the routes declared before its own costs as much as some of what is
    # measured, and would be counted against whichever variant came later.
    plain = FastAPI(openapi_url=None)

    @plain.get("/http-exception")
    async def plain_http_exception() -> Image:
        raise HTTPException(429, detail="请求频率超限，请稍后重试", headers={"Retry-After": "30"})

    def answered() -> FastAPI:
        app = FastAPI(openapi_url=None)
        install(app)
        return app

    raising = answered()

    @raising.get("/raised")
    async def raised() -> ServiceResult[Image]:
        raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 30})

    returning = answered()

    @returning.get("/returned")
    async def returned() -> ServiceResult[Image]:
        exc = RateLimitError("请求频率超限，请稍后重试", extra_data={"retry_after": 30})
        return ServiceResult.from_exception(exc)

    raising_http_exception = answered()

    @raising_http_exception.get("/http-exception")
    async def answered_http_exception() -> ServiceResult[Image]:
        raise HTTPException(429, detail="请求频率超限，请稍后重试", headers={"Retry-After": "30"})

    prebuilt = FastAPI(openapi_url=None)
    body = ServiceResult.from_exception(RateLimitError("请求频率超限，请稍后重试")).to_dict()
    rendered = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()

    def prebuilt_response() -> Response:
        return Response(rendered, 429, headers={
            "Content-Type": "application/json; charset=utf-8", "Vary": "Accept-Language, Accept",
            "Retry-After": "30", "X-Request-ID": random.getrandbits(128).to_bytes(16).hex(),
        })

    @prebuilt.get("/answer")
    async def prebuilt_answer() -> Response:
        return prebuilt_response()

    raised_prebuilt = FastAPI(openapi_url=None)

    @raised_prebuilt.get("/answer")
    async def raised_prebuilt_answer() -> Response:
        try:
            raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 30})
        except RateLimitError:
            return prebuilt_response()

    apps = [plain, raising, returning, raising_http_exception, prebuilt, raised_prebuilt]
    return {path: app for (_, path, _), app in zip(VARIANTS, apps, strict=True)}


def serve(port_file: str, protocol: str = "h11", layout: int | None = None) -> None:
    """Runs in the server process: builds the apps, serves them, and writes
    the port to ``port_file`` once listening. With ``layout``, the server
    runs under callgrind: it hands out that many type version tags first
    (see ``count_instructions``) and answers ``/zero`` and ``/dump/LABEL``
    by zeroing and dumping callgrind's counters."""
    import asyncio
    import gc
    import logging

    import uvicorn

    logging.basicConfig(level=logging.WARNING, handlers=[logging.NullHandler()], force=True)

    collected = [0, 0]  # objects found, automatic collections

    def count(phase: str, info: dict[str, int]) -> None:
        if phase == "stop":
            collected[0] += info["collected"]
            collected[1] += 1

    gc.callbacks.append(count)

    async def stats(send: Any) -> None:
        # A full collection of a FastAPI server's heap takes tens of
        # milliseconds, a tenth of a round: the client's window ends before
        # it ("cpu") and the next one starts after it ("cpu_after").
        cpu = time.process_time()
        before = collected[1]
        gc.collect()  # what is left over belongs to the run just ended
        collected[1] = before  # the forced collection is not the server's own
        body = json.dumps({"cpu": cpu, "cpu_after": time.process_time(), "collected": collected[0],
                           "collections": collected[1]}).encode()
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]})
        await send({"type": "http.response.body", "body": body})

    async def empty(send: Any) -> None:
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"0")]})
        await send({"type": "http.response.body", "body": b""})

    counters: Any = None
    if layout is not None:
        sys.path.insert(0, str(ROOT / "build" / "bench"))
        import _callgrind  # make bench-ext

        counters = _callgrind
        for index in range(layout):
            getattr(type(f"_Shift{index}", (), {}), "absent", None)

    apps = build_apps()

    async def dispatch(scope: Any, receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            return
        if scope["path"] == "/stats":
            await stats(send)
            return
        if counters is not None and scope["path"] == "/zero":
            counters.zero()
            await empty(send)
            return
        if counters is not None and scope["path"].startswith("/dump/"):
            counters.dump(scope["path"][len("/dump/"):])
            await empty(send)
            return
        path = scope["path"]
        prefix = path[:path.index("/", 1)]
        scope = dict(scope, root_path=prefix, path=path[len(prefix):])
        await apps[path](scope, receive, send)

    sock = socket.socket()
    # Accepted connections inherit it: without, the answer's second write
    # waits for the client's delayed acknowledgement, 40 ms a request.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.bind(("127.0.0.1", 0))
    config = uvicorn.Config(dispatch, http=protocol, log_config=None, log_level="warning", access_log=False, lifespan="off")
    server = uvicorn.Server(config)

    async def run() -> None:
        task = asyncio.create_task(server.serve(sockets=[sock]))
        while not server.started:
            await asyncio.sleep(0.01)
        Path(port_file).write_text(str(sock.getsockname()[1]))
        await task

    asyncio.run(run())


# ---- the client -------------------------------------------------------------------------------


def get(connection: http.client.HTTPConnection, path: str) -> tuple[int, bytes]:
    connection.request("GET", path)
    response = connection.getresponse()
    return response.status, response.read()


def stats(connection: http.client.HTTPConnection) -> dict[str, float]:
    status, body = get(connection, "/stats")
    assert status == 200, status
    return json.loads(body)


@contextlib.contextmanager
def server_process(protocol: str, layout: int | None = None,
                   dumps: Path | None = None) -> Iterator[http.client.HTTPConnection]:
    """A server process, and a keep-alive connection to it, each variant
    warmed up and checked to answer as it should; under callgrind with
    ``layout`` (its dumps in ``dumps``). Stopped on the way out."""
    port_file = ROOT / "build" / f"bench-http-port-{os.getpid()}-{layout}"
    port_file.parent.mkdir(parents=True, exist_ok=True)
    port_file.unlink(missing_ok=True)
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("OTEL_", "FASTAPI_OTEL_"))}
    env = dict(env, PYTHONPATH=os.pathsep.join([str(ROOT), os.environ.get("PYTHONPATH", "")]).rstrip(os.pathsep))
    command = [sys.executable, __file__, "--serve", str(port_file), "--http", protocol]
    if layout is not None:
        assert dumps is not None
        # String hashing moves small operations by several per cent.
        env["PYTHONHASHSEED"] = "0"
        # valgrind's own warnings (a system call it does not know) go to its log.
        command = ["valgrind", "--tool=callgrind", "--quiet", f"--log-file={dumps}/valgrind.log",
                   f"--callgrind-out-file={dumps}/callgrind.out", *command, "--layout", str(layout)]
    server = subprocess.Popen(command, env=env)
    try:
        # Under valgrind, importing FastAPI alone takes most of a minute.
        deadline = time.monotonic() + (60 if layout is None else 600)
        while not port_file.exists() or not port_file.read_text():
            if server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the benchmark's server did not start")
            time.sleep(0.05)
        connection = http.client.HTTPConnection("127.0.0.1", int(port_file.read_text()),
                                                timeout=30 if layout is None else 300)
        for _, path, expected in VARIANTS:  # warm up, and check each variant answers as it should
            for _ in range(200 if layout is None else 300):
                status, _body = get(connection, path)
                assert status == expected, (path, status, _body)
        yield connection
        connection.close()
    finally:
        server.terminate()
        try:
            server.wait(10 if layout is None else 120)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(10)
        port_file.unlink(missing_ok=True)


def run_server(rounds: int, requests: int, protocol: str) -> dict[str, dict[str, list[float]]]:
    """One server process's rounds: per variant, the CPU seconds, cyclic
    objects and automatic collections per request of every round."""
    figures: dict[str, dict[str, list[float]]] = {
        name: {"cpu": [], "garbage": [], "collections": []} for name, _, _ in VARIANTS
    }
    with server_process(protocol) as connection:
        for round_ in range(rounds):
            shift = round_ % len(VARIANTS)
            for name, path, _ in VARIANTS[shift:] + VARIANTS[:shift]:
                before = stats(connection)
                for _ in range(requests):
                    get(connection, path)
                after = stats(connection)
                figures[name]["cpu"].append((after["cpu"] - before["cpu_after"]) / requests)
                figures[name]["garbage"].append((after["collected"] - before["collected"]) / requests)
                figures[name]["collections"].append((after["collections"] - before["collections"]) * 1000 / requests)
    return figures


LABEL = re.compile(rb"^desc: Trigger: Client Request: (\S+)$", re.MULTILINE)
SUMMARY = re.compile(rb"^summary: (\d+)$", re.MULTILINE)


def count_server(layout: int, requests: int, protocol: str) -> dict[str, float]:
    """One server process under callgrind: the instructions of each
    variant's request, as (count(2n) - count(n)) / n, so that the requests
    zeroing and dumping the counters cancel out.

    The interpreter's attribute cache is indexed by type version tags, so
    two look-ups can evict each other in one memory layout and not in the
    next: the server hands out ``layout`` version tags before it loads
    anything of the apps', and the caller takes the median over layouts."""
    with tempfile.TemporaryDirectory(prefix="bench-http-callgrind-") as directory:
        dumps = Path(directory)
        with server_process(protocol, layout, dumps) as connection:
            for index, (_, path, _) in enumerate(VARIANTS):
                for iterations in (requests, 2 * requests):
                    get(connection, "/zero")
                    for _ in range(iterations):
                        get(connection, path)
                    get(connection, f"/dump/{index}-{iterations}")
        counts: dict[str, int] = {}
        for dump in dumps.glob("callgrind.out*"):
            head = dump.read_bytes()[:4096]  # the header holds the trigger and the summary
            label, summary = LABEL.search(head), SUMMARY.search(head)
            if label and summary:
                counts[label.group(1).decode()] = int(summary.group(1))
    return {
        name: (counts[f"{index}-{2 * requests}"] - counts[f"{index}-{requests}"]) / requests
        for index, (name, _, _) in enumerate(VARIANTS)
    }


def count_instructions(requests: int, protocol: str = "h11", servers: int = 3, jobs: int = 2) -> dict[str, Any]:
    """Instructions per request of every variant in ``servers`` layouts,
    ``jobs`` servers at a time: the median, its ratio to the yardstick,
    and each layout's."""
    if shutil.which("valgrind") is None:
        raise SystemExit("bench-http: --instructions needs valgrind")
    if not (ROOT / "build" / "bench" / "_callgrind.so").exists():
        raise SystemExit("bench-http: --instructions needs callgrind's client requests: make bench-ext")
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        # Layouts 0, 7, 14, ...: each server's types get other version tags.
        layouts = list(pool.map(lambda layout: count_server(layout * 7, requests, protocol), range(servers)))
    baseline = statistics.median(layout[BASELINE] for layout in layouts)
    return {
        "http": protocol,
        "servers": servers,
        "requests": requests,
        "hash_seed": 0,
        "variants": [
            {
                "name": name,
                "path": path,
                "instructions_per_request": statistics.median(layout[name] for layout in layouts),
                "ratio": statistics.median(layout[name] for layout in layouts) / baseline,
                "per_layout": [layout[name] for layout in layouts],
            }
            for name, path, _ in VARIANTS
        ],
    }


def measure(rounds: int, requests: int, protocol: str = "h11", servers: int = 5) -> dict[str, Any]:
    """``rounds`` in each of ``servers`` server processes, one after the
    other. The ratio is the median of each server's own: a process's
    layout in memory favours some code over other for as long as it runs,
    by several per cent on this kind of machine, which rounds within one
    process cannot average out."""
    runs = [run_server(rounds, requests, protocol) for _ in range(servers)]
    ratios = {
        name: [statistics.median(run[name]["cpu"]) / statistics.median(run[BASELINE]["cpu"]) for run in runs]
        for name, _, _ in VARIANTS
    }

    def every(name: str, figure: str) -> list[float]:
        return [value for run in runs for value in run[name][figure]]

    return {
        "http": protocol,
        "servers": servers,
        "rounds": rounds,
        "requests_per_round": requests,
        "variants": [
            {
                "name": name,
                "path": path,
                "cpu_us_per_request": statistics.median(every(name, "cpu")) * 1e6,
                "ratio": statistics.median(ratios[name]),
                "ratio_per_server": ratios[name],
                "cyclic_objects_per_request": statistics.median(every(name, "garbage")),
                "collections_per_1000": statistics.median(every(name, "collections")),
            }
            for name, path, _ in VARIANTS
        ],
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--servers", type=int, help="server processes (5; with --instructions, layouts: 3)")
    parser.add_argument("--rounds", type=int, default=9, help="interleaved rounds in each server")
    parser.add_argument("--requests", type=int,
                        help="requests per variant and round (1000; with --instructions, n: 300)")
    parser.add_argument("--instructions", action="store_true",
                        help="count each request's instructions in servers under callgrind instead of timing "
                             "it (needs valgrind and make bench-ext; a few minutes)")
    parser.add_argument("--jobs", type=int, default=2, help="with --instructions, servers counted at a time")
    parser.add_argument("--json", type=Path, help="also write the figures here")
    parser.add_argument("--http", choices=["h11", "httptools"], default="h11",
                        help="uvicorn's HTTP/1.1 implementation: h11 (the default, pure Python: each header "
                             "costs the server about 13k instructions) or httptools (in C, as with "
                             "uvicorn[standard]: a request costs the server half as much)")
    parser.add_argument("--serve", metavar="PORT_FILE", help=argparse.SUPPRESS)
    parser.add_argument("--layout", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve, args.http, args.layout)
        return
    if args.instructions:
        results = count_instructions(args.requests or 300, args.http, args.servers or 3, args.jobs)
        print(f"instructions per failed request, the whole server (uvicorn on {args.http} under callgrind, "
              f"PYTHONHASHSEED=0): median of {results['servers']} layouts, each (count(2n) - count(n)) / n "
              f"with n = {results['requests']}; ratio against {BASELINE!r}")
        print(f"{'variant':<32} {'instructions':>13} {'ratio':>7} {'per layout':>24}")
        for row in results["variants"]:
            spread = "-".join(f"{value / 1000:.1f}k" for value in (min(row["per_layout"]), max(row["per_layout"])))
            print(f"{row['name']:<32} {row['instructions_per_request'] / 1000:>12.1f}k {row['ratio']:>6.3f}× "
                  f"{spread:>24}")
    else:
        results = measure(args.rounds, args.requests or 1000, args.http, args.servers or 5)
        print(f"server CPU per failed request (uvicorn on {args.http}): {results['servers']} servers of "
              f"{args.rounds} interleaved rounds of {results['requests_per_round']} requests; ratio against "
              f"{BASELINE!r}, the median of the servers' own (lowest-highest)")
        print(f"{'variant':<32} {'CPU µs':>8} {'ratio':>6} {'per server':>12} {'cyclic objects':>15} "
              f"{'collections/1000':>17}")
        for row in results["variants"]:
            spread = f"{min(row['ratio_per_server']):.2f}-{max(row['ratio_per_server']):.2f}"
            print(f"{row['name']:<32} {row['cpu_us_per_request']:>8.1f} {row['ratio']:>5.2f}× {spread:>12} "
                  f"{row['cyclic_objects_per_request']:>15.1f} {row['collections_per_1000']:>17.1f}")
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(results, indent=2) + "\n")


if __name__ == "__main__":
    main()
