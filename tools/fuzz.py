#!/usr/bin/env python3
"""Hostile-input fuzzing of palvin's three extension modules.

Each call runs one public callable or property of palvin.codes, palvin.handler
or palvin.result with arguments drawn from a zoo of misbehaving objects (their
__format__, __eq__, __hash__, __bool__, __str__, __repr__, __index__,
__instancecheck__ or __get__ raise, return the wrong type, change the shared
tables, delete or rebind module-level names, re-enter palvin, or recurse),
with module-level names and module-table entries rebound or deleted around
it, and then checks that

* the process survives: the parent runs the calls in worker processes (with
  faulthandler on) and counts a worker killed by a signal as a crash, then
  starts a new worker after the crashing call (and after a call whose effect
  no process can undo, such as a property getter replaced while it runs);
* a failure is an exception of a kind the toolkit may raise (TypeError,
  NameError, ImportError, AttributeError, RuntimeError), or the exception the
  hostile object raised itself, or what raise_for_error exists to raise;
* the shared tables ERROR_CODE_MESSAGES and _ERROR_CODE_MAP hold the same
  entries, in the same order, after a call that failed, unless a hostile
  object changed them itself;
* a call that succeeded returned what it promises (a message is an exact str
  or None, raise_for_error never returns, a binding error is never accepted...).

A call is derived from (seed, index) alone, so any call can be shown or
replayed by itself:

    tools/fuzz.py [--calls N] [--seed S] [--jobs J]   (or FUZZ_CALLS, FUZZ_SEED, FUZZ_JOBS)
    tools/fuzz.py --exclude-known ...    # leave out the behaviours known to fail
    tools/fuzz.py --seed S --show I      # print call I
    tools/fuzz.py --seed S --replay I    # run call I in this process

The plans themselves (what each call is, how its arguments are built and
how its outcome is judged) live in testsupport.plans, which the suite runs
a share of in-process; this file runs them at length, in worker processes.

The last line printed is the summary: calls, seed, crashes, violations and
the outcomes by kind. The exit status is 1 when there was a crash or a
violation.
"""

from __future__ import annotations

import argparse
import collections
import faulthandler
import json
import mmap
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

from testsupport import CTX
from testsupport.plans import KNOWN, chooser_for, describe, make_plan, run_plan


def work(seed, start, stop, skip, progress, every, exclude):
    """Runs calls [start, stop) except `skip`, reporting to the parent on stdout."""
    warnings.simplefilter("ignore")
    faulthandler_on()
    watchdog()
    with open(progress, "r+b") as f:
        mark = mmap.mmap(f.fileno(), 8)
    counts = collections.Counter()
    reported = 0
    emit = sys.stdout.write
    for i in range(start, stop):
        if i in skip:
            continue
        struct.pack_into("<q", mark, 0, i)
        plan = make_plan(chooser_for(seed, i), exclude)
        outcome = run_plan(plan)
        counts[outcome.kind] += 1
        if outcome.violations:
            counts["<violation>"] += 1
            for heading in {violation_kind(text) for text in outcome.violations}:
                counts["!" + heading] += 1
            if reported < 1000:
                reported += 1
                emit("V " + json.dumps([i, outcome.kind, outcome.violations]) + "\n")
        if CTX.tainted:
            emit(f"R {i + 1} " + json.dumps(counts) + "\n")
            sys.stdout.flush()
            return
        if (i + 1) % every == 0:
            emit(f"P {i + 1} " + json.dumps(counts) + "\n")
            sys.stdout.flush()
            watchdog()
    emit(f"D {stop} " + json.dumps(counts) + "\n")
    sys.stdout.flush()


def faulthandler_on():
    faulthandler.enable()


def watchdog():
    # A worker that stops making progress (a call that hangs) ends like a
    # crash, with the tracebacks of its threads on stderr.
    faulthandler.dump_traceback_later(120, repeat=False, exit=True)


