"""The package's own namespace: every public name of its modules, each
module loaded only when one of its names is first used."""

import ast
import importlib
import json
import textwrap
from pathlib import Path

import pytest

import palvin

MODULES = sorted(set(palvin._EXPORTS.values()))


def loaded_after(run_python, statement):
    """Every module, palvin's or not, that a fresh interpreter loads for
    `statement` and had not loaded before."""
    proc = run_python(f"""
        import json, sys
        before = set(sys.modules)
        {statement}
        new = set(sys.modules) - before
        print(json.dumps(sorted(new)))
    """)
    assert proc.returncode == 0, proc.stderr
    return set(json.loads(proc.stdout))


def test_importing_the_package_loads_nothing_else(run_python):
    # Not even typing: a package that is only imported costs nothing more.
    assert loaded_after(run_python, "import palvin") == {"palvin"}


@pytest.mark.parametrize("module", MODULES)
def test_a_name_loads_only_its_own_module(run_python, module):
    names = [name for name, home in palvin._EXPORTS.items() if home == module]
    lazily = loaded_after(run_python, f"from palvin import {', '.join(names)}")
    directly = loaded_after(run_python, f"import palvin.{module}")
    assert f"palvin.{module}" in lazily
    assert lazily == directly


@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="reads the process's memory map")
def test_loading_the_modules_maps_no_cxx_runtime(run_python):
    # The modules are C++ but use nothing of its run-time library: a module
    # that needed libstdc++ again would load, relocate and page it in on
    # every import (most of what an import cost before). Libraries mapped
    # before the imports, such as a sanitizer's, are not the modules' doing.
    proc = run_python("""
        import json
        def mapped():
            with open("/proc/self/maps") as maps:
                return {line.split()[-1] for line in maps if line.rstrip().endswith(".so") or ".so." in line}
        before = mapped()
        import palvin.codes, palvin.result, palvin.handler
        print(json.dumps(sorted(mapped() - before)))
    """)
    assert proc.returncode == 0, proc.stderr
    new = [Path(path).name for path in json.loads(proc.stdout)]
    if any(name.startswith(("libasan", "libubsan", "libtsan", "liblsan")) for name in new):
        pytest.skip(f"modules built for the sanitizers, whose run time needs libstdc++ itself: {new}")
    assert [name for name in new if name.startswith(("libstdc++", "libgcc_s"))] == [], new
    assert sum(name.startswith(("codes.", "result.", "handler.")) for name in new) == 3, new


def test_every_name_is_the_one_its_module_defines():
    assert sorted(palvin.__all__) == sorted(palvin._EXPORTS)
    for name, module in palvin._EXPORTS.items():
        assert getattr(palvin, name) is getattr(importlib.import_module(f"palvin.{module}"), name), name
    namespace = {}
    exec("from palvin import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(palvin.__all__)


def test_every_public_name_of_a_module_is_exported():
    # Modules that list their public names must have all of them in the
    # package; a private module's list is for palvin's own layers, and the
    # package takes from it only what services call.
    for module in MODULES:
        if module.startswith("_"):
            continue
        public = getattr(importlib.import_module(f"palvin.{module}"), "__all__", [])
        assert set(public) <= set(palvin.__all__), module


def test_type_checkers_see_the_same_names():
    # What the type checkers read is the block of imports they take as run.
    tree = ast.parse(Path(palvin.__file__).read_text(encoding="utf-8"))
    block = next(node for node in tree.body if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING")
    seen = {alias.name: node.module for node in block.body if isinstance(node, ast.ImportFrom) for alias in node.names}
    assert seen == palvin._EXPORTS


def test_unknown_names_fail_as_for_any_module():
    with pytest.raises(AttributeError, match="^module 'palvin' has no attribute 'ErrorCod'$"):
        palvin.ErrorCod  # noqa: B018
    with pytest.raises(ImportError, match="cannot import name 'ErrorCod'"):
        from palvin import ErrorCod  # noqa: F401
    assert set(palvin.__all__) <= set(dir(palvin))
    assert "TYPE_CHECKING" not in dir(palvin)


# Under --strict an ignore comment that silences nothing is an error, so each
# misspelt name below must be one.
TYPED_USE = """
from typing import Literal, NoReturn, assert_type

import palvin
import palvin.codes
import palvin.exceptions
import palvin.registry
import palvin.result
from palvin import CustomErrorCode, ErrorCode, RateLimitError, ServiceResult, raise_for_error

assert_type(ErrorCode.RATE_LIMIT, Literal[palvin.codes.ErrorCode.RATE_LIMIT])
assert_type(RateLimitError("m"), palvin.exceptions.RateLimitError)
assert_type(CustomErrorCode("X"), palvin.registry.CustomErrorCode)
result: palvin.result.ServiceResult[int] = ServiceResult.success(data=1)


def fail() -> NoReturn:
    raise_for_error(palvin.ErrorCode.SERVICE_BUSY)


from palvin import ErrorCod  # type: ignore[attr-defined]
palvin.ServiceResul  # type: ignore[attr-defined]
"""


def test_mypy_sees_the_names_and_only_them(run_python, tmp_path):
    pytest.importorskip("mypy")
    user = tmp_path / "user.py"
    user.write_text(textwrap.dedent(TYPED_USE), encoding="utf-8")
    proc = run_python(f"""
        import sys
        from mypy import api
        out, err, status = api.run(["--strict", "--no-incremental", "--cache-dir", {str(tmp_path / "cache")!r}, {str(user)!r}])
        print(out + err, end="")
        sys.exit(status)
    """)
    assert proc.returncode == 0, proc.stdout + proc.stderr
