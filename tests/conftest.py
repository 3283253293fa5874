import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter, for behaviour that only shows
    while a module loads; returns the finished process."""

    def run(code: str) -> subprocess.CompletedProcess:
        env = dict(os.environ, PYTHONPATH=str(ROOT), PYTHONIOENCODING="utf-8")
        return subprocess.run(
            [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
            cwd=ROOT, env=env, capture_output=True, text=True, timeout=120,
        )

    return run


@pytest.fixture
def restore_namespace():
    """Undoes changes a test makes to module namespaces, so that rebinding
    and deleting module-level names stays inside the test."""
    saved = []

    def keep(module):
        saved.append((module, dict(vars(module))))
        return module

    yield keep
    for module, names in saved:
        namespace = vars(module)
        for name in set(namespace) - set(names):
            del namespace[name]
        namespace.update(names)


@pytest.fixture
def messages(restore_namespace):
    """The default-message table, restored to its loaded contents afterwards."""
    import palvin.codes as codes

    restore_namespace(codes)
    table = codes.ERROR_CODE_MESSAGES
    contents = dict(table)
    yield table
    table.clear()
    table.update(contents)