class Segment:
    """The parent's view of one range of calls, run by a worker that is restarted after each crash."""

    def __init__(self, seed, lo, hi, every, exclude, tmp):
        self.seed, self.lo, self.hi, self.every, self.exclude = seed, lo, hi, every, exclude
        self.counts = collections.Counter()
        self.restarts = 0
        self.crashes = []  # (index, returncode, stderr tail)
        self.violations = {}
        self.progress = os.path.join(tmp, f"progress-{lo}")
        self.stderr = os.path.join(tmp, f"stderr-{lo}")
        self.error = None

    def run(self):
        skip = set()
        start = self.lo
        with open(self.progress, "wb") as f:
            f.write(b"\0" * 8)
        for _ in range(10_000):
            counts, checkpoint, done, restart = collections.Counter(), start, False, False
            command = [sys.executable, "-X", "faulthandler", str(Path(__file__).resolve()), "--worker",
                       "--seed", str(self.seed), "--start", str(start), "--stop", str(self.hi),
                       "--skip", ",".join(map(str, sorted(skip))), "--progress", self.progress,
                       "--every", str(self.every), "--exclude", ",".join(sorted(self.exclude))]
            with open(self.stderr, "wb") as err:
                proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err, text=True,
                                        env=dict(os.environ, PYTHONIOENCODING="utf-8"))
                for line in proc.stdout:
                    tag, _, rest = line.partition(" ")
                    if tag == "V":
                        i, kind, texts = json.loads(rest)
                        self.violations[i] = (kind, texts)
                    elif tag in ("P", "D", "R"):
                        index, _, data = rest.partition(" ")
                        checkpoint, counts = int(index), collections.Counter(json.loads(data))
                        done, restart = tag == "D", tag == "R"
                code = proc.wait()
            if restart and code == 0:
                # The worker asked for a fresh process after a call that left it changed for good.
                self.counts += counts
                self.restarts += 1
                start = checkpoint
                continue
            if done:
                self.counts += counts
                if code != 0:
                    self.error = f"worker for [{start}, {self.hi}) ended with {code} after its last call:\n" + \
                        "\n".join(Path(self.stderr).read_text(errors="replace").splitlines()[-25:])
                return
            with open(self.progress, "rb") as f:
                (index,) = struct.unpack("<q", f.read(8))
            lines = Path(self.stderr).read_text(errors="replace").splitlines()
            first = next((k for k, line in enumerate(lines) if line.startswith("Fatal Python error")), 0)
            tail = lines[first:first + 8]
            if index in skip or index < checkpoint:
                self.error = f"worker from {start} ended with {code} without progress:\n" + "\n".join(tail)
                return
            self.crashes.append((index, code, tail))
            self.counts += counts
            self.counts["<crash>"] += 1
            skip.add(index)
            start = checkpoint
        self.error = "too many restarts"


def violation_kind(text):
    """A violation's text without the objects it names, to group alike ones."""
    return re.sub(r"\([^()]*\)", "", text.split(": ", 1)[0])


