"""The README is executable: its Python examples run, its code table and its
commands match what the package and the Makefile really have."""

import re
import subprocess
from pathlib import Path

import pytest

from palvin.codes import ERROR_CODE_MESSAGES, ErrorCode
from palvin.exceptions import PalvinError

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")


def fenced_blocks(language):
    """(heading, code) of every fenced block in that language, in order."""
    blocks, heading = [], "top"
    for match in re.finditer(r"^(#+ [^\n]*)$|^```(\w*)\n(.*?)^```$", README, re.MULTILINE | re.DOTALL):
        if match.group(1):
            heading = match.group(1).lstrip("# ").replace("`", "")
        elif match.group(2) == language:
            blocks.append((heading, match.group(3)))
    return blocks


PYTHON_BLOCKS = fenced_blocks("python")


@pytest.mark.parametrize(
    "code", [code for _, code in PYTHON_BLOCKS], ids=[f"{i}-{heading}" for i, (heading, _) in enumerate(PYTHON_BLOCKS)]
)
def test_example_runs(run_python, code):
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""


def test_examples_cover_every_module():
    imported = set()
    for _, code in PYTHON_BLOCKS:
        imported.update(re.findall(r"^from (palvin(?:\.\w+)+) import", code, re.MULTILINE))
    modules = ("codes", "handler", "result", "exceptions", "registry", "http", "http.starlette", "http.fastapi",
               "retry", "celery")
    assert imported == {f"palvin.{name}" for name in modules}


def test_code_table_matches_the_catalogue_and_the_handler():
    import palvin.handler as handler

    # The table is generated (python -m palvin codes --format markdown);
    # this reads it as a person does, against the tables themselves.
    rows = re.findall(r"^\| (\d+) \| `(\w+)` \| ([^|]+?) \| [^|]+? \| \d+ \| `(\w+)` \| (?:yes|no) \|$",
                      README, re.MULTILINE)
    documented = [(int(value), name, message, raises) for value, name, message, raises in rows]
    actual = [
        (member.value, member.name, ERROR_CODE_MESSAGES[member],
         handler._ERROR_CODE_MAP.get(member, PalvinError).__name__)
        for member in ErrorCode
    ]
    assert documented == actual


def test_http_tables_match_palvin_http():
    from http import HTTPStatus

    from palvin.http import BACKEND_CODES, RESPONSE_STATUSES

    rows = re.findall(r"^\| (\d+) \| `(\w+)` \| (\d+) ([^|]+) \| ([^|]+) \|$", README, re.MULTILINE)
    assert [(int(value), name, int(status), phrase, reason) for value, name, status, phrase, reason in rows] == [
        (code.value, code.name, row.status, row.status.phrase, row.reason) for code, row in RESPONSE_STATUSES.items()
    ]
    rows = re.findall(r"^\| (\d+) ([^|`]+) \| `(\w+)` \|$", README, re.MULTILINE)
    assert [(int(status), phrase, name) for status, phrase, name in rows] == [
        (status, HTTPStatus(status).phrase, code.name) for status, code in BACKEND_CODES.items()
    ]


def make_targets():
    targets = set()
    for makefile in [ROOT / "Makefile", *sorted((ROOT / "make").glob("*.mk"))]:
        text = makefile.read_text(encoding="utf-8")
        for names in re.findall(r"^([\w.-]+(?: [\w.-]+)*) *:(?!=)", text, re.MULTILINE):
            targets.update(names.split())
    return targets


def shell_commands():
    """Every command line of the README's shell blocks, comments cut off."""
    return [line.split(" #")[0] for _, code in fenced_blocks("sh") for line in code.splitlines()]


def test_commands_name_existing_make_targets():
    # Also the make runs inside a command, such as "$(make -s which-python)".
    named = {match for line in shell_commands() for match in re.findall(r"\bmake (?:-s )?(\w[\w-]*)", line)}
    assert {"wheel", "venv", "which-python"} <= named
    assert named <= make_targets()


@pytest.mark.parametrize("code", [code for _, code in fenced_blocks("sh")])
def test_shell_blocks_parse(code):
    proc = subprocess.run(["bash", "-n"], input=code, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr


def test_paths_named_exist():
    paths = set(re.findall(r"`((?:examples|tools|tests|palvin|frame|make)/[\w./-]*)`", README))
    assert paths, "no repository path found in the README"
    assert [path for path in sorted(paths) if not (ROOT / path).exists()] == []


def test_package_files_are_the_ones_make_writes():
    # make evaluates the names itself, from the version in palvin/__init__.py.
    proc = subprocess.run(
        ["make", "-s", "--no-print-directory", "--eval", "print-dist: ; @echo $(WHEEL) $(SDIST)", "print-dist"],
        cwd=ROOT, capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    wheel, sdist = proc.stdout.split()
    assert set(re.findall(r"dist/palvin-[\w.-]+\.whl", README)) == {wheel}
    assert set(re.findall(r"dist/palvin-[\w.-]+\.tar\.gz", README)) == {sdist}
