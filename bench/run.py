"""Benchmark palvin's extension modules against the same API in plain Python.

Every operation is timed with the same statement text on both sides: palvin
(``palvin.codes``, ``palvin.handler``, ``palvin.result``) and the baseline
``palvin_py`` under ``bench/``. The setup binds the function and its
arguments to locals, so what the loop runs is the operation itself. Each
figure is the best of several samples, less the cost of the timing loop
around an empty statement. Samples are taken in rounds over all operations
and both sides, so that a busy moment on a shared machine spoils a few
samples of everything rather than every sample of something.

Then fresh interpreters import the three modules of each side, to report
import time and the memory the import adds.

A missed target is reported, never turned into a failing exit status.

    python bench/run.py [--json PATH] [--repeat N] [--min-time SECONDS]
"""

from __future__ import annotations

import argparse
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
import types
from dataclasses import dataclass

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
for _path in (BENCH_DIR, ROOT):
    if _path not in sys.path:
        sys.path.insert(0, _path)

SIDES = ("palvin", "palvin_py")
# The machine is shared: the time this thread spends descheduled is another
# process's, so samples are taken on the thread's CPU clock unless asked.
CLOCKS = {"thread": time.thread_time, "wall": time.perf_counter}
MODULES = ("codes", "handler", "result", "exceptions", "registry")


@dataclass(frozen=True)
class Operation:
    key: str
    label: str
    setup: str
    stmt: str
    target: float
    # An expression, evaluated after the setup, whose value both sides must
    # agree on: the baseline is only a fair yardstick while it does the same.
    check: str


RESULT = "r = result.ServiceResult.success({'id': 1})"
RATE_LIMIT = "a = codes.ErrorCode.RATE_LIMIT"

OPERATIONS = (
    Operation("get_error_message_member", "get_error_message(ErrorCode.RATE_LIMIT)",
              f"f = codes.get_error_message; {RATE_LIMIT}", "f(a)", 0.25, "f(a)"),
    Operation("get_error_message_unknown", "get_error_message(9999)",
              "f = codes.get_error_message; a = 9999", "f(a)", 0.33, "f(a)"),
    Operation("get_error_message_custom", "get_error_message(custom_code)",
              "f = codes.get_error_message; a = registry.CustomErrorCode('MY_ERROR', '自定义错误')",
              "f(a)", 0.32, "f(a)"),
    Operation("member_msg", "ErrorCode.RATE_LIMIT.msg", RATE_LIMIT, "a.msg", 0.55, "a.msg"),
    Operation("member_code", "ErrorCode.RATE_LIMIT.code", RATE_LIMIT, "a.code", 0.6, "(type(a.code), a.code)"),
    Operation("success", "ServiceResult.success(payload)",
              "f = result.ServiceResult.success; a = {'id': 1}", "f(a)", 0.6, "f(a)"),
    Operation("fail", "ServiceResult.fail(ErrorCode.RATE_LIMIT)",
              f"f = result.ServiceResult.fail; {RATE_LIMIT}", "f(a)", 0.25, "f(a)"),
    Operation("from_exception_palvin", 'ServiceResult.from_exception(RateLimitError("x"))',
              "f = result.ServiceResult.from_exception; a = exceptions.RateLimitError('x')",
              "f(a)", 0.3, "f(a)"),
    Operation("from_exception_other", 'ServiceResult.from_exception(ValueError("bad"))',
              "f = result.ServiceResult.from_exception; a = ValueError('bad')", "f(a)", 0.3, "f(a)"),
    Operation("construct", 'ServiceResult(True, ErrorCode.RATE_LIMIT, "m")',
              f"f = result.ServiceResult; {RATE_LIMIT}; m = 'm'", "f(True, a, m)", 1.0, "f(True, a, m)"),
    Operation("to_dict", "result.to_dict()", RESULT, "r.to_dict()", 0.5, "r.to_dict()"),
    Operation("repr", "repr(result)", f"{RESULT}; f = repr", "f(r)", 0.5, "f(r)"),
    Operation("result_msg", "result.msg", RESULT, "r.msg", 1.45, "r.msg"),
    Operation("bool", "bool(result)", f"{RESULT}; f = bool", "f(r)", 0.6, "f(r)"),
    Operation("raise_for_error", "raise_for_error(ErrorCode.RATE_LIMIT, extra_data=d), caught",
              f"f = handler.raise_for_error; {RATE_LIMIT}; d = {{'request_id': 'r-1'}}; e = exceptions.PalvinError",
              "try:\n    f(a, extra_data=d)\nexcept e:\n    pass", 0.4, "_raised(f, a, extra_data=d)"),
)


def _load_side(package: str) -> types.SimpleNamespace:
    side = types.SimpleNamespace()
    for name in MODULES:
        setattr(side, name, __import__(f"{package}.{name}", fromlist=["_"]))
    return side


def _raised(function, *args, **kwargs):
    try:
        function(*args, **kwargs)
    except BaseException as error:  # noqa: BLE001 - the exception is the value compared
        return error
    return None


