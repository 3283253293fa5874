"""What the frame refuses when a module is written against it: declarations
that would corrupt memory must not compile, and constants declared where
they would dangle must stop the process loudly."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FRAME = ROOT / "frame"
COMPILER = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")

pytestmark = pytest.mark.skipif(
    COMPILER is None or not (FRAME / "frame.hpp").is_file(), reason="needs a C++ compiler and the frame's sources"
)


def compile_args(*sources: Path, output: Path | None = None) -> list[str]:
    include = sysconfig.get_paths()["include"]
    args = [COMPILER, "-std=c++20", f"-I{FRAME}", f"-I{include}", f"-I{os.path.dirname(include)}", *map(str, sources)]
    if output is None:
        return [*args, "-fsyntax-only"]
    return [*args, "-shared", "-fPIC", "-O0", "-o", str(output)]


def compile_snippet(tmp_path: Path, body: str) -> subprocess.CompletedProcess:
    source = tmp_path / "snippet.cpp"
    source.write_text('#include "frame.hpp"\nusing namespace palvin;\n' + textwrap.dedent(body))
    return subprocess.run(compile_args(source), capture_output=True, text=True, timeout=120)


def test_a_well_formed_declaration_compiles(tmp_path):
    # The baseline for the refusals below: the same shapes, within bounds.
    proc = compile_snippet(tmp_path, """
        Name a{"a"}, b{"b"};
        const Keywords keywords{a, b};
        constexpr Param params[] = {{"self"}, {"msg", "Optional[str]", none, Accept::str}};
        Ref f(Args<params> args) { return borrow(args.get<"msg">()); }
        const FunctionDef def{.name = "f", .qualname = "f", .doc = {}, .body = body<f>};
    """)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize(
    "body, diagnostic",
    [
        pytest.param(
            """
            Name a{"a"};
            const Keywords keywords{a, a, a, a, a, a, a, a, a};
            """,
            "more keywords than a Keywords tuple holds",
            id="keyword-tuple-longer-than-its-storage",
        ),
        pytest.param(
            """
            constexpr Param params[] = {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}};
            Ref f(Args<params> args) { return borrow(args.get<"a">()); }
            const FunctionDef def{.name = "f", .qualname = "f", .doc = {}, .body = body<f>};
            """,
            "more parameters than the binding buffer holds",
            id="more-parameters-than-the-binding-buffer",
        ),
        pytest.param(
            """
            constexpr Param params[] = {{"self"}, {"msg"}};
            Ref f(Args<params> args) { return borrow(args.get<"mgs">()); }
            """,
            "no parameter of that name",
            id="argument-named-but-not-declared",
        ),
    ],
)
def test_unsafe_declarations_do_not_compile(tmp_path, body, diagnostic):
    proc = compile_snippet(tmp_path, body)
    assert proc.returncode != 0
    assert diagnostic in proc.stderr


def test_a_constant_declared_inside_a_function_stops_the_load(tmp_path):
    module = tmp_path / "late.cpp"
    module.write_text(textwrap.dedent("""
        #include "frame.hpp"
        using namespace palvin;
        namespace {
        bool statements() {
            Name late{"late"};  // registered after loading began: it would dangle
            return late.get() != nullptr;
        }
        const ModuleDef module{.name = "late", .dotted = "late", .source = "late", .builtins = {},
                               .functions = {}, .statements = statements};
        }  // namespace
        PyMODINIT_FUNC PyInit_late() { return init_module(module); }
    """))
    sources = sorted(FRAME.glob("*.cpp"))
    library = tmp_path / ("late" + sysconfig.get_config_var("EXT_SUFFIX"))
    build = subprocess.run(compile_args(module, *sources, output=library), capture_output=True, text=True, timeout=300)
    assert build.returncode == 0, build.stderr
    proc = subprocess.run([sys.executable, "-c", "import late"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode != 0
    assert "a constant (Name, Text, Keywords) was declared outside namespace scope" in proc.stderr
