"""Runs mypy --strict and pyright over the typed examples and the package,
and holds both to what the files say of themselves.

A line ending in

    # rejected: mypy[arg-type] pyright[reportArgumentType]

is a misuse: each checker must reject it with at least those error codes
(pyright's strict mode adds what it thinks of the broken expression, such as
an unused or unknown value). A line ending in

    # revealed: ServiceResult[int]
    # revealed: mypy ServiceResult[Any]; pyright ServiceResult[None]

holds a reveal_type() call, and the type each checker shows (module names
dropped) must be the one given, for both or for each. No other line may draw
an error from either checker.

Then `pyright --verifytypes palvin` must find the package's public interface
100% typed, run with this interpreter as the Python it asks for import paths.

Usage: check.py PYRIGHT TARGET...   (run from the checkout's root, by
`make typecheck`, with the interpreter whose mypy is to be used)
"""

from __future__ import annotations

import json
import math
import os
import re
import shlex
import subprocess
import sys
import tempfile
from collections import defaultdict
from dataclasses import dataclass, field
from pathlib import Path

CHECKERS = ("mypy", "pyright")
# A marker is a line's last comment, after the code.
MARKER = re.compile(r"\S\s+#\s*(rejected|revealed):\s*([^#]*?)\s*$")
# pyright says: Type of "expr" is "T"; mypy says: Revealed type is "T".
REVEALED = re.compile(r'^(?:Type of ".*" is|Revealed type is) "(.*)"$', re.DOTALL)
# mypy names classes with their modules (palvin.result.ServiceResult), pyright does not.
QUALIFIER = re.compile(r"\b(?:[A-Za-z_]\w*\.)+(?=[A-Za-z_])")

Line = tuple[Path, int]


@dataclass
class Report:
    """What one checker said, by line: error codes and revealed types."""

    rejected: dict[Line, set[str]] = field(default_factory=lambda: defaultdict(set))
    messages: dict[Line, list[str]] = field(default_factory=lambda: defaultdict(list))
    revealed: dict[Line, list[str]] = field(default_factory=lambda: defaultdict(list))

    def reject(self, line: Line, code: str, message: str) -> None:
        self.rejected[line].add(code)
        self.messages[line].append(f"[{code}] {message}")

    def reveal(self, line: Line, message: str) -> bool:
        match = REVEALED.match(message)
        if match:
            self.revealed[line].append(QUALIFIER.sub("", match.group(1)))
        return bool(match)


def expectations(paths: list[Path]) -> tuple[dict[Line, dict[str, set[str]]], dict[Line, dict[str, str]]]:
    """The rejections and revealed types that the files' markers promise."""
    rejections: dict[Line, dict[str, set[str]]] = {}
    reveals: dict[Line, dict[str, str]] = {}
    for path in paths:
        for number, text in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = MARKER.search(text)
            if not match:
                continue
            line, (kind, body) = (path, number), match.groups()
            if kind == "rejected":
                codes = dict(re.findall(r"(\w+)\[([^\]]*)\]", body))
                if sorted(codes) != sorted(CHECKERS):
                    sys.exit(f"{path}:{number}: a rejection names codes for both mypy and pyright: {body}")
                rejections[line] = {name: set(filter(None, re.split(r"[,\s]+", codes[name]))) for name in CHECKERS}
            else:
                parts = [part.strip().split(None, 1) for part in body.split(";")]
                if len(parts) == 2 and sorted(name for name, _ in parts) == sorted(CHECKERS):
                    reveals[line] = {name: shown for name, shown in parts}
                else:
                    reveals[line] = dict.fromkeys(CHECKERS, body)
    return rejections, reveals


def run(command: list[str], env: dict[str, str] | None = None) -> str:
    """Output of a checker; exit status 1 only means it found errors."""
    proc = subprocess.run(command, capture_output=True, text=True, env=env)
    if proc.returncode not in (0, 1):
        sys.exit(f"{' '.join(command[:3])} ... failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}")
    return proc.stdout


def run_mypy(targets: list[str]) -> Report:
    report = Report()
    out = run([sys.executable, "-m", "mypy", "--strict", "--output", "json", *targets])
    for row in (json.loads(text) for text in out.splitlines() if text.startswith("{")):
        line = (Path(row["file"]).resolve(), row["line"])
        if row["severity"] == "error":
            report.reject(line, row["code"] or "?", row["message"])
        elif row["severity"] == "note" and not report.reveal(line, row["message"]):
            report.messages[line].append(f"note: {row['message']}")
    return report


def run_pyright(pyright: str, targets: list[str]) -> Report:
    report = Report()
    out = run([pyright, "--outputjson", "--pythonpath", sys.executable, *targets])
    for row in json.loads(out)["generalDiagnostics"]:
        line = (Path(row["file"]).resolve(), row["range"]["start"]["line"] + 1)
        if row["severity"] in ("error", "warning"):
            report.reject(line, row.get("rule", "?"), row["message"])
        elif not report.reveal(line, row["message"]):
            report.messages[line].append(f"{row['severity']}: {row['message']}")
    return report


