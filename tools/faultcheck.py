#!/usr/bin/env python3
"""Failed allocations at every point of every public path of palvin, under the
debug interpreter against modules built for it (`make faultcheck`).

A path is one of the public calls that tools/testsupport/paths.py declares (each
function and property of the three extension modules, on its success and its
error paths, and the road of a failure through the companion classes) or the
load of a module (`load:palvin.codes`, `load:palvin.handler`,
`load:palvin.result`). For k = 0, 1, 2, ... the path runs with allocation k
failed (`_testcapi.set_nomemory(k, k + 1)`: the k+1-th request to any of the
interpreter's allocators after that call returns NULL), until a run completes
without reaching that allocation. Each run is a point, made in a process
forked for it, so that an abort is seen and counted. A point is a bad outcome
when

* the process aborts, crashes or hangs;
* the path ends otherwise than without a fault (the same value, or the same
  exception with the same message, notes and traceback entries of palvin)
  and not with MemoryError: a wrong result, or a traceback entry lost;
* a SystemError appears, also as the context or cause of an exception, or an
  exception is lost to sys.unraisablehook;
* references or allocated blocks leak, as tools/leaks.py (which
  `make leakcheck` shares) says: when most of the runs measured grow a
  count, by a given amount a run on average (exceptions released first). A
  call runs six times at its point, and the five runs after the first are
  measured (the first may fill a cache), by one a run; a failed load is
  followed by eight more loads at the same point, and the last four are
  measured, by two a load beyond what the same loads of a plain Python
  module leave (the import system drifts a little on its own);
* for a load, the next import fails, or the module it gives differs from one
  loaded without faults (its names in order, its classes, its functions'
  attributes, and the results and errors of a few calls).

A load runs the standard library's Python code too (enum's class creation,
typing, the import system), which answers some failed allocations with an
exception other than MemoryError, as it does for a module of plain Python.
When the failure came up in that code (the innermost frame of the exception,
or of the MemoryError behind it, is the library's, not palvin's nor the slot
call of the import system), such an exception is printed as a note and not
counted.

Whether a point was reached: the hooks stay installed after the path
returns, and the run then makes more allocations than the failure can be away
(each step of `collections.deque(map(bytearray, repeat(8, k + 2)), 0)`
allocates). If one of those fails, allocation k was still to come: the path
completed without reaching it, so it ran exactly as it does without a fault,
and so it does for every later k; that is the path's last point. A failed
allocation there always raises MemoryError, so a point is never taken as
unreached by mistake. Every process runs with the same hash seed and, where
the system allows it, without address randomisation, and every point starts
from a full collection (which empties the free lists), so that point k fails
the same allocation in a sweep and in its reproduction. What the further runs
of a point measure still varies a little from one sweep to the next, so a
leak near the threshold can come and go.

Loads fork from a process that has imported the standard modules and the
companions the module needs, so that only the module's own load allocates
under the hook; call paths fork from a process that has run the path three
times first, so that caches are full.

    tools/faultcheck.py                        # every path; --jobs J workers (default 2, or FAULT_JOBS)
    tools/faultcheck.py --list                 # the paths' names
    tools/faultcheck.py --path NAME            # one path, every point
    tools/faultcheck.py --path NAME --point K  # one point in this process, to reproduce it

Bad outcomes and notes are printed by kind, each with the command that
reproduces it; the last line is the summary: paths x points tried (the
points of all paths) and bad outcomes. The exit status is 1 when there was a
bad outcome.
"""

from __future__ import annotations

import argparse
import collections
import enum
import faulthandler
import gc
import importlib
import importlib.util
import itertools
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import types
import typing  # noqa: F401 - imported before any load point, as the modules import it
from pathlib import Path

import _testcapi

from leaks import available, counts, growth, leaked

HERE = Path(__file__).resolve()

