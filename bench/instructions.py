"""Instructions per operation, counted by callgrind.

Instruction counts are stable where times on a shared machine are not. One
interpreter, started under ``valgrind --tool=callgrind``, runs this file: for
every operation and side it compiles the operation's loop (setup, then the
statement in a loop, as timeit does), runs it a few hundred times so that
the interpreter specialises it, then runs it for n and for 2n iterations,
zeroing callgrind's counters just before each loop and dumping them just
after (the client requests of ``bench/callgrind.cpp``). The parent
(``count``) reads the dumps:

    per operation = (count(2n) - count(n)) / n - the same for an empty statement

The difference of the two runs cancels what the loop costs once (the
requests themselves, setup left-overs), and the empty statement's share is
the cost of the loop's own iteration; what is left is the statement. Each
pair is taken ``reps`` times and the median kept.

What else moves the counts is held still: string hashing moves small
operations by several percent, so the hash seed is fixed; the collector is
off while the loops run; and while a loop runs, a block of every size class
of the small-object allocator is held, so that an object made and freed on
every iteration never empties (and gives back) a pool of its own. The
figures are then exact for a given build and selection; where an object
lands in memory still moves a larger operation by a few tenths of a percent
from one build to the next.

The dumps stay in the output directory: ``callgrind_annotate`` on one shows
where an operation's instructions go.
"""

from __future__ import annotations

import argparse
import gc
import itertools
import os
import re
import shutil
import statistics
import subprocess
import sys
import textwrap
import time

import operations

EMPTY = "empty"  # the loop around an empty statement
LABEL = re.compile(r"^desc: Trigger: Client Request: (\S+)$", re.MULTILINE)
SUMMARY = re.compile(r"^summary: (\d+)$", re.MULTILINE)

_TEMPLATE = """
def inner(_it, _zero, _dump, _label, _hold, _release):
{setup}
    _hold()
    _zero()
    for _i in _it:
{stmt}
    _dump(_label)
    _release()
"""


def _compile_loop(setup: str, stmt: str, scope: dict):
    source = _TEMPLATE.format(setup=textwrap.indent(setup or "pass", " " * 4),
                              stmt=textwrap.indent(stmt, " " * 8))
    exec(compile(source, "<bench loop>", "exec"), scope)
    return scope["inner"]


def _label(key: str, side: str, iterations: int, rep: int) -> str:
    return f"{key}/{side}/{iterations}/{rep}"


# ---- inside valgrind ------------------------------------------------------------------

def _measure(n: int, reps: int, warmup: int) -> None:
    """Prepares every operation, then counts those named on stdin.

    Each run prepares and warms up the same loops in the same order, and the
    selection is read only afterwards, so that a run of a few operations
    leaves the interpreter in the state a run of all of them does: where an
    object lands in memory moves the counts a little (the interpreter's
    lookup caches are indexed by addresses), and a subset should give the
    figures of the whole run.
    """
    import _callgrind

    sides = operations.load_sides()
    loops = [(EMPTY, "palvin", _compile_loop("", "pass", {}))]
    for op in operations.OPERATIONS:
        for side in operations.sides_of(op, sides):
            loops.append((op.key, side, _compile_loop(op.setup, op.stmt, operations.namespace(sides[side]))))

    def run(loop, iterations: int, label: str) -> None:
        loop(itertools.repeat(None, iterations), _callgrind.zero, _callgrind.dump, label, _callgrind.hold,
             _callgrind.release)

    gc.collect()
    gc.disable()
    for key, side, loop in loops:
        run(loop, warmup, _label(key, side, warmup, -1))
    keys = {EMPTY, *sys.stdin.read().split()}
    for key, side, loop in loops:
        if key in keys:
            for rep in range(reps):
                for iterations in (n, 2 * n):
                    run(loop, iterations, _label(key, side, iterations, rep))


# ---- outside ---------------------------------------------------------------------------

def valgrind_version() -> str | None:
    if shutil.which("valgrind") is None:
        return None
    done = subprocess.run(["valgrind", "--version"], capture_output=True, text=True)
    return done.stdout.strip() or None


def _collect_dumps(directory: str, keep: str) -> dict[str, int]:
    """The count of every labelled dump; keeps only the dumps whose label ends in ``keep``.

    A kept dump is renamed after its operation and side. The dump callgrind
    writes at exit covers start-up and every loop, and goes.
    """
    counts = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        with open(path, encoding="utf-8", errors="replace") as dump:
            head = dump.read(4096)  # the header holds the trigger and the summary
        label, summary = LABEL.search(head), SUMMARY.search(head)
        if label and summary:
            counts[label.group(1)] = int(summary.group(1))
        if label and label.group(1).endswith(keep):
            key, side = label.group(1).split("/")[:2]
            os.replace(path, os.path.join(directory, f"{key}.{side}.out"))
        else:
            os.remove(path)
    return counts


def count(keys: list[str], *, n: int, reps: int, warmup: int, hash_seed: int, out_dir: str) -> dict:
    """Instructions per operation for every side of the operations ``keys``.

    Returns ``{"loop": ..., "per_op": {key: {side: {"median", "samples"}}}, ...}``;
    raises RuntimeError when valgrind or the client-request module is missing
    or the run fails.
    """
    if valgrind_version() is None:
        raise RuntimeError("valgrind not found")
    try:
        import _callgrind  # noqa: F401 - only whether it was built
    except ImportError as error:
        raise RuntimeError(f"no callgrind client requests ({error}); `make bench-ext` builds them") from error
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    # The same environment, arguments and directory for every run, whoever
    # starts it: what the interpreter allocates at start-up moves what comes
    # after. No site module: nothing measured needs site-packages.
    env = {"PYTHONHASHSEED": str(hash_seed), "LC_ALL": "C.UTF-8"}
    command = ["valgrind", "--tool=callgrind", "--quiet", f"--callgrind-out-file={out_dir}/callgrind.out",
               sys.executable, "-S", os.path.abspath(__file__), "--n", str(n), "--reps", str(reps),
               "--warmup", str(warmup)]
    started = time.monotonic()
    done = subprocess.run(command, env=env, cwd=operations.ROOT, input=" ".join(keys), capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError(f"the callgrind run failed ({done.returncode}):\n{done.stderr[-4000:]}")
    counts = _collect_dumps(out_dir, keep=f"/{2 * n}/0")

    def per_iteration(key: str, side: str) -> list[float]:
        return [(counts[_label(key, side, 2 * n, rep)] - counts[_label(key, side, n, rep)]) / n
                for rep in range(reps)]

    loop = statistics.median(per_iteration(EMPTY, "palvin"))
    per_op: dict = {}
    for key in keys:
        per_op[key] = {}
        for side in ("palvin", "palvin_py", "floor"):
            if _label(key, side, n, 0) in counts:
                samples = [value - loop for value in per_iteration(key, side)]
                per_op[key][side] = {"median": statistics.median(samples), "samples": samples}
    return {"loop": loop, "per_op": per_op, "seconds": time.monotonic() - started}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Runs under callgrind and counts the operations whose keys stdin lists; see count().")
    parser.add_argument("--n", type=int, required=True)
    parser.add_argument("--reps", type=int, required=True)
    parser.add_argument("--warmup", type=int, required=True)
    args = parser.parse_args(argv)
    _measure(args.n, args.reps, args.warmup)
    return 0


if __name__ == "__main__":
    sys.exit(main())
