"""`python -m palvin codes`: the catalogue as data, the same in every format
as in the tables the package decides by; the TypeScript compiled by tsc."""

import json
import os
import re
import subprocess
from pathlib import Path

import pytest

import palvin.handler as handler
from palvin._catalogue import render
from palvin.codes import ERROR_CODE_MESSAGES, ErrorCode
from palvin.exceptions import PalvinError, ServiceBusyError
from palvin.handler import register_error_code
from palvin.http import ENGLISH_MESSAGES, RESPONSE_STATUSES
from palvin.retry import RETRYABLE

ROOT = Path(__file__).resolve().parent.parent
KEYS = ["code", "name", "msg", "msg_en", "http_status", "exception", "retryable"]


def run_codes(run_python, *args):
    # What `python -m palvin` does, in a fresh interpreter.
    return run_python(f"""
        import runpy, sys
        sys.argv = ["palvin", "codes", *{list(args)!r}]
        runpy.run_module("palvin", run_name="__main__", alter_sys=True)
    """)


def expected_rows():
    """Each column from the table that decides it, read independently."""
    return [
        {"code": member.value, "name": member.name, "msg": ERROR_CODE_MESSAGES[member],
         "msg_en": ENGLISH_MESSAGES[member], "http_status": int(RESPONSE_STATUSES[member].status),
         "exception": handler._ERROR_CODE_MAP.get(member, PalvinError).__name__,
         "retryable": RETRYABLE[member].retryable}
        for member in ErrorCode
    ]


def test_json_lists_every_code_with_exactly_its_keys(run_python):
    proc = run_codes(run_python, "--format", "json")
    assert proc.returncode == 0, proc.stderr
    rows = json.loads(proc.stdout)
    assert all(list(row) == KEYS for row in rows)
    assert rows == expected_rows()


def test_the_default_is_a_table_people_read(run_python):
    proc = run_codes(run_python)
    assert proc.returncode == 0, proc.stderr
    header, *lines = proc.stdout.splitlines()
    assert header.split()[:2] == ["code", "name"] and len(lines) == len(ErrorCode)
    for line, row in zip(lines, expected_rows()):
        for value in (str(row["code"]), row["name"], row["msg"], row["msg_en"], str(row["http_status"]),
                      row["exception"], "yes" if row["retryable"] else "no"):
            assert value in line, (line, value)


def test_an_unknown_format_is_refused(run_python):
    proc = run_codes(run_python, "--format", "yaml")
    assert proc.returncode == 2 and "invalid choice" in proc.stderr


def test_rows_follow_the_tables_at_run_time(keep_table):
    # Derived, not copied: a class registered for a code is the one listed.
    keep_table(handler, "_ERROR_CODE_MAP")

    class UpstreamBusyError(ServiceBusyError):
        pass

    register_error_code(ErrorCode.SERVICE_BUSY, UpstreamBusyError)
    busy = next(row for row in json.loads(render("json")) if row["name"] == "SERVICE_BUSY")
    assert busy["exception"] == "UpstreamBusyError"


def readme_table():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = re.split(r"^#+ The error codes\n", readme, maxsplit=1, flags=re.MULTILINE)[1]
    match = re.search(r"^\|.*?\n(?!\|)", section, re.MULTILINE | re.DOTALL)
    assert match, "no table under 'The error codes'"
    return match.group(0)


def test_the_readme_table_is_the_generated_one():
    assert readme_table() == render("markdown"), "regenerate it: python -m palvin codes --format markdown"


def test_markdown_rows_carry_every_column():
    lines = render("markdown").splitlines()[2:]
    for line, row in zip(lines, expected_rows(), strict=True):
        cells = [cell.strip() for cell in line.strip("|").split(" | ")]
        assert cells == [str(row["code"]), f"`{row['name']}`", row["msg"], row["msg_en"], str(row["http_status"]),
                         f"`{row['exception']}`", "yes" if row["retryable"] else "no"]


# -- TypeScript, compiled -------------------------------------------------------------

TSC = os.environ.get("PALVIN_TSC")

USAGE = """\
import { ErrorCode, MESSAGES_EN, MESSAGES_ZH } from "./codes";

const limited: ErrorCode = ErrorCode.RATE_LIMIT;
export const english: string = MESSAGES_EN[limited];
export const chinese: "请求频率超限，请稍后重试" = MESSAGES_ZH[ErrorCode.RATE_LIMIT];
export function describe(code: ErrorCode): string {
  return MESSAGES_ZH[code];
}
export function isKnown(code: number): code is ErrorCode {
  return (Object.values(ErrorCode) as number[]).includes(code);
}
// @ts-expect-error: no such code
export const unknown: ErrorCode = 9999;
// @ts-expect-error: the table is read-only
ErrorCode.RATE_LIMIT = 1;
"""


def compile_typescript(tmp_path, module):
    (tmp_path / "codes.ts").write_text(module, encoding="utf-8")
    (tmp_path / "usage.ts").write_text(USAGE, encoding="utf-8")
    return subprocess.run(
        [TSC, "--strict", "--noEmit", "--target", "es2022", "--module", "esnext", "--moduleResolution", "bundler",
         "codes.ts", "usage.ts"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )


def test_the_lock_file_pins_without_naming_a_registry():
    # npm ci takes the registry from the machine's configuration; the lock
    # file of the checks' Node.js tools only pins versions and checksums.
    lock = json.loads((ROOT / "tools/node/package-lock.json").read_text(encoding="utf-8"))
    packages = lock["packages"]
    wanted = packages[""]["devDependencies"]
    assert "typescript" in wanted
    assert {name: packages[f"node_modules/{name}"]["version"] for name in wanted} == wanted
    assert all("integrity" in entry for name, entry in packages.items() if name)
    assert not [name for name, entry in packages.items() if "resolved" in entry]


def test_typescript_has_no_enum_and_every_code():
    module = render("typescript")
    assert not re.search(r"\benum\b", module)
    for row in expected_rows():
        assert f"  {row['name']}: {row['code']}," in module
        assert f"  {row['code']}: {json.dumps(row['msg_en'])}," in module


@pytest.mark.skipif(not TSC, reason="needs tsc: make catalogue-check installs it and sets PALVIN_TSC")
def test_typescript_compiles_under_strict(tmp_path):
    proc = compile_typescript(tmp_path, render("typescript"))
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.skipif(not TSC, reason="needs tsc: make catalogue-check installs it and sets PALVIN_TSC")
def test_typescript_missing_a_message_does_not_compile(tmp_path):
    # The check bites: a code without its English message is a type error.
    module = render("typescript")
    broken = module.replace('  1003: "Too many requests, please try again later",\n', "")
    assert broken != module
    proc = compile_typescript(tmp_path, broken)
    assert proc.returncode != 0 and "codes.ts" in proc.stdout

