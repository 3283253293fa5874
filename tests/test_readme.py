"""The README is executable: its Python examples run, its code table and its
commands match what the package and the Makefile really have."""

import os
import re
import shlex
import subprocess
from pathlib import Path

import pytest

from palvin.codes import ERROR_CODE_MESSAGES, ErrorCode
from palvin.exceptions import PalvinError

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
# The README is for services that use palvin; the commands of the checks,
# benchmarks and packaging live in CONTRIBUTING.md, held to the same tests.
DOCS = {name: (ROOT / name).read_text(encoding="utf-8") for name in ("README.md", "CONTRIBUTING.md")}


def fenced_blocks(language, text=README):
    """(heading, code) of every fenced block in that language, in order."""
    blocks, heading = [], "top"
    for match in re.finditer(r"^(#+ [^\n]*)$|^```(\w*)\n(.*?)^```$", text, re.MULTILINE | re.DOTALL):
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
               "http.django", "retry", "celery", "jobs", "webhooks")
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


def shell_commands(text):
    """Every command line of a document's shell blocks, comments cut off."""
    return [line.split(" #")[0] for _, code in fenced_blocks("sh", text) for line in code.splitlines()]


def named_make_targets(text):
    # Also the make runs inside a command, such as "$(make -s which-python)".
    return {match for line in shell_commands(text) for match in re.findall(r"\bmake (?:-s )?(\w[\w-]*)", line)}


def test_commands_name_existing_make_targets():
    # The README keeps the commands a user and a newcomer start with.
    assert {"wheel", "venv", "which-python", "demo", "test"} <= named_make_targets(README)
    assert {"test-wheel", "sdist", "leakcheck", "faultcheck", "sanitize", "fuzz", "bench", "bench-http",
            "test-celery", "readme-check"} <= named_make_targets(DOCS["CONTRIBUTING.md"])
    for name, text in DOCS.items():
        assert named_make_targets(text) <= make_targets(), name


@pytest.mark.parametrize("code", [code for text in DOCS.values() for _, code in fenced_blocks("sh", text)])
def test_shell_blocks_parse(code):
    proc = subprocess.run(["bash", "-n"], input=code, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("name", DOCS)
def test_paths_named_exist(name):
    paths = set(re.findall(r"`((?:examples|tools|tests|palvin|frame|make|bench)/[\w./-]*)`", DOCS[name]))
    assert paths, f"no repository path found in {name}"
    assert [path for path in sorted(paths) if not (ROOT / path).exists()] == []


def slug(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped,
    spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")


def headings(text):
    """(level, title) of every heading outside the fenced blocks."""
    outside = re.sub(r"^```.*?^```$", "", text, flags=re.MULTILINE | re.DOTALL)
    return [(len(hashes), title) for hashes, title in re.findall(r"^(#+) (.+)$", outside, re.MULTILINE)]


@pytest.mark.parametrize("name", DOCS)
def test_contents_list_every_section_in_order(name):
    # The list at the top, one entry per section and subsection, indented by level.
    text = DOCS[name]
    contents = text.split("\n## Contents\n\n", 1)[1].split("\n\n", 1)[0].splitlines()
    expected = [f"{'  ' * (level - 2)}- [{title}](#{slug(title)})"
                for level, title in headings(text) if level in (2, 3) and title != "Contents"]
    assert contents == expected


def test_links_between_the_documents_resolve():
    anchors = {name: {slug(title) for _, title in headings(text)} for name, text in DOCS.items()}
    broken = []
    for name, text in DOCS.items():
        outside = re.sub(r"^```.*?^```$", "", text, flags=re.MULTILINE | re.DOTALL)
        for target in re.findall(r"\]\(([^)\s]+)\)", outside):
            if "://" in target:
                continue
            document, _, anchor = target.partition("#")
            document = document or name
            if document in DOCS:
                if anchor and anchor not in anchors[document]:
                    broken.append((name, target))
            elif not (ROOT / document).exists():
                broken.append((name, target))
    assert broken == []
    # Both ways: the README sends contributors on, CONTRIBUTING back.
    assert "](CONTRIBUTING.md)" in DOCS["README.md"] and "](README.md" in DOCS["CONTRIBUTING.md"]


def test_the_road_of_a_failure_is_a_diagram():
    # Each hop the diagram names is one a reader meets in the sections below.
    [(heading, diagram)] = fenced_blocks("mermaid")
    assert heading == "The road of a failure"
    for step in ("raise_for_response", "ServiceResult", "problem+json", "X-Request-ID", "Retry-After",
                 "result_from_body", "retryable", "palvin.celery", "AsyncResult.get()"):
        assert step in diagram, step


# The command that parses one diagram given on standard input ("-"), such as
# "node tools/node/check-mermaid.mjs"; make readme-check sets it.
MERMAID = shlex.split(os.environ.get("PALVIN_MERMAID", ""))
needs_mermaid = pytest.mark.skipif(
    not MERMAID, reason="needs mermaid's parser: make readme-check installs it and sets PALVIN_MERMAID")


def parse_mermaid(diagram):
    return subprocess.run([*MERMAID, "-"], input=diagram, capture_output=True, text=True, timeout=180)


@needs_mermaid
@pytest.mark.parametrize("diagram", [code for _, code in fenced_blocks("mermaid")])
def test_mermaid_diagram_parses(diagram):
    proc = parse_mermaid(diagram)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@needs_mermaid
@pytest.mark.parametrize("damage", [
    ("C->>G: POST", "C->>: POST"),          # a message without its receiver
    ("sequenceDiagram", "sequenceDiagramm"),  # no diagram type
    ("    G-->>C: 429", "    G-->>C 429"),  # a message without its colon
], ids=["receiver", "type", "colon"])
def test_mermaid_broken_diagram_does_not_parse(damage):
    # The check bites: the README's diagram, damaged, is refused.
    [(_, diagram)] = fenced_blocks("mermaid")
    old, new = damage
    assert old in diagram
    proc = parse_mermaid(diagram.replace(old, new, 1))
    assert proc.returncode != 0 and proc.stderr.strip()


def test_package_files_are_the_ones_make_writes():
    # make evaluates the names itself, from the version in palvin/__init__.py.
    proc = subprocess.run(
        ["make", "-s", "--no-print-directory", "--eval", "print-dist: ; @echo $(WHEEL) $(SDIST)", "print-dist"],
        cwd=ROOT, capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    wheel, sdist = proc.stdout.split()
    assert set(re.findall(r"dist/palvin-[\w.-]+\.whl", README)) == {wheel}
    both = "".join(DOCS.values())
    assert set(re.findall(r"dist/palvin-[\w.-]+\.whl", both)) == {wheel}
    assert set(re.findall(r"dist/palvin-[\w.-]+\.tar\.gz", both)) == {sdist}
