"""What a failure costs at the HTTP boundary: palvin's answer beside FastAPI's.

A uvicorn server on 127.0.0.1, in a process of its own, serves FastAPI apps
side by side, one route each: one without palvin, whose endpoint raises
FastAPI's ``HTTPException`` (the yardstick), and three with
``palvin.http.fastapi.install``, whose endpoints fail the same way through
palvin, raised and returned, or raise the same ``HTTPException``; and one
that returns palvin's answer prebuilt, with only its request id made per
request: a floor for any way of answering with palvin's body and headers. The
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
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import time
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

    @prebuilt.get("/answer")
    async def prebuilt_answer() -> Response:
        return Response(rendered, 429, headers={
            "Content-Type": "application/json; charset=utf-8", "Vary": "Accept-Language, Accept",
            "Retry-After": "30", "X-Request-ID": random.getrandbits(128).to_bytes(16).hex(),
        })

    apps = [plain, raising, returning, raising_http_exception, prebuilt]
    return {path: app for (_, path, _), app in zip(VARIANTS, apps, strict=True)}


def serve(port_file: str, protocol: str = "h11") -> None:
    """Runs in the server process: builds the apps, serves them, and writes
    the port to ``port_file`` once listening."""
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
        before = collected[1]
        gc.collect()  # what is left over belongs to the run just ended
        collected[1] = before  # the forced collection is not the server's own
        body = json.dumps({"cpu": time.process_time(), "collected": collected[0],
                           "collections": collected[1]}).encode()
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]})
        await send({"type": "http.response.body", "body": body})

    apps = build_apps()

    async def dispatch(scope: Any, receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            return
        if scope["path"] == "/stats":
            await stats(send)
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


def run_server(rounds: int, requests: int, protocol: str) -> dict[str, dict[str, list[float]]]:
    """One server process's rounds: per variant, the CPU seconds, cyclic
    objects and automatic collections per request of every round."""
    port_file = ROOT / "build" / f"bench-http-port-{os.getpid()}"
    port_file.parent.mkdir(parents=True, exist_ok=True)
    port_file.unlink(missing_ok=True)
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("OTEL_", "FASTAPI_OTEL_"))}
    env = dict(env, PYTHONPATH=os.pathsep.join([str(ROOT), os.environ.get("PYTHONPATH", "")]).rstrip(os.pathsep))
    server = subprocess.Popen([sys.executable, __file__, "--serve", str(port_file), "--http", protocol], env=env)
    figures: dict[str, dict[str, list[float]]] = {
        name: {"cpu": [], "garbage": [], "collections": []} for name, _, _ in VARIANTS
    }
    try:
        deadline = time.monotonic() + 60
        while not port_file.exists() or not port_file.read_text():
            if server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the benchmark's server did not start")
            time.sleep(0.05)
        connection = http.client.HTTPConnection("127.0.0.1", int(port_file.read_text()), timeout=30)
        for _, path, expected in VARIANTS:  # warm up, and check each variant answers as it should
            for _ in range(200):
                status, _body = get(connection, path)
                assert status == expected, (path, status, _body)
        for round_ in range(rounds):
            shift = round_ % len(VARIANTS)
            for name, path, _ in VARIANTS[shift:] + VARIANTS[:shift]:
                before = stats(connection)
                for _ in range(requests):
                    get(connection, path)
                after = stats(connection)
                figures[name]["cpu"].append((after["cpu"] - before["cpu"]) / requests)
                figures[name]["garbage"].append((after["collected"] - before["collected"]) / requests)
                figures[name]["collections"].append((after["collections"] - before["collections"]) * 1000 / requests)
        connection.close()
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(10)
        port_file.unlink(missing_ok=True)
    return figures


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
    parser.add_argument("--servers", type=int, default=5, help="server processes, one after the other")
    parser.add_argument("--rounds", type=int, default=9, help="interleaved rounds in each server")
    parser.add_argument("--requests", type=int, default=1000, help="requests per variant and round")
    parser.add_argument("--json", type=Path, help="also write the figures here")
    parser.add_argument("--http", choices=["h11", "httptools"], default="h11",
                        help="uvicorn's HTTP/1.1 implementation: h11 (the default, pure Python: each header "
                             "costs the server about 13k instructions) or httptools (in C, as with "
                             "uvicorn[standard]: a request costs the server half as much)")
    parser.add_argument("--serve", metavar="PORT_FILE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve, args.http)
        return
    results = measure(args.rounds, args.requests, args.http, args.servers)
    print(f"server CPU per failed request (uvicorn on {args.http}): {args.servers} servers of {args.rounds} "
          f"interleaved rounds of {args.requests} requests; ratio against {BASELINE!r}, the median of the "
          f"servers' own (lowest-highest)")
    print(f"{'variant':<32} {'CPU µs':>8} {'ratio':>6} {'per server':>12} {'cyclic objects':>15} {'collections/1000':>17}")
    for row in results["variants"]:
        spread = f"{min(row['ratio_per_server']):.2f}-{max(row['ratio_per_server']):.2f}"
        print(f"{row['name']:<32} {row['cpu_us_per_request']:>8.1f} {row['ratio']:>5.2f}× {spread:>12} "
              f"{row['cyclic_objects_per_request']:>15.1f} {row['collections_per_1000']:>17.1f}")
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(results, indent=2) + "\n")


if __name__ == "__main__":
    main()