def _comparable(value):
    """What must match between the sides: values, not the identity of classes."""
    if isinstance(value, BaseException):
        return (type(value).__name__, value.args, _comparable(getattr(value, "extra_data", None)),
                _comparable(getattr(value, "error_code", None)))
    if type(value).__name__ == "ServiceResult":
        return ("ServiceResult", repr(value), _comparable(value.to_dict()), value.is_success,
                _comparable(value.code), value.msg, _comparable(value.exception))
    if isinstance(value, dict):
        return {key: _comparable(item) for key, item in value.items()}
    if isinstance(value, tuple):
        return tuple(_comparable(item) for item in value)
    if isinstance(value, type):
        return value.__name__
    if isinstance(value, int) and type(value) not in (int, bool):
        return (type(value).__name__, int(value))
    return value


def _namespace(side: types.SimpleNamespace) -> dict:
    return {name: getattr(side, name) for name in MODULES}


def check_agreement(sides: dict) -> list:
    """Run every operation's check on both sides; return the disagreements."""
    problems = []
    for op in OPERATIONS:
        seen = {}
        for name, side in sides.items():
            namespace = _namespace(side) | {"_raised": _raised}
            exec(op.setup, namespace)
            seen[name] = _comparable(eval(op.check, namespace))
        if len({repr(value) for value in seen.values()}) != 1:
            problems.append({"operation": op.key, "values": {k: repr(v) for k, v in seen.items()}})
    return problems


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
    """Sample every operation on both sides, and an empty statement, round by round.

    One round takes one sample of each, so the samples of an operation are
    spread over the whole run: a busy spell on a shared machine spoils some
    samples of every operation instead of all samples of a few. The two sides
    of an operation are sampled back to back, in alternating order.
    Returns the loop counts and the samples (ns per iteration), both keyed by
    (operation key, side).
    """
    timers = {EMPTY: timeit.Timer("pass", timer=clock)}
    for op in ops:
        for name, side in sides.items():
            timers[op.key, name] = timeit.Timer(op.stmt, op.setup, timer=clock, globals=_namespace(side))
    numbers = {key: _calibrate(timer, min_time) for key, timer in timers.items()}
    samples = {key: [] for key in timers}
    order = list(timers)
    for _ in range(repeat):
        for key in order:
            samples[key].append(timers[key].timeit(numbers[key]) / numbers[key] * 1e9)
        order.reverse()
    return numbers, samples


def _probe(package: str, mode: str, preload: str) -> dict:
    command = [sys.executable, os.path.join(BENCH_DIR, "import_probe.py"), package, mode, preload]
    done = subprocess.run(command, capture_output=True, text=True, check=True, cwd=ROOT)
    return json.loads(done.stdout.strip().splitlines()[-1])


def measure_imports(samples: int) -> dict:
    """Best (and median) of ``samples`` fresh interpreters per side and mode.

    ``ns`` is the importing thread's CPU time, ``wall_ns`` the best wall time.
    """
    report = {}
    for preload in ("none", "stdlib"):
        per_side = {}
        for package in SIDES:
            _probe(package, "time", preload)  # the first run may still write bytecode caches
        runs = {package: {"time": [], "trace": []} for package in SIDES}
        for _ in range(samples):
            for package in SIDES:
                for mode in ("time", "trace"):
                    runs[package][mode].append(_probe(package, mode, preload))
        for package in SIDES:
            timed, traced = runs[package]["time"], runs[package]["trace"]
            best = min(timed, key=lambda run: run["ns"])
            per_side[package] = {
                "ns": best["ns"],
                "median_ns": statistics.median(run["ns"] for run in timed),
                "wall_ns": min(run["wall_ns"] for run in timed),
                "step_ns": best["step_ns"],
                "resident_bytes": min(run["resident_bytes"] for run in timed),
                "median_resident_bytes": statistics.median(run["resident_bytes"] for run in timed),
                "traced_bytes": min(run["traced_bytes"] for run in traced),
                "traced_peak_bytes": min(run["traced_peak_bytes"] for run in traced),
            }
        report["stdlib_preloaded" if preload == "stdlib" else "cold"] = per_side
    return report


def _file_stamp(path: str) -> dict:
    status = os.stat(path)
    modified = datetime.datetime.fromtimestamp(status.st_mtime, datetime.timezone.utc)
    return {"file": os.path.relpath(path, ROOT), "bytes": status.st_size,
            "modified": modified.replace(microsecond=0).isoformat()}


def _ratio(numerator: float, denominator: float) -> float | None:
    return numerator / denominator if denominator > 0 else None


def _format_ratio(ratio: float | None) -> str:
    return "n/a" if ratio is None else f"{ratio:.3f}"


