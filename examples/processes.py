"""Starting and stopping the processes of the examples that run a party per
process on 127.0.0.1 (examples/gateway.py, examples/jobs_service.py):
redis-server, uvicorn servers and Celery workers, each stopped whatever
happens."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import time
from collections.abc import Callable, Generator
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import NamedTuple

import palvin

EXAMPLES = Path(__file__).resolve().parent
# What tools/sanitize-run.sh sets; redis-server and the children do without it.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")
WAIT = 90.0  # seconds the processes may take to be ready, together (a loaded machine starts them slowly)


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port: int = sock.getsockname()[1]
        return port


def listening(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
    except OSError:
        return False
    return True


class Party(NamedTuple):
    """A process of the demo, and how to tell that it is ready."""

    name: str
    command: list[str]
    env: dict[str, str]
    ready: Callable[[], bool]
    log: Path | None = None  # where its warnings go; its prints show among the hops
    quiet: bool = False  # what it prints goes nowhere
    # A process group of its own, stopped whole: a prefork worker's pool
    # would outlive a main process that is killed.
    group: bool = False


@contextmanager
def started(parties: list[Party]) -> Generator[None]:
    """Runs the parties (all at once) until the block ends, once each is
    ready, within WAIT seconds; stops each whatever happens, killing what
    has not stopped 10 s after being asked."""
    with ExitStack() as stack:
        procs = [stack.enter_context(running(party)) for party in parties]
        deadline = time.monotonic() + WAIT
        for party, proc in zip(parties, procs, strict=True):
            while not party.ready():
                if proc.poll() is not None or time.monotonic() > deadline:
                    log = party.log
                    detail = log.read_text(errors="replace") if log is not None and log.exists() else ""
                    raise RuntimeError(f"{party.name} did not start (exit status {proc.poll()})\n{detail}")
                time.sleep(0.05)
        yield


@contextmanager
def running(party: Party) -> Generator[subprocess.Popen[bytes]]:
    with ExitStack() as files:
        errors = None if party.log is None else files.enter_context(party.log.open("ab"))
        proc = subprocess.Popen(party.command, env=party.env, stdin=subprocess.DEVNULL, cwd=EXAMPLES,
                                stdout=subprocess.DEVNULL if party.quiet else None, stderr=errors,
                                start_new_session=party.group)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        if party.group:
            try:
                os.killpg(proc.pid, signal.SIGKILL)  # whatever of its group is left
            except ProcessLookupError:
                pass


def child_env(**settings: str) -> dict[str, str]:
    """The environment of a child: this one's, without the sanitizers',
    finding the examples and palvin where this process finds them."""
    env = {name: value for name, value in os.environ.items() if name not in SANITIZER_VARIABLES}
    palvin_root = Path(palvin.__file__).resolve().parent.parent
    env["PYTHONPATH"] = os.pathsep.join([str(EXAMPLES), str(palvin_root), env.get("PYTHONPATH", "")])
    return {**env, "PYTHONUNBUFFERED": "1", **settings}


def redis_party(port: int, workdir: Path) -> Party:
    """redis-server on ``port`` of 127.0.0.1, keeping nothing on disk."""
    server = shutil.which("redis-server")
    if server is None:
        raise RuntimeError("redis-server is missing: run tools/ensure-redis.sh (as root) to install it")
    command = [server, "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
               "--dir", str(workdir)]
    return Party("redis-server", command, child_env(), lambda: listening(port), quiet=True)