def parent(calls, seed, jobs, exclude):
    started = time.monotonic()
    every = 500
    bounds = [calls * k // jobs for k in range(jobs + 1)]
    with tempfile.TemporaryDirectory(prefix="palvin-fuzz-") as tmp:
        segments = [Segment(seed, bounds[k], bounds[k + 1], every, exclude, tmp) for k in range(jobs)]
        threads = [threading.Thread(target=s.run) for s in segments]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    counts = collections.Counter()
    crashes, violations, errors, restarts = [], {}, [], 0
    for s in segments:
        counts += s.counts
        restarts += s.restarts
        crashes += s.crashes
        violations.update(s.violations)
        if s.error:
            errors.append(s.error)
    n_crashes = counts.pop("<crash>", 0)
    n_violations = counts.pop("<violation>", 0)
    here = os.path.relpath(Path(__file__).resolve(), Path.cwd())
    if exclude:
        here += " --exclude " + ",".join(sorted(exclude))
    crashes.sort()
    for index, code, tail in crashes[:5]:
        plan = make_plan(chooser_for(seed, index), exclude)
        how = f"signal {-code}" if code < 0 else f"exit status {code}"
        print(f"crash ({how}) in call {index}: {describe(plan)}")
        print(f"  replay: PYTHONPATH=. {sys.executable} -X faulthandler {here} --seed {seed} --replay {index}")
        for line in tail:
            print("  | " + line)
    if len(crashes) > 5:
        print(f"crashes also in calls {', '.join(str(c[0]) for c in crashes[5:])}")
    # One heading per kind of violation, with its count and its first few calls.
    headings = {k[1:]: counts.pop(k) for k in [k for k in counts if k.startswith("!")]}
    examples = collections.defaultdict(list)
    for index, (kind, texts) in sorted(violations.items()):
        for heading in dict.fromkeys(violation_kind(text) for text in texts):
            examples[heading].append((index, kind, texts))
    for heading, count in sorted(headings.items(), key=lambda kv: -kv[1]):
        print(f"violation: {heading} ({count} calls)")
        for index, kind, texts in examples[heading][:3]:
            plan = make_plan(chooser_for(seed, index), exclude)
            print(f"  call {index} ({kind}): {'; '.join(texts)}"[:600])
            print(f"    {describe(plan)}"[:600])
            print(f"    replay: PYTHONPATH=. {sys.executable} {here} --seed {seed} --replay {index}")
    for error in errors:
        print("error: " + error)
    done = sum(counts.values()) + n_crashes
    exceptions_ = {k: v for k, v in counts.items() if k != "ok" and not k.startswith("setup:")}
    setup = sum(v for k, v in counts.items() if k.startswith("setup:"))
    kinds = ", ".join(f"{k} {v}" for k, v in sorted(exceptions_.items(), key=lambda kv: (-kv[1], kv[0])))
    print(f"fuzz: {done} calls, seed {seed}, {n_crashes} crash{'es' if n_crashes != 1 else ''}, "
          f"{n_violations} violation{'s' if n_violations != 1 else ''}, {counts.get('ok', 0)} returned, "
          f"{setup} stopped while setting up, {sum(exceptions_.values())} exceptions by kind ({kinds}), "
          f"{restarts} worker restart{'s' if restarts != 1 else ''}, {time.monotonic() - started:.0f} s")
    return 1 if n_crashes or n_violations or errors or done != calls else 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=int(os.environ.get("FUZZ_CALLS") or 1_000_000))
    ap.add_argument("--seed", type=int, default=int(os.environ.get("FUZZ_SEED") or 12345))
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("FUZZ_JOBS") or min(2, os.cpu_count() or 1)))
    ap.add_argument("--exclude-known", action="store_true", help="leave out the behaviours known to fail")
    ap.add_argument("--show", type=int, metavar="I", help="print call I")
    ap.add_argument("--replay", type=int, metavar="I", help="run call I in this process")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--start", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--stop", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--skip", default="", help=argparse.SUPPRESS)
    ap.add_argument("--progress", help=argparse.SUPPRESS)
    ap.add_argument("--every", type=int, default=500, help=argparse.SUPPRESS)
    ap.add_argument("--exclude", default=None, help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    exclude = KNOWN if a.exclude_known else frozenset()
    if a.exclude is not None:
        exclude = frozenset(filter(None, a.exclude.split(",")))
    if a.worker:
        work(a.seed, a.start, a.stop, {int(s) for s in a.skip.split(",") if s}, a.progress, a.every, exclude)
        return 0
    if a.show is not None or a.replay is not None:
        index = a.show if a.show is not None else a.replay
        plan = make_plan(chooser_for(a.seed, index), exclude)
        print(describe(plan), flush=True)
        if a.replay is None:
            return 0
        warnings.simplefilter("ignore")
        faulthandler_on()
        outcome = run_plan(plan)
        print(f"outcome: {outcome.kind}")
        for text in outcome.violations:
            print(f"violation: {text}")
        return 1 if outcome.violations else 0
    return parent(a.calls, a.seed, max(1, a.jobs), exclude)


if __name__ == "__main__":
    sys.exit(main())

