"""Import one side's three modules in this fresh interpreter and print what
that cost as one line of JSON; run.py starts one interpreter per sample.

    python import_probe.py PACKAGE time|trace none|stdlib

PACKAGE is palvin, palvin_py, or one of the import floor's packages:
empty_ext (three empty extension modules built as palvin's are) and
empty_py (three empty Python modules).

``time`` reports the time the imports take, on this thread's CPU clock (the
machine may be shared) and on the wall clock, and the growth of the resident
set; ``trace`` reports the growth of the memory the interpreter's allocator
traces (tracemalloc slows every allocation, so its runs are not timed).
``stdlib`` imports ``enum`` and ``typing`` first, which both sides need, so
that only the package's own cost is left.
"""

import json
import os
import sys
import time

MODULES = ("codes", "result", "handler")


def _resident_bytes() -> int:
    with open("/proc/self/statm", "rb") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main() -> None:
    package, mode, preload = sys.argv[1:4]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # The checkout (palvin), and the import floor's packages (make bench-ext);
    # palvin_py sits beside this script.
    for path in (os.path.join(root, "build", "bench"), root):
        if path not in sys.path:
            sys.path.insert(1, path)
    if preload == "stdlib":
        import enum  # noqa: F401
        import typing  # noqa: F401
    if mode == "trace":
        import tracemalloc

        tracemalloc.start()
        traced_before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
    resident_before = _resident_bytes()
    steps = {}
    wall_start = time.perf_counter_ns()
    start = time.thread_time_ns()
    for name in MODULES:
        step_start = time.thread_time_ns()
        __import__(f"{package}.{name}")
        steps[name] = time.thread_time_ns() - step_start
    elapsed = time.thread_time_ns() - start
    wall = time.perf_counter_ns() - wall_start
    report = {"resident_bytes": _resident_bytes() - resident_before}
    if mode == "trace":
        traced, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        report["traced_bytes"] = traced - traced_before
        report["traced_peak_bytes"] = peak - traced_before
    else:
        report["ns"] = elapsed
        report["wall_ns"] = wall
        report["step_ns"] = steps
    print(json.dumps(report))


if __name__ == "__main__":
    main()