# The loads, with the modules imported before: each load is tried with its
# own module missing and what it imports present.
LOADS = {
    "load:palvin.codes": ("palvin.codes", ()),
    "load:palvin.result": ("palvin.result", ("palvin.codes", "palvin.registry")),
    "load:palvin.handler": ("palvin.handler", ("palvin.codes", "palvin.registry", "palvin.exceptions")),
}
# For each load, a plain Python module that makes with the standard library
# what the module's own statements make, then fails: what a failed load of it
# leaves behind is the interpreter's and the standard library's own.
MIRRORS = {
    "palvin.codes": "from enum import IntEnum\nfrom typing import Dict, Union\n\n"
                    "class ErrorCode(IntEnum):\n    SUCCESS = 0\n\nraise MemoryError\n",
    "palvin.result": "from typing import Any, Dict, Generic, Optional, TypeVar, Union\n\nT = TypeVar('T')\n\n"
                     "class ServiceResult(Generic[T]):\n    pass\n\nraise MemoryError\n",
    "palvin.handler": "from typing import Any, Dict, Optional, Type, Union\n\nraise MemoryError\n",
}
# The hash seed every process runs with (see main).
HASH_SEED = "0"
# A point that runs longer than this ends as a hang (faulthandler exits).
POINT_TIMEOUT = 60
# Call paths per worker process.
CALLS_PER_WORKER = 20
# Further failed loads at each point, to tell a leak from what is made once.
LOAD_RUNS = 8


# ---- one run with allocation k failed --------------------------------------------------------------


def attempt(call, k):
    """Runs `call` with allocation k failed (None: none); returns its value,
    its exception and whether allocation k was reached."""
    value = error = None
    if k is None:
        try:
            value = call()
        except BaseException as caught:  # noqa: BLE001 - every outcome is judged by the caller
            error = caught
        return value, error, False
    _testcapi.set_nomemory(k, k + 1)
    try:
        value = call()
    except BaseException as caught:  # noqa: BLE001
        error = caught
    # Still hooked: the failure, if it is yet to come, hits one of these.
    try:
        collections.deque(map(bytearray, itertools.repeat(8, k + 2)), 0)
        reached = True
    except MemoryError:
        reached = False
    _testcapi.remove_mem_hooks()
    return value, error, reached


# ---- comparable summaries ----------------------------------------------------------------------------


def palvin_frames(error):
    """The traceback entries that palvin's functions added, innermost last."""
    names, tb = [], error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename.startswith("palvin/"):
            names.append(code.co_name)
        tb = tb.tb_next
    return names


def summary(obj, identity):
    """What can be compared of `obj` across runs, as nested tuples of plain
    data; other objects by type and, with `identity`, by address (a forked
    process has the objects of its parent at the same addresses)."""
    if obj is None or type(obj) in (bool, int, float, str, bytes):
        return repr(obj)
    if isinstance(obj, enum.Enum):
        return repr(obj)
    if type(obj) in (list, tuple):
        return (type(obj).__name__, tuple(summary(item, identity) for item in obj))
    if type(obj) is dict:
        return ("dict", tuple((summary(k, identity), summary(v, identity)) for k, v in obj.items()))
    if isinstance(obj, type):
        return ("class", obj.__module__, obj.__qualname__)
    if isinstance(obj, types.CodeType):
        return ("code", obj.co_name, obj.co_filename, obj.co_varnames, obj.co_argcount)
    kind = f"{type(obj).__module__}.{type(obj).__qualname__}"
    if isinstance(obj, BaseException):
        return (kind, summary(obj.args, identity), summary(dict(vars(obj)), identity),
                tuple(getattr(obj, "__notes__", ())), tuple(palvin_frames(obj)))
    if isinstance(obj, types.MethodType):
        return ("method", obj.__func__.__qualname__, summary(obj.__self__, identity))
    if type(obj).__module__.startswith(("palvin", "testsupport")) and hasattr(obj, "__dict__"):
        return (kind, summary(dict(vars(obj)), identity))
    if type(obj).__name__ == "CustomErrorCode":
        return (kind, obj.code, obj.msg)
    return (kind, id(obj) if identity else None)


def outcome(value, error, identity=True):
    if error is None:
        return ("returned", summary(value, identity))
    return ("raised", summary(error, identity))


