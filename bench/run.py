"""Benchmark palvin's extension modules against the same API in plain Python.

Every operation (``bench/operations.py``) is measured with the same statement
text on each side: palvin, the baseline ``palvin_py`` under ``bench/`` and,
for the one-argument functions, the floor (the same bodies as plain C
functions). Two measures:

- times: each figure is the best of several samples, less the cost of the
  timing loop around an empty statement. Samples are taken in rounds over
  all operations and sides, so that a busy moment on a shared machine spoils
  a few samples of everything rather than every sample of something;
- instructions per operation, counted by callgrind (``bench/instructions.py``),
  which a shared machine does not disturb.

Then fresh interpreters import the three modules of each side, to report
import time and the memory the import adds.

A missed target is reported, never turned into a failing exit status.

    python bench/run.py [--json PATH] [--instructions | --times] [--only KEYS] ...
"""

from __future__ import annotations

import argparse
import compileall
import datetime
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import time
import timeit

import instructions
from operations import BENCH_DIR, ROOT, check_agreement, load_sides, namespace, select, sides_of

PACKAGES = ("palvin", "palvin_py")
# The import floor (make bench-ext): the three module names as empty
# extension modules built as palvin's are, and as empty Python modules.
FLOOR_PACKAGES = ("empty_ext", "empty_py")
# palvin's import, enum and typing preloaded, over the baseline's: CPU time,
# best of the samples.
IMPORT_TARGET = 1.0
# The machine is shared: the time this thread spends descheduled is another
# process's, so samples are taken on the thread's CPU clock unless asked.
CLOCKS = {"thread": time.thread_time, "wall": time.perf_counter}


def _calibrate(timer: timeit.Timer, min_time: float) -> int:
    """A loop count for which one sample takes about ``min_time`` seconds."""
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= min_time / 8:
            return max(1, round(number * min_time / elapsed))
        number *= 4 if elapsed < min_time / 100 else 2


EMPTY = ("", "empty")


def time_operations(ops: list, sides: dict, min_time: float, repeat: int, clock) -> tuple[dict, dict]:
    """Sample every operation on each of its sides, and an empty statement, round by round.

    One round takes one sample of each, so the samples of an operation are
    spread over the whole run: a busy spell on a shared machine spoils some
    samples of every operation instead of all samples of a few. The sides
    of an operation are sampled back to back, in alternating order.
    Returns the loop counts and the samples (ns per iteration), both keyed by
    (operation key, side).
    """
    timers = {EMPTY: timeit.Timer("pass", timer=clock)}
    for op in ops:
        for name in sides_of(op, sides):
            timers[op.key, name] = timeit.Timer(op.stmt, op.setup, timer=clock, globals=namespace(sides[name]))
    numbers = {key: _calibrate(timer, min_time) for key, timer in timers.items()}
    samples = {key: [] for key in timers}
    order = list(timers)
    for _ in range(repeat):
        for key in order:
            samples[key].append(timers[key].timeit(numbers[key]) / numbers[key] * 1e9)
        order.reverse()
    return numbers, samples


def time_rows(ops: list, sides: dict, args) -> tuple[list, float]:
    """The timing table's rows, and the empty loop's cost taken off every figure."""
    gc.collect()
    numbers, samples = time_operations(ops, sides, args.min_time, args.repeat, CLOCKS[args.clock])
    # The loop around the statement is timeit's, not the operation's.
    overhead = min(samples[EMPTY])
    rows = []
    for op in ops:
        names = sides_of(op, sides)
        best = {name: max(0.0, min(samples[op.key, name]) - overhead) for name in names}
        ratio = _ratio(best["palvin"], best["palvin_py"])
        paired = [_ratio(ext - overhead, base - overhead)
                  for ext, base in zip(samples[op.key, "palvin"], samples[op.key, "palvin_py"])]
        paired = [value for value in paired if value is not None]
        rows.append({
            "key": op.key,
            "label": op.label,
            "setup": op.setup,
            "stmt": op.stmt,
            "palvin_ns": best["palvin"],
            "palvin_py_ns": best["palvin_py"],
            "floor_ns": best.get("floor"),
            "ratio": ratio,
            "target": op.target,
            "met": _met(ratio, op.target),
            # The same ratio from each round's back-to-back pair: a check on
            # the best-of figure when the machine was busy.
            "paired_median_ratio": statistics.median(paired) if paired else None,
            "number": {name: numbers[op.key, name] for name in names},
            "median_ns": {name: statistics.median(samples[op.key, name]) - overhead for name in names},
            "samples_ns": {name: samples[op.key, name] for name in names},
        })
    return rows, overhead