def print_operations(rows: list, overhead: float) -> None:
    width = max((len(row["label"]) for row in rows), default=len("operation"))
    header = f"{'operation':<{width}}  {'palvin ns':>10}  {'python ns':>10}  {'ratio':>6}  {'target':>6}  met"
    print(header)
    print("-" * len(header))
    for row in rows:
        met = "yes" if row["met"] else "NO"
        print(f"{row['label']:<{width}}  {row['palvin_ns']:>10.1f}  {row['palvin_py_ns']:>10.1f}"
              f"  {_format_ratio(row['ratio']):>6}  {row['target']:>6.2f}  {met}")
    met = sum(row["met"] for row in rows)
    print(f"\n{met} of {len(rows)} targets met (ratio = palvin / plain Python, best of samples,"
          f" less {overhead:.1f} ns of empty-loop cost)")


def print_imports(report: dict) -> None:
    print("\nimporting codes, result and handler (fresh interpreter each, best of samples)")
    lines = []
    for variant, title in (("cold", "nothing preloaded"), ("stdlib_preloaded", "enum, typing preloaded")):
        ext, base = report[variant]["palvin"], report[variant]["palvin_py"]
        for key, unit, scale, name in (("ns", "ms", 1e6, "CPU time"),
                                       ("wall_ns", "ms", 1e6, "wall time"),
                                       ("traced_bytes", "KiB", 1024, "tracemalloc"),
                                       ("resident_bytes", "KiB", 1024, "RSS growth")):
            lines.append((f"{title}: {name} ({unit})", ext[key] / scale, base[key] / scale,
                          _format_ratio(_ratio(ext[key], base[key]))))
    width = max(len(line[0]) for line in lines)
    header = f"{'':<{width}}  {'palvin':>10}  {'python':>10}  {'ratio':>6}"
    print(header)
    print("-" * len(header))
    for label, ext_value, base_value, ratio in lines:
        print(f"{label:<{width}}  {ext_value:>10.2f}  {base_value:>10.2f}  {ratio:>6}")


def main(argv: list | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", default=os.path.join(ROOT, "build", "bench.json"),
                        help="where to write the results (default: build/bench.json)")
    parser.add_argument("--repeat", type=int, default=20, help="rounds of samples of every operation")
    parser.add_argument("--min-time", type=float, default=0.025, help="seconds per sample")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="thread",
                        help="time samples by the thread's CPU time (default) or by the wall clock")
    parser.add_argument("--import-samples", type=int, default=9, help="fresh interpreters per side and mode")
    parser.add_argument("--only", default="", help="time only operations whose key contains this text")
    parser.add_argument("--skip-imports", action="store_true", help="leave out the import measurements")
    args = parser.parse_args(argv)

    sides = {name: _load_side(name) for name in SIDES}
    if type(sides["palvin"].codes.get_error_message) is type(sides["palvin_py"].codes.get_error_message):
        print("warning: palvin.codes looks like plain Python; is the build in place?", file=sys.stderr)
    disagreements = check_agreement(sides)
    for problem in disagreements:
        print(f"warning: the sides disagree on {problem['operation']}: {problem['values']}", file=sys.stderr)

    ops = [op for op in OPERATIONS if args.only in op.key]
    gc.collect()
    numbers, samples = time_operations(ops, sides, args.min_time, args.repeat, CLOCKS[args.clock])
    # The loop around the statement is timeit's, not the operation's.
    overhead = min(samples[EMPTY])
    rows = []
    for op in ops:
        best = {name: max(0.0, min(samples[op.key, name]) - overhead) for name in SIDES}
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
            "ratio": ratio,
            "target": op.target,
            "met": ratio is not None and ratio <= op.target,
            # The same ratio from each round's back-to-back pair: a check on
            # the best-of figure when the machine was busy.
            "paired_median_ratio": statistics.median(paired) if paired else None,
            "number": {name: numbers[op.key, name] for name in SIDES},
            "median_ns": {name: statistics.median(samples[op.key, name]) - overhead for name in SIDES},
            "samples_ns": {name: samples[op.key, name] for name in SIDES},
        })
    print(f"palvin vs plain Python on {platform.python_implementation()} {platform.python_version()},"
          f" best of {args.repeat} samples of ~{args.min_time:g} s per side ({args.clock} clock)\n")
    print_operations(rows, overhead)

    imports = None
    if not args.skip_imports:
        imports = measure_imports(args.import_samples)
        print_imports(imports)

    report = {
        "when": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat(),
        "python": sys.version,
        "executable": sys.executable,
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
        "load_average": os.getloadavg(),
        "repeat": args.repeat,
        "min_time_s": args.min_time,
        "clock": args.clock,
        "loop_overhead_ns": overhead,
        # Which build was measured: the lead rebuilds while benchmarks run.
        "built_modules": {name: _file_stamp(getattr(sides["palvin"], name).__file__)
                          for name in ("codes", "handler", "result")},
        "baseline_disagreements": disagreements,
        "operations": rows,
        "targets_met": sum(row["met"] for row in rows),
        "targets_total": len(rows),
        "imports": imports,
    }
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w", encoding="utf-8") as out:
        json.dump(report, out, ensure_ascii=False, indent=2)
        out.write("\n")
    print(f"\nwritten to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