def system_errors(error):
    """The SystemErrors in an exception's chain of contexts and causes."""
    found, seen = [], set()
    stack = [error]
    while stack:
        e = stack.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        if isinstance(e, SystemError):
            found.append(f"SystemError: {e}")
        stack += [e.__context__, e.__cause__]
    return found


LIBRARY = (sysconfig.get_paths()["stdlib"], "<frozen ")


def memory_error_behind(error):
    """The MemoryError among the causes and contexts of `error`, if any."""
    chain, seen = [error.__cause__, error.__context__], set()
    while chain:
        e = chain.pop()
        if e is None or id(e) in seen:
            continue
        if isinstance(e, MemoryError):
            return e
        seen.add(id(e))
        chain += [e.__cause__, e.__context__]
    return None


def raised_at(error):
    """(file, function) of the innermost frame of an exception's traceback."""
    tb = error.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    return (tb.tb_frame.f_code.co_filename, tb.tb_frame.f_code.co_name) if tb is not None else ("", "")


def in_place_of_memory_error(error):
    """Whether `error` stands for a failed allocation: a MemoryError, or an
    exception that the standard library raised in place of one (it is then
    the cause or the context), as enum's class creation does."""
    if isinstance(error, MemoryError):
        return True
    return memory_error_behind(error) is not None and raised_at(error)[0].startswith(LIBRARY)


def short(obj, limit=300):
    text = repr(obj)
    return text if len(text) <= limit else text[:limit] + "..."


class Unraisable:
    """Records what reaches sys.unraisablehook: an exception that was lost."""

    def __init__(self):
        self.seen = []
        sys.unraisablehook = self

    def __call__(self, unraisable):
        self.seen.append(f"{unraisable.exc_type.__name__}: {unraisable.exc_value} ({unraisable.err_msg})")


# ---- a call path at one point ---------------------------------------------------------------------


def run_call(path, k):
    """One run of a call path with allocation k failed: (outcome, reached, SystemErrors, is MemoryError)."""
    with path.prepared() as call:
        value, error, reached = attempt(call, k)
        result = (outcome(value, error), reached, system_errors(error),
                  error is not None and in_place_of_memory_error(error))
        del value, error
    return result


def call_point(path, k, reference):
    """Tries a call path at point k; returns the point's report."""
    unraisable = Unraisable()
    first = []

    def run():
        findings = run_call(path, k)
        if not first:
            first.append(findings)

    # The first run is the one judged; a failure may fill a cache then, but a
    # leak grows the counts in most of the five runs after it as well.
    refs, blocks = growth(run, 6)
    got, reached, problems, memory_error = first[0]
    if got != reference and not memory_error:
        if got[0] == reference[0] == "raised" and got[1][:-1] == reference[1][:-1]:
            # The same exception, but for the traceback entries of palvin.
            problems.append(f"traceback entry lost: {list(got[1][-1])} where a run without faults has "
                            f"{list(reference[1][-1])} on the same {got[1][0]}")
        else:
            problems.append(f"wrong result: {got[0]} {short(got[1])} where a run without faults "
                            f"{reference[0]} {short(reference[1])}")
    if leaked(refs[1:], blocks[1:]):
        problems.append(f"leak: six runs grow the references by {refs}, the allocated blocks by {blocks}")
    problems += [f"lost exception: {text}" for text in unraisable.seen]
    return {"reached": reached, "problems": problems}


def call_reference(path):
    """Runs a path a few times without faults; its outcome, the same each time."""
    outcomes = set()
    for _ in range(3):
        got, _, _, _ = run_call(path, None)
        outcomes.add(got)
    if len(outcomes) != 1:
        raise RuntimeError(f"{path.name} ends differently from run to run: {sorted(map(short, outcomes))}")
    return outcomes.pop()


# ---- a load at one point ----------------------------------------------------------------------------