def compare(name: str, report: Report, rejections: dict[Line, dict[str, set[str]]], reveals: dict[Line, dict[str, str]]) -> list[str]:
    """Every disagreement between what the checker said and the markers."""
    faults: list[str] = []
    for line in sorted(set(report.rejected) | set(rejections)):
        expected, got = rejections.get(line, {}).get(name, set()), report.rejected.get(line, set())
        if not (expected <= got if expected else not got):
            said = "\n      ".join(report.messages.get(line, [])) or "nothing"
            want = f"the rejection {sorted(expected)}" if expected else "no error"
            faults.append(f"{line[0]}:{line[1]}: {name} should say {want}, said\n      {said}")
    for line in sorted(set(report.revealed) | set(reveals)):
        expected_type, shown = reveals.get(line, {}).get(name), report.revealed.get(line, [])
        if shown != [expected_type]:
            faults.append(f"{line[0]}:{line[1]}: {name} revealed {shown}, the marker says {expected_type!r}")
    print(f"{name}: {len(rejections)} marked misuses, {len(reveals)} marked revealed types, "
          f"{sum(map(len, report.rejected.values()))} errors reported; {len(faults)} disagreements")
    return faults


def verify_types(pyright: str, package: str) -> list[str]:
    """pyright --verifytypes: the share of the public interface whose types are known."""
    with tempfile.TemporaryDirectory(prefix="palvin-typecheck-") as shim:
        # That mode ignores --pythonpath and the project's settings: it asks
        # `python3` (else `python`) on PATH for the import paths and the
        # Python version. So that it sees this interpreter, with the web
        # frameworks beside it, the first on PATH runs this one, and says so.
        called = Path(shim, "called")
        for name in ("python3", "python"):
            path = Path(shim, name)
            path.write_text(f'#!/bin/sh\n: >{shlex.quote(str(called))}\nexec {shlex.quote(sys.executable)} "$@"\n')
            path.chmod(0o755)
        # The package is found the way an installed one is, on the interpreter's path.
        env = dict(os.environ, PATH=os.pathsep.join([shim, os.environ.get("PATH", "")]),
                   PYTHONPATH=os.pathsep.join(filter(None, [os.getcwd(), os.environ.get("PYTHONPATH")])))
        # Starlette, FastAPI and Pydantic (through them, typeshed's numbers
        # too) leave parts of their own interfaces unannotated, and pyright
        # charges that to every palvin name that mentions one of their
        # classes. --ignoreexternal takes other packages' types as they
        # declare them, so that what is judged is palvin's own annotations.
        # It would also let an import that does not resolve pass as Any:
        # the strict run over palvin/http, with this interpreter, rejects that.
        command = [pyright, "--outputjson", "--ignoreexternal", "--verifytypes", package]
        result = json.loads(run(command, env))
        if not called.exists():
            return [f"{package}: pyright --verifytypes did not ask {sys.executable} for its import paths"]
    completeness = result["typeCompleteness"]
    score = completeness["completenessScore"]
    counts = completeness["exportedSymbolCounts"]
    # Rounded down, so that nothing short of complete shows as 100%.
    print(f"pyright --verifytypes {package}: {math.floor(score * 1000) / 10:g}% of {sum(counts.values())} exported symbols "
          f"with known type ({counts['withKnownType']} known, {counts['withAmbiguousType']} ambiguous, "
          f"{counts['withUnknownType']} unknown; other packages' types as they declare them)")
    faults = [f"{package}: {d['message']}" for d in result["generalDiagnostics"] if d["severity"] == "error"]
    for symbol in completeness["symbols"]:
        for diagnostic in symbol["diagnostics"]:
            if diagnostic["severity"] == "error":
                faults.append(f"{symbol['name']}: {diagnostic['message']}")
    if score < 1 and not faults:
        faults.append(f"{package}: type completeness {score:.4%} is below 100%")
    return faults


def main() -> None:
    pyright, *targets = sys.argv[1:]
    files = {p.resolve() for t in map(Path, targets) for p in ([t] if t.is_file() else [*t.rglob("*.py"), *t.rglob("*.pyi")])}
    rejections, reveals = expectations(sorted(files))
    reports = {"mypy": run_mypy(targets), "pyright": run_pyright(pyright, targets)}
    faults = [fault for name, report in reports.items() for fault in compare(name, report, rejections, reveals)]
    faults += verify_types(pyright, "palvin")
    if faults:
        print("\n".join(["", *faults]), file=sys.stderr)
        sys.exit(f"typecheck: {len(faults)} faults")


if __name__ == "__main__":
    main()
