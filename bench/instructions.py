"""Instructions per operation, counted by callgrind.

Instruction counts are stable where times on a shared machine are not. An
interpreter started under ``valgrind --tool=callgrind`` runs this file: for
every operation and side it compiles the operation's loop (setup, then the
statement in a loop, as timeit does), runs it a few hundred times so that
the interpreter specialises it, then runs it for n and for 2n iterations,
zeroing callgrind's counters just before each loop and dumping them just
after (the client requests of ``bench/callgrind.cpp``). The parent
(``count``) reads the dumps:

    per operation = (count(2n) - count(n)) / n - the same for an empty statement

The difference of the two runs cancels what the loop costs once (the
requests themselves, setup left-overs), and the empty statement's share is
the cost of the loop's own iteration; what is left is the statement.

What else moves the counts is held still or averaged out:

- string hashing moves small operations by several percent: the hash seed is
  fixed, and so are the counted interpreter's environment and arguments;
- the collector is off while the loops run;
- while a loop runs, a block of every size class of the small-object
  allocator is held, so that an object made and freed on every iteration
  never empties (and gives back) a pool of its own;
- the interpreter's attribute cache is indexed by a type's version tag and
  the name's address, so two lookups an operation makes can evict each other
  on every call in one memory layout and not in the next: any change to what
  was loaded or made before (another build of palvin, one more import) can
  move an operation by several percent. Each count is therefore taken in
  several layouts, one interpreter each, whose types get their version tags
  shifted by a different number of throw-away classes, and the median kept.
"""

from __future__ import annotations

import argparse
import concurrent.futures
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
SIDES = ("palvin", "palvin_py", "floor")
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


def _label(key: str, side: str, iterations: int | str) -> str:
    return f"{key}/{side}/{iterations}"


# ---- inside valgrind ------------------------------------------------------------------

def _shift_version_tags(count: int) -> None:
    """Hands out ``count`` type version tags, so later types get other ones."""
    for index in range(count):
        getattr(type(f"_Shift{index}", (), {}), "absent", None)


def _measure(n: int, warmup: int) -> None:
    """Prepares every operation, then counts those named on stdin.

    Each run prepares and warms up the same loops in the same order, and the
    selection is read only afterwards, so that a run of a few operations
    leaves the interpreter in the state a run of all of them does, and gives
    the figures of the whole run.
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
        run(loop, warmup, _label(key, side, "warmup"))
    keys = {EMPTY, *sys.stdin.read().split()}
    for key, side, loop in loops:
        if key in keys:
            for iterations in (n, 2 * n):
                run(loop, iterations, _label(key, side, iterations))


# ---- outside ---------------------------------------------------------------------------

def valgrind_version() -> str | None:
    if shutil.which("valgrind") is None:
        return None
    done = subprocess.run(["valgrind", "--version"], capture_output=True, text=True)
    return done.stdout.strip() or None


def _collect_dumps(directory: str, keep_in: str | None, keep: str) -> dict[str, int]:
    """The count of every labelled dump in ``directory``, which goes.

    The dumps whose label ends in ``keep`` move to ``keep_in``, named after
    their operation and side; the dump callgrind writes at exit covers
    start-up and every loop, and goes with the rest.
    """
    counts = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        with open(path, encoding="utf-8", errors="replace") as dump:
            head = dump.read(4096)  # the header holds the trigger and the summary
        label, summary = LABEL.search(head), SUMMARY.search(head)
        if label and summary:
            counts[label.group(1)] = int(summary.group(1))
        if keep_in is not None and label and label.group(1).endswith(keep):
            key, side = label.group(1).split("/")[:2]
            os.replace(path, os.path.join(keep_in, f"{key}.{side}.out"))
    shutil.rmtree(directory)
    return counts


def _count_layout(layout: int, keys: list[str], n: int, warmup: int, hash_seed: int, out_dir: str) -> dict:
    directory = os.path.join(out_dir, f"layout{layout}")
    os.makedirs(directory)
    # The same environment, arguments and directory for every run, whoever
    # starts it: what the interpreter allocates at start-up moves what comes
    # after. No site module: nothing measured needs site-packages.
    env = {"PYTHONHASHSEED": str(hash_seed), "LC_ALL": "C.UTF-8"}
    command = ["valgrind", "--tool=callgrind", "--quiet", f"--callgrind-out-file={directory}/callgrind.out",
               sys.executable, "-S", os.path.abspath(__file__), "--n", str(n), "--warmup", str(warmup),
               "--layout", str(layout)]
    done = subprocess.run(command, env=env, cwd=operations.ROOT, input=" ".join(keys), capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError(f"the callgrind run of layout {layout} failed ({done.returncode}):\n{done.stderr[-4000:]}")
    # The first layout's dumps stay, for a look at where the instructions go.
    return _collect_dumps(directory, out_dir if layout == 0 else None, keep=f"/{2 * n}")


def count(keys: list[str], *, n: int, layouts: int, warmup: int, hash_seed: int, out_dir: str,
          jobs: int = 2) -> dict:
    """Instructions per operation for every side of the operations ``keys``.

    Returns ``{"loop": ..., "per_op": {key: {side: {"median", "samples"}}}, ...}``,
    a sample per layout; raises RuntimeError when valgrind or the
    client-request module is missing or a run fails.
    """
    if valgrind_version() is None:
        raise RuntimeError("valgrind not found")
    try:
        import _callgrind  # noqa: F401 - only whether it was built
    except ImportError as error:
        raise RuntimeError(f"no callgrind client requests ({error}); `make bench-ext` builds them") from error
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        runs = list(pool.map(lambda layout: _count_layout(layout, keys, n, warmup, hash_seed, out_dir),
                             range(layouts)))

    def per_iteration(counts: dict[str, int], key: str, side: str) -> float:
        return (counts[_label(key, side, 2 * n)] - counts[_label(key, side, n)]) / n

    loops = [per_iteration(counts, EMPTY, "palvin") for counts in runs]
    per_op: dict = {}
    for key in keys:
        per_op[key] = {}
        for side in SIDES:
            if _label(key, side, n) in runs[0]:
                samples = [per_iteration(counts, key, side) - loop for counts, loop in zip(runs, loops)]
                per_op[key][side] = {"median": statistics.median(samples), "samples": samples}
    return {"loop": statistics.median(loops), "per_op": per_op, "seconds": time.monotonic() - started}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Runs under callgrind and counts the operations whose keys stdin lists; see count().")
    parser.add_argument("--n", type=int, required=True)
    parser.add_argument("--warmup", type=int, required=True)
    parser.add_argument("--layout", type=int, required=True, help="version tags to hand out before loading")
    args = parser.parse_args(argv)
    _shift_version_tags(args.layout)
    _measure(args.n, args.warmup)
    return 0


if __name__ == "__main__":
    sys.exit(main())