def raised(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the exception is what is compared
        return error
    raise AssertionError(f"{call} returned")


def codes_behaviour(codes):
    from palvin.registry import CustomErrorCode

    return [
        [(m.name, m.value, m.code, m.msg) for m in codes.ErrorCode],
        list(codes.ERROR_CODE_MESSAGES.items()),
        [codes.get_error_message(c) for c in (9999, "1004", 1003.0, CustomErrorCode("X", "自定义"))],
        raised(lambda: codes.get_error_message()),
        raised(lambda: codes.ErrorCode.code.fget(None)),
    ]


def result_behaviour(result):
    from palvin.codes import ErrorCode
    from palvin.exceptions import RateLimitError
    from palvin.registry import CustomErrorCode

    R = result.ServiceResult
    return [
        R.success(data=[1]).to_dict(),
        repr(R.fail(ErrorCode.RATE_LIMIT)),
        R.fail(CustomErrorCode("C", "m"), exception=KeyError()).to_dict(),
        R.from_exception(ValueError("v")).to_dict(),
        R.from_exception(RateLimitError("x")).to_dict(),
        [bool(R(True, ErrorCode.SUCCESS)), R(False, 1003).msg, R(1, 0, "m", [2]).data],
        result._get_code_value(CustomErrorCode("C")),
        raised(lambda: R(True, 0, 1)),
        raised(lambda: R.from_exception(None)),
    ]


def handler_behaviour(handler):
    from palvin.codes import ErrorCode
    from palvin.registry import CustomErrorCode

    custom = CustomErrorCode("FAULTCHECK", "自定义")
    handler.register_error_code(custom, KeyError)
    return [
        [raised(lambda: handler.raise_for_error(m, extra_data={"m": m.value})) for m in ErrorCode],
        [(repr(k), v.__name__) for k, v in handler._ERROR_CODE_MAP.items()],
        raised(lambda: handler.raise_for_error(custom, request_id="r")),
        raised(lambda: handler.raise_for_error()),
    ]


BEHAVIOUR = {"palvin.codes": codes_behaviour, "palvin.result": result_behaviour, "palvin.handler": handler_behaviour}


def described(value):
    """A module-level value: plain data as it is, classes and functions by name."""
    if value is None or type(value) in (bool, int, str):
        return repr(value)
    if isinstance(value, (type, types.FunctionType)) or callable(value):
        return (type(value).__name__, getattr(value, "__qualname__", None))
    return type(value).__name__


def function_facts(function):
    return (function.__name__, function.__qualname__, function.__module__, function.__doc__,
            summary(dict(function.__annotations__), False), summary(function.__defaults__, False),
            summary(function.__kwdefaults__, False), summary(function.__code__, False))


def fingerprint(module):
    """The module's names, classes, functions and behaviour, comparable across processes."""
    facts = [[(name, described(value)) for name, value in vars(module).items()]]
    functions = [v for v in vars(module).values() if type(v).__module__ != "builtins" and hasattr(v, "__code__")]
    for cls in [v for v in vars(module).values() if isinstance(v, type) and v.__module__ == module.__name__]:
        facts.append((cls.__qualname__, [(name, described(value)) for name, value in vars(cls).items()]))
        for value in vars(cls).values():
            for candidate in (value, getattr(value, "fget", None), getattr(value, "__func__", None)):
                if candidate is not None and hasattr(candidate, "__code__") and hasattr(candidate, "__annotate__"):
                    functions.append(candidate)
    facts += [function_facts(f) for f in functions]
    facts += BEHAVIOUR[module.__name__](module)
    return summary(facts, False)


def in_the_library(error):
    """Whether a load's failed allocation came up in the standard library's own
    Python code (enum's or typing's, which a module's statements run, or the
    import system's), rather than in palvin: the module's slots run in C under
    the import system's _call_with_frames_removed, and a failure there, or in
    palvin's statements, ends with that frame or palvin's own entry innermost."""
    filename, function = raised_at(memory_error_behind(error) or error)
    return filename.startswith(LIBRARY) and function != "_call_with_frames_removed"


def failed_load(name, error):
    """How a load ended (`error`: its exception or None): (bad outcomes, notes)."""
    problems, notes = system_errors(error), []
    if error is not None and not in_place_of_memory_error(error):
        text = f"load failed with {type(error).__name__}: {short(str(error))}"
        if in_the_library(error):
            notes.append(f"{text} (raised by {raised_at(error)[0]})")
        else:
            problems.append(text)
    return problems, notes


def load_point(name, k, reference):
    """Tries a load at point k (None: without a fault); returns the point's
    report and, without a fault, the fingerprint to compare the others with."""
    unraisable = Unraisable()
    importing = lambda: importlib.import_module(name)  # noqa: E731
    counts()  # every point starts with empty free lists
    value, error, reached = attempt(importing, k)
    problems, notes = failed_load(name, error)
    failed = error is not None
    del value, error

    def again():
        # The same point may land elsewhere in a second load (the first one
        # filled caches), so only a SystemError counts against it here.
        value, error, _ = attempt(importing, k)
        problems.extend(f"on a further load at the same point, {text}" for text in system_errors(error))
        del value, error

    if failed and reference is not None:
        # A failed load leaves nothing behind but what the interpreter itself
        # keeps of a failed load of such a module (measured once per worker,
        # see import_system_drift). Eight more loads fail at the same point. The
        # first few may each get further than the one before, making once
        # what a module keeps for good (its constants, the shared function
        # type): past them, the last four must not grow the references or the
        # blocks by two a load beyond that drift: a leaked namespace, class or
        # function is dozens a load.
        refs, blocks = growth(again, LOAD_RUNS)
        drift_refs, drift_blocks = reference["drift"]
        judged = slice(LOAD_RUNS - 4, None)
        if leaked(refs[judged], blocks[judged], 2, (drift_refs[judged], drift_blocks[judged])):
            problems.append(f"leak: each further failed load leaves {refs} references, {blocks} allocated blocks "
                            f"where a failed load of a plain Python module making the same leaves {drift_refs}, "
                            f"{drift_blocks}")
    try:
        module = importlib.import_module(name)
    except BaseException as error:  # noqa: BLE001
        problems.append(f"the next import failed: {type(error).__name__}: {short(str(error))}")
        return {"reached": reached, "problems": problems, "notes": notes}
    try:
        facts = fingerprint(module)
    except BaseException as error:  # noqa: BLE001
        facts = ("failed", type(error).__name__, str(error))
    del module
    problems += [f"lost exception: {text}" for text in unraisable.seen]
    if reference is None:
        return {"reached": reached, "problems": problems, "notes": notes, "facts": facts}
    if facts != reference["facts"]:
        where = next((i for i, (a, b) in enumerate(zip(facts, reference["facts"])) if a != b), None)
        problems.append(f"the module, once loaded, differs from one loaded without faults (item {where}): "
                        f"{short(facts[where] if where is not None else facts)}")
    return {"reached": reached, "problems": problems, "notes": notes}


def facts_from_json(facts):
    """JSON turns tuples into lists; the fingerprint compares as tuples."""
    return tuple(facts_from_json(f) for f in facts) if isinstance(facts, list) else facts


# ---- points in forked processes ---------------------------------------------------------------------


def forked(body, stderr_path, timeout=None):
    """Runs `body` in a forked process, ended after `timeout` seconds if given;
    returns (its report, how the process ended). The watchdog is a thread, so
    a process that forks further must run without one."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(read_end)
            fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(fd, 2)
            faulthandler.enable()
            if timeout is not None:
                faulthandler.dump_traceback_later(timeout, exit=True)
            data = json.dumps(body()).encode()
            while data:
                data = data[os.write(write_end, data):]
        except BaseException:  # noqa: BLE001 - reported through the exit status and stderr
            import traceback

            traceback.print_exc()
            status = 3
        os._exit(status)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 1 << 16):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    report = json.loads(b"".join(chunks)) if status == 0 else None
    return report, status


def death(status, stderr_path):
    """How a point's process died, from its status and the end of its stderr."""
    lines = Path(stderr_path).read_text(errors="replace").splitlines()
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        how = "abort" if number == signal.SIGABRT else "crash"
        how += f" ({signal.Signals(number).name})"
    elif os.waitstatus_to_exitcode(status) == 1 and any("Timeout" in line for line in lines):
        how = f"hang (more than {POINT_TIMEOUT} s)"
    else:
        how = f"crash (exit status {os.waitstatus_to_exitcode(status)})"
    reason = next((line for line in lines if "Assertion" in line or "Fatal Python error" in line), "")
    frames = [line.strip() for line in lines if line.strip().startswith("File ")]
    where = f"; innermost Python frame: {frames[0]}" if frames else ""
    return f"{how}: {reason.strip()}{where}"


def sweep(name, body_at, max_points, emit, stderr):
    """Tries a path at k = 0, 1, ... until a point is not reached, each point
    in a process of its own; emits a line per point."""
    for k in range(max_points):
        report, status = forked(lambda: body_at(k), stderr, POINT_TIMEOUT)
        if report is None:
            report = {"reached": True, "problems": [death(status, stderr)]}
        emit({"path": name, "point": k, **report})
        if not report["reached"]:
            return
    emit({"path": name, "point": max_points, "reached": True,
          "problems": [f"still reaching its failure after {max_points} points"]})


def settle():
    """Collects (emptying the free lists too) and freezes what exists, so that
    a forked process collects only its own garbage."""
    gc.collect()
    gc.freeze()


def prepare_load(name, stderr):
    """Imports what the load needs first; returns the module's name and the
    report of a load without faults, from a forked process."""
    module_name, before = LOADS[name]
    for dependency in before:
        importlib.import_module(dependency)
    # The finder's view of the package directory is filled before any point.
    importlib.util.find_spec(module_name)
    drift = import_system_drift(os.path.dirname(stderr), module_name)
    settle()
    reference, status = forked(lambda: load_point(module_name, None, None), stderr)
    if reference is None:
        raise RuntimeError("the load without faults failed: " + death(status, stderr))
    if reference["problems"]:
        raise RuntimeError("the load without faults: " + "; ".join(reference["problems"]))
    reference["facts"] = facts_from_json(reference["facts"])
    reference["drift"] = drift
    return module_name, reference


def import_system_drift(directory, module_name):
    """What the interpreter itself keeps of each failed load of the module:
    how failed loads grow the references and the blocks for a plain Python
    module that makes with the standard library what the module's statements
    make (its MIRRORS entry), then fails. typing, for one, keeps an entry of
    its own for each new `Generic[T]`, whatever module asks for it."""
    name = "_palvin_faultcheck_mirror"
    Path(directory, name + ".py").write_text(MIRRORS[module_name])
    sys.path.insert(0, directory)
    importlib.invalidate_caches()

    def failing_load():
        try:
            importlib.import_module(name)
        except MemoryError:
            pass

    try:
        failing_load()
        return growth(failing_load, LOAD_RUNS)
    finally:
        sys.path.remove(directory)
        sys.modules.pop(name, None)


def prepare_call(name):
    """Returns the call path and its outcome without faults."""
    from testsupport import PATHS

    path = PATHS[name]
    reference = call_reference(path)
    settle()
    return path, reference


# Workers and the reproduction of one point get ready the same way, so that
# point k fails the same allocation in both.


def work(names, max_points, emit):
    """A worker: sweeps one load, or several call paths each in a process
    forked from the same state; one line per point on stdout."""
    gc.disable()
    with tempfile.TemporaryDirectory(prefix="palvin-faultcheck-") as tmp:
        stderr = os.path.join(tmp, "stderr")
        if names[0] in LOADS:
            try:
                module_name, reference = prepare_load(names[0], stderr)
            except RuntimeError as error:
                emit({"path": names[0], "error": str(error)})
                return
            sweep(names[0], lambda k: load_point(module_name, k, reference), max_points, emit, stderr)
            return
        import testsupport  # noqa: F401 - loaded once, before the paths' processes fork

        settle()
        for name in names:
            def one_path(name=name):
                try:
                    path, reference = prepare_call(name)
                except Exception as error:  # noqa: BLE001
                    emit({"path": name, "error": f"{type(error).__name__}: {error}"})
                    return None
                sweep(name, lambda k: call_point(path, k, reference), max_points, emit, stderr)
                return None

            _, status = forked(one_path, os.path.join(tmp, "path-stderr"))
            if status != 0:
                emit({"path": name, "error": death(status, os.path.join(tmp, "path-stderr"))})


def first_run(run):
    """Shows how the first run of a point ends (`run()` gives its value and
    exception), from a process of its own: printing here would fill caches
    that change where the later runs of the point fail."""
    def body():
        import traceback

        counts()
        value, error = run()
        print("first run: " + ("returned " + short(value) if error is None else
                               "".join(traceback.format_exception(error)).rstrip()), flush=True)
        return {}

    with tempfile.TemporaryDirectory() as tmp:
        forked(body, os.path.join(tmp, "stderr"))


def reproduce(name, k):
    """Runs one point in this process, as a sweep runs it in a forked one, and
    prints its report; an abort shows as it happens."""
    gc.disable()
    if name in LOADS:
        with tempfile.TemporaryDirectory() as tmp:
            module_name, reference = prepare_load(name, os.path.join(tmp, "stderr"))
        first_run(lambda: attempt(lambda: importlib.import_module(module_name), k)[:2])
        report = load_point(module_name, k, reference)
    else:
        import testsupport  # noqa: F401

        settle()
        path, reference = prepare_call(name)
        print(f"without faults: {reference[0]} {short(reference[1], 2000)}", flush=True)

        def run():
            with path.prepared() as call:
                return attempt(call, k)[:2]

        first_run(run)
        report = call_point(path, k, reference)
    print(f"{name} point {k}: allocation {'reached' if report['reached'] else 'not reached'}")
    for note in report.get("notes", ()):
        print(f"accepted, the standard library's own doing: {note}")
    for problem in report["problems"]:
        print(f"bad outcome: {problem}")
    return 1 if report["problems"] else 0


# ---- the parent -----------------------------------------------------------------------------------


def all_paths():
    from testsupport import PATHS

    return [*LOADS, *PATHS]


def reproducer(name, point):
    """The command that runs one point again, in the environment of this run."""
    here = os.path.relpath(HERE, Path.cwd())
    path = shlex.quote(os.environ.get("PYTHONPATH", "."))
    return f"PYTHONPATH={path} {sys.executable} {here} --path {shlex.quote(name)} --point {point}"


def kind_of(problem):
    return problem.split(":", 1)[0].split(" (")[0]


def ranges(points):
    """1, 2, 3, 7 as "1-3, 7"."""
    spans = []
    for k in points:
        if spans and spans[-1][1] == k - 1:
            spans[-1][1] = k
        else:
            spans.append([k, k])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)