def instruction_rows(ops: list, counted: dict) -> list:
    """The instruction table's rows, from what instructions.count returned."""
    rows = []
    for op in ops:
        per_side = {side: figures["median"] for side, figures in counted["per_op"][op.key].items()}
        ratio = _ratio(per_side["palvin"], per_side["palvin_py"])
        floor = per_side.get("floor")
        over_floor = None if floor is None else per_side["palvin"] - floor
        rows.append({
            "key": op.key,
            "label": op.label,
            "palvin": per_side["palvin"],
            "palvin_py": per_side["palvin_py"],
            "floor": floor,
            "ratio": ratio,
            "target": op.instruction_target,
            "met": _met(ratio, op.instruction_target),
            # The ratio the same bodies reach with no frame around them.
            "floor_ratio": None if floor is None else _ratio(floor, per_side["palvin_py"]),
            "over_floor": over_floor,
            "over_floor_target": op.floor_target,
            "over_floor_met": _met(over_floor, op.floor_target),
            "samples": {side: figures["samples"] for side, figures in counted["per_op"][op.key].items()},
        })
    return rows


def _probe(package: str, mode: str, preload: str) -> dict:
    command = [sys.executable, os.path.join(BENCH_DIR, "import_probe.py"), package, mode, preload]
    done = subprocess.run(command, capture_output=True, text=True, check=True, cwd=ROOT)
    return json.loads(done.stdout.strip().splitlines()[-1])


def write_bytecode() -> None:
    """Writes the bytecode caches of every Python module the import probes
    load, as installing a wheel does: with PYTHONDONTWRITEBYTECODE set (or a
    first run that has not written them yet) a probe would time compiling
    the sources instead of importing them."""
    for directory in (os.path.join(ROOT, "palvin"), os.path.join(BENCH_DIR, "palvin_py"),
                      *(os.path.join(ROOT, "build", "bench", package) for package in FLOOR_PACKAGES)):
        if not compileall.compile_dir(directory, maxlevels=0, quiet=1):
            raise RuntimeError(f"could not write the bytecode caches of {directory}")


def _best(timed: list) -> dict:
    best = min(timed, key=lambda run: run["ns"])
    return {
        "ns": best["ns"],
        "median_ns": statistics.median(run["ns"] for run in timed),
        "wall_ns": min(run["wall_ns"] for run in timed),
        "step_ns": best["step_ns"],
        "resident_bytes": min(run["resident_bytes"] for run in timed),
        "median_resident_bytes": statistics.median(run["resident_bytes"] for run in timed),
    }


def measure_imports(samples: int) -> dict:
    """Best (and median) of ``samples`` fresh interpreters per side and mode.

    ``ns`` is the importing thread's CPU time, ``wall_ns`` the best wall time.
    The floor's packages are timed with enum and typing preloaded only.
    """
    write_bytecode()
    report: dict = {}
    for preload in ("none", "stdlib"):
        timed_packages = PACKAGES + (FLOOR_PACKAGES if preload == "stdlib" else ())
        for package in timed_packages:
            _probe(package, "time", preload)  # pages the files in
        runs = {package: {"time": [], "trace": []} for package in timed_packages}
        for _ in range(samples):
            for package in timed_packages:
                for mode in ("time", "trace") if package in PACKAGES else ("time",):
                    runs[package][mode].append(_probe(package, mode, preload))
        per_side = {}
        for package in PACKAGES:
            traced = runs[package]["trace"]
            per_side[package] = {
                **_best(runs[package]["time"]),
                "traced_bytes": min(run["traced_bytes"] for run in traced),
                "traced_peak_bytes": min(run["traced_peak_bytes"] for run in traced),
            }
        report["stdlib_preloaded" if preload == "stdlib" else "cold"] = per_side
        if preload == "stdlib":
            report["floor"] = {package: _best(runs[package]["time"]) for package in FLOOR_PACKAGES}
    preloaded = report["stdlib_preloaded"]
    ratio = _ratio(preloaded["palvin"]["ns"], preloaded["palvin_py"]["ns"])
    report.update({"samples": samples, "target": IMPORT_TARGET, "ratio": ratio, "met": _met(ratio, IMPORT_TARGET)})
    return report


def _file_stamp(path: str) -> dict:
    status = os.stat(path)
    modified = datetime.datetime.fromtimestamp(status.st_mtime, datetime.timezone.utc)
    return {"file": os.path.relpath(path, ROOT), "bytes": status.st_size,
            "modified": modified.replace(microsecond=0).isoformat()}


def _ratio(numerator: float, denominator: float) -> float | None:
    return numerator / denominator if denominator > 0 else None


def _met(value: float | None, target: float | None) -> bool | None:
    """Whether a figure is within its target; None where no target is set."""
    if target is None:
        return None
    return value is not None and value <= target


def _cell(value, spec: str, width: int) -> str:
    return f"{'-' if value is None else format(value, spec):>{width}}"


def _met_cell(met: bool | None) -> str:
    return {True: "yes", False: "NO", None: "-"}[met]


