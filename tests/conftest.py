import logging
import os
import random
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

from testsupport import restore_dict

# Property tests judge results, never speed: under the sanitizers, or on a
# loaded machine, drawing one example can take seconds.
settings.register_profile("palvin", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("palvin")

ROOT = Path(__file__).resolve().parent.parent
# The tools and the support module the suite shares with them (the import
# path of the suite itself gets it from the pytest configuration).
TOOLS = ROOT / "tools"

# PALVIN_TEST_INSTALLED=1 (tools/test-wheel.sh) runs the suite against the
# palvin that the environment provides, such as an installed wheel; the
# checkout's package must then stay off the import path, or a wheel missing
# a file would still pass.
INSTALLED = os.environ.get("PALVIN_TEST_INSTALLED") == "1"
# Where a fresh interpreter imports palvin from otherwise: the checkout, or
# another build of it such as the sanitized one (tools/sanitize-run.sh).
IMPORT_ROOT = Path(os.environ.get("PALVIN_IMPORT_ROOT", ROOT))
if INSTALLED:
    import palvin

    if Path(palvin.__file__).resolve().parent == ROOT / "palvin":
        raise pytest.UsageError(f"PALVIN_TEST_INSTALLED=1 but palvin is imported from the checkout: {palvin.__file__}")


# The root logger's level as the suite found it.
ROOT_LEVEL = logging.getLogger().level


@pytest.fixture(autouse=True)
def keep_the_root_level():
    """Celery's in-process test worker sets the root logger's level for
    itself (to its own loglevel) and leaves it so: what a test reads of the
    log must not depend on which test, or which module's worker, ran before."""
    logging.getLogger().setLevel(ROOT_LEVEL)
    yield


@pytest.fixture
def run_python():
    """Runs a snippet (or, with `script`, a file and its arguments) in a fresh
    interpreter that imports palvin as the suite does and finds the tools;
    for behaviour that only shows while a module loads, or that may crash.
    Returns the finished process."""

    def run(code: str = "", *, script: Path | None = None, args: tuple[str, ...] = (),
            timeout: float = 120) -> subprocess.CompletedProcess:
        env = dict(os.environ, PYTHONIOENCODING="utf-8")
        if INSTALLED:
            # -P keeps the working directory off sys.path as well.
            options, cwd, path = ["-P"], None, [TOOLS]
        else:
            options, cwd, path = [], IMPORT_ROOT, [IMPORT_ROOT, TOOLS]
        env["PYTHONPATH"] = os.pathsep.join(map(str, path))
        program = [str(script)] if script else ["-c", textwrap.dedent(code)]
        return subprocess.run(
            [sys.executable, *options, "-X", "faulthandler", *program, *args],
            cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout,
        )

    return run


@pytest.fixture
def restore_namespace():
    """Undoes changes a test makes to module namespaces, so that rebinding
    and deleting module-level names stays inside the test: each namespace
    is put back exactly, its names in their order."""
    saved = []

    def keep(module):
        saved.append((module, dict(vars(module))))
        return module

    yield keep
    for module, names in reversed(saved):
        restore_dict(vars(module), names)


@pytest.fixture
def keep_table(restore_namespace):
    """Keeps a module-level table: its binding and its contents are restored
    afterwards, whatever the test rebinds or changes."""
    kept = []

    def keep(module, name):
        restore_namespace(module)
        table = getattr(module, name)
        kept.append((table, dict(table)))
        return table

    yield keep
    for table, contents in kept:
        restore_dict(table, contents)


@pytest.fixture
def messages(keep_table):
    """The default-message table, restored to its loaded contents afterwards."""
    import palvin.codes as codes

    return keep_table(codes, "ERROR_CODE_MESSAGES")


# ---- a shuffled order ----------------------------------------------------------------------------
# `--shuffle SEED` runs the tests in an order drawn from SEED, so that a test
# that passes only after (or before) another shows; the seed is in the
# header, and the same seed gives the same order again.


def pytest_addoption(parser):
    parser.addoption("--shuffle", type=int, metavar="SEED", default=None,
                     help="run the tests in an order shuffled with SEED")
    parser.addoption("--celery-live", action="store_true", default=False,
                     help="also run the end-to-end Celery tests (a Redis server and a worker; make test-celery)")


def pytest_configure(config):
    config.addinivalue_line("markers", "celery_live: end to end with redis-server and a Celery worker; "
                            "deselected unless --celery-live is given")


def pytest_report_header(config):
    seed = config.getoption("shuffle")
    return None if seed is None else f"tests shuffled with seed {seed} (replay: --shuffle {seed})"


def pytest_collection_modifyitems(config, items):
    # The end-to-end Celery tests start servers: CI runs them once, not in
    # every repeat of the suite.
    if not config.getoption("celery_live"):
        live = [item for item in items if item.get_closest_marker("celery_live")]
        if live:
            config.hook.pytest_deselected(items=live)
            items[:] = [item for item in items if not item.get_closest_marker("celery_live")]
    seed = config.getoption("shuffle")
    if seed is not None:
        random.Random(seed).shuffle(items)