def print_outcomes(found, heading=""):
    """Prints outcomes (path, point, text) by kind; within a path, points whose
    outcome reads the same but for its numbers share a line, with the first
    one's reproducer."""
    groups = collections.defaultdict(list)
    for path, point, problem in found:
        groups[(kind_of(problem), path, re.sub(r"-?\d+", "N", problem))].append((point, problem))
    for kind in sorted({key[0] for key in groups}):
        count = sum(len(v) for key, v in groups.items() if key[0] == kind)
        print(f"{heading}{kind}: {count} {'note' if heading else 'bad outcome'}{'s' if count != 1 else ''}")
        for key in sorted(k for k in groups if k[0] == kind):
            items = sorted(groups[key])
            points = [p for p, _ in items]
            print(f"  {key[1]} point{'s' if len(points) > 1 else ''} {ranges(points)}: {items[0][1]}")
            print(f"    reproduce: {reproducer(key[1], points[0])}")


def parent(names, jobs, max_points):
    started = time.monotonic()
    # A load needs a process of its own (its module must not be loaded yet);
    # calls share workers.
    calls = [n for n in names if n not in LOADS]
    tasks = [[n] for n in names if n in LOADS]
    tasks += [calls[i:i + CALLS_PER_WORKER] for i in range(0, len(calls), CALLS_PER_WORKER)]
    tasks.reverse()
    lock = threading.Lock()
    points = collections.Counter()
    bad, notes, errors = [], [], []

    def run_worker():
        while True:
            with lock:
                if not tasks:
                    return
                task = tasks.pop()
            command = [sys.executable, str(HERE), "--worker", "--max-points", str(max_points), *task]
            with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
                for line in proc.stdout:
                    report = json.loads(line)
                    with lock:
                        if "error" in report:
                            errors.append(f"{report['path']}: {report['error']}")
                            continue
                        points[report["path"]] += 1
                        bad.extend((report["path"], report["point"], p) for p in report["problems"])
                        notes.extend((report["path"], report["point"], n) for n in report.get("notes", ()))
                stderr = proc.stderr.read()
            if proc.returncode != 0:
                with lock:
                    errors.append(f"worker for {', '.join(task)} ended with {proc.returncode}: {stderr[-2000:]}")

    threads = [threading.Thread(target=run_worker) for _ in range(max(1, jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    print_outcomes(notes, heading="accepted, the standard library's own doing: ")
    print_outcomes(bad)
    for error in errors:
        print(f"error: {error}")
    kinds = collections.Counter(kind_of(problem) for _, _, problem in bad)
    per_kind = ", ".join(f"{kind} {n}" for kind, n in sorted(kinds.items()))
    print(f"faultcheck: {len(points)} paths x {sum(points.values())} points tried, {len(bad)} bad outcomes"
          f"{f' ({per_kind})' if per_kind else ''}, {len(notes)} notes, {time.monotonic() - started:.0f} s")
    missing = [n for n in names if n not in points]
    if missing and not errors:
        print(f"error: no points reported for {', '.join(missing)}")
    return 1 if bad or errors or missing else 0


ADDR_NO_RANDOMIZE = 0x0040000


def fixed_addresses():
    """Turns address randomisation off for the programs this process executes,
    where the system allows it. True when this process already runs without
    it, or when the system does not allow it (so that nobody waits for it)."""
    try:
        import ctypes

        personality = ctypes.CDLL(None, use_errno=True).personality
    except (ImportError, OSError, AttributeError):
        return True
    current = personality(0xFFFFFFFF)
    if current < 0 or current & ADDR_NO_RANDOMIZE:
        return True
    return personality(current | ADDR_NO_RANDOMIZE) < 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--list", action="store_true", help="print the paths' names")
    ap.add_argument("--path", action="append", metavar="NAME", help="only this path (repeatable)")
    ap.add_argument("--point", type=int, metavar="K", help="only point K of the one --path, in this process")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("FAULT_JOBS") or 2))
    ap.add_argument("--max-points", type=int, default=5000, help="points a path may take at most")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("names", nargs="*", help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if not available():
        ap.error("faultcheck needs the debug interpreter (python3.14d)")
    fixed = fixed_addresses()
    if os.environ.get("PYTHONHASHSEED") != HASH_SEED or not fixed:
        # Which allocation is the k-th depends on the layout of hashed tables,
        # and of tables hashed by address: with one seed and, where the
        # system allows it, the same addresses in every process, a point
        # fails the same allocation in every run.
        os.execve(sys.executable, [sys.executable, *sys.orig_argv[1:]], {**os.environ, "PYTHONHASHSEED": HASH_SEED})
    if a.worker:
        def emit(report):
            sys.stdout.write(json.dumps(report) + "\n")
            sys.stdout.flush()

        work(a.names, a.max_points, emit)
        return 0
    if a.point is not None:
        if not a.path or len(a.path) != 1:
            ap.error("--point needs exactly one --path")
        # A load's module must not be imported before: testsupport imports them all.
        if a.path[0] not in LOADS and a.path[0] not in all_paths():
            ap.error(f"no such path: {a.path[0]} (see --list)")
        return reproduce(a.path[0], a.point)
    if a.list:
        print("\n".join(all_paths()))
        return 0
    unknown = sorted(set(a.path or ()) - set(all_paths()))
    if unknown:
        ap.error(f"no such path: {', '.join(unknown)} (see --list)")
    return parent(a.path or all_paths(), a.jobs, a.max_points)


if __name__ == "__main__":
    sys.exit(main())