def _table(rows: list, columns: list) -> None:
    """Prints rows under columns of (title, width, text of a row)."""
    width = max((len(row["label"]) for row in rows), default=len("operation"))
    header = f"{'operation':<{width}}" + "".join(f"  {title:>{size}}" for title, size, _ in columns)
    print(header)
    print("-" * len(header))
    for row in rows:
        print(f"{row['label']:<{width}}" + "".join(f"  {text(row):>{size}}" for _, size, text in columns))


def _summary(rows: list, met_key: str = "met") -> str:
    judged = [row[met_key] for row in rows if row[met_key] is not None]
    return f"{sum(judged)} of {len(judged)} targets met"


def print_times(rows: list, overhead: float) -> None:
    _table(rows, [
        ("palvin ns", 10, lambda row: _cell(row["palvin_ns"], ".1f", 10)),
        ("python ns", 10, lambda row: _cell(row["palvin_py_ns"], ".1f", 10)),
        ("floor ns", 9, lambda row: _cell(row["floor_ns"], ".1f", 9)),
        ("ratio", 6, lambda row: _cell(row["ratio"], ".3f", 6)),
        ("target", 6, lambda row: _cell(row["target"], ".2f", 6)),
        ("met", 3, lambda row: _met_cell(row["met"])),
    ])
    print(f"\n{_summary(rows)} (ratio = palvin / plain Python, best of samples,"
          f" less {overhead:.1f} ns of empty-loop cost)")


def print_instructions(rows: list, counted: dict, args) -> None:
    print(f"instructions per operation (callgrind, PYTHONHASHSEED={args.hash_seed}, {2 * args.instruction_n}"
          f" less {args.instruction_n} iterations, less {counted['loop']:.1f} for the loop; median of"
          f" {args.layouts} memory layouts)\n")
    _table(rows, [
        ("palvin", 9, lambda row: _cell(row["palvin"], ".1f", 9)),
        ("python", 9, lambda row: _cell(row["palvin_py"], ".1f", 9)),
        ("floor", 9, lambda row: _cell(row["floor"], ".1f", 9)),
        ("ratio", 6, lambda row: _cell(row["ratio"], ".3f", 6)),
        ("target", 6, lambda row: _cell(row["target"], ".2f", 6)),
        ("met", 3, lambda row: _met_cell(row["met"])),
        ("floor ratio", 11, lambda row: _cell(row["floor_ratio"], ".3f", 11)),
        ("palvin-floor", 12, lambda row: _cell(row["over_floor"], ".1f", 12)),
        ("<=", 3, lambda row: _cell(row["over_floor_target"], "g", 3)),
        ("met", 3, lambda row: _met_cell(row["over_floor_met"])),
    ])
    print(f"\n{_summary(rows)} (ratio = palvin / plain Python; floor ratio = the same bodies as plain C"
          f" functions / plain Python)")
    print(f"{_summary(rows, 'over_floor_met')} for palvin - floor (a one-argument function over the same body"
          f" as a plain C function)")
    print(f"callgrind's dumps, one per operation and side: {os.path.relpath(counted['dumps'], os.getcwd())}"
          f" ({counted['seconds']:.0f} s under valgrind)")


def print_imports(report: dict) -> None:
    print(f"\nimporting codes, result and handler (fresh interpreter each, best of {report['samples']})")
    lines = []
    for variant, title in (("cold", "nothing preloaded"), ("stdlib_preloaded", "enum, typing preloaded")):
        ext, base = report[variant]["palvin"], report[variant]["palvin_py"]
        for key, unit, scale, name in (("ns", "ms", 1e6, "CPU time"),
                                       ("wall_ns", "ms", 1e6, "wall time"),
                                       ("traced_bytes", "KiB", 1024, "tracemalloc"),
                                       ("resident_bytes", "KiB", 1024, "RSS growth")):
            lines.append((f"{title}: {name} ({unit})", ext[key] / scale, base[key] / scale,
                          _cell(_ratio(ext[key], base[key]), ".3f", 6)))
    width = max(len(line[0]) for line in lines)
    header = f"{'':<{width}}  {'palvin':>10}  {'python':>10}  {'ratio':>6}"
    print(header)
    print("-" * len(header))
    for label, ext_value, base_value, ratio in lines:
        print(f"{label:<{width}}  {ext_value:>10.2f}  {base_value:>10.2f}  {ratio:>6}")
    print(f"\ntarget: CPU time with enum and typing preloaded, palvin / python <= {report['target']:.2f}:"
          f" {_met_cell(report['met'])} ({_cell(report['ratio'], '.3f', 0)})")
    floor = report["floor"]
    ext_ms, py_ms = floor["empty_ext"]["ns"] / 1e6, floor["empty_py"]["ns"] / 1e6
    print("the floor, the same three names as empty modules (CPU time, enum and typing preloaded):"
          f" {ext_ms:.2f} ms as extension modules built as palvin's, {py_ms:.2f} ms as Python modules"
          f" ({ext_ms - py_ms:+.2f} ms)")


def count_instructions(ops: list, args) -> dict:
    """Counts, prints and returns the instructions per operation, or why there are none."""
    dumps = os.path.join(ROOT, "build", "bench", "callgrind")
    print("\ncounting instructions under callgrind (a minute or so) ...", flush=True)
    try:
        counted = instructions.count([op.key for op in ops], n=args.instruction_n, layouts=args.layouts,
                                     warmup=200, hash_seed=args.hash_seed, out_dir=dumps)
    except RuntimeError as error:
        print(f"instructions per operation not counted: {error}")
        return {"skipped": str(error)}
    rows = instruction_rows(ops, counted)
    counted["dumps"] = dumps
    print_instructions(rows, counted, args)
    return {
        "valgrind": instructions.valgrind_version(),
        "hash_seed": args.hash_seed,
        "n": args.instruction_n,
        "layouts": args.layouts,
        "loop_per_iteration": counted["loop"],
        "seconds": counted["seconds"],
        "dumps": os.path.relpath(dumps, ROOT),
        "operations": rows,
        "targets_met": sum(bool(row["met"]) for row in rows),
        "targets_total": sum(row["met"] is not None for row in rows),
        "over_floor_met": sum(bool(row["over_floor_met"]) for row in rows),
        "over_floor_total": sum(row["over_floor_met"] is not None for row in rows),
    }


def main(argv: list | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", default=os.path.join(ROOT, "build", "bench.json"),
                        help="where to write the results (default: build/bench.json)")
    parser.add_argument("--only", default="",
                        help="measure only the operations whose key contains one of these comma-separated texts")
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--times", action="store_true", help="measure times only")
    what.add_argument("--instructions", action="store_true", help="count instructions only")
    what.add_argument("--imports", action="store_true", help="measure the imports only")
    timing = parser.add_argument_group("times")
    timing.add_argument("--repeat", type=int, default=20, help="rounds of samples of every operation")
    timing.add_argument("--min-time", type=float, default=0.025, help="seconds per sample")
    timing.add_argument("--clock", choices=sorted(CLOCKS), default="thread",
                        help="time samples by the thread's CPU time (default) or by the wall clock")
    counting = parser.add_argument_group("instructions")
    counting.add_argument("--instruction-n", type=int, default=1000,
                          help="iterations n: each count is that of 2n iterations less that of n")
    counting.add_argument("--layouts", type=int, default=3,
                          help="memory layouts (one interpreter each) counted in, median kept")
    counting.add_argument("--hash-seed", type=int, default=0, help="PYTHONHASHSEED of the counted interpreter")
    imports = parser.add_argument_group("imports")
    imports.add_argument("--import-samples", type=int, default=21, help="fresh interpreters per side and mode")
    imports.add_argument("--skip-imports", action="store_true", help="leave out the import measurements")
    args = parser.parse_args(argv)

    ops = select(args.only)
    sides = load_sides()
    disagreements = check_agreement(sides, ops)
    for problem in disagreements:
        print(f"warning: the sides disagree on {problem['operation']}: {problem['values']}", file=sys.stderr)
    print(f"palvin vs plain Python on {platform.python_implementation()} {platform.python_version()}")

    report: dict = {
        "when": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat(),
        "python": sys.version,
        "executable": sys.executable,
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
        "load_average": os.getloadavg(),
        # Which build was measured: the lead rebuilds while benchmarks run.
        "built_modules": {name: _file_stamp(getattr(sides["palvin"], name).__file__)
                          for name in ("codes", "handler", "result")},
        "baseline_disagreements": disagreements,
    }
    if not (args.instructions or args.imports):
        rows, overhead = time_rows(ops, sides, args)
        print(f"\ntimes: best of {args.repeat} samples of ~{args.min_time:g} s per side ({args.clock} clock)\n")
        print_times(rows, overhead)
        report.update({
            "repeat": args.repeat,
            "min_time_s": args.min_time,
            "clock": args.clock,
            "loop_overhead_ns": overhead,
            "operations": rows,
            "targets_met": sum(bool(row["met"]) for row in rows),
            "targets_total": sum(row["met"] is not None for row in rows),
        })
    if not (args.times or args.imports):
        report["instructions"] = count_instructions(ops, args)
    if args.imports or not (args.skip_imports or args.instructions or args.times):
        report["imports"] = measure_imports(args.import_samples)
        print_imports(report["imports"])

    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w", encoding="utf-8") as out:
        json.dump(report, out, ensure_ascii=False, indent=2)
        out.write("\n")
    print(f"\nwritten to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
