"""Check what an sdist holds: everything a wheel build and the test suite
need, and nothing that a build or a test run leaves behind.

    python tools/check-sdist.py dist/palvin-<version>.tar.gz

In a git checkout the sdist must hold exactly the tracked files (less the
CI configuration), so a file that was never added, or a stray one that was
never ignored, shows up here rather than in someone else's build.
"""

import subprocess
import sys
import tarfile
from fnmatch import fnmatch
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# What the build reads (the code rows and their generator among it; the
# frame is checked file by file against the checkout below) and what the
# metadata points at.
NEEDED = [
    "PKG-INFO", "pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md",
    "palvin/__init__.py", "palvin/py.typed", "palvin/exceptions.py", "palvin/registry.py",
    "palvin/_rows.py", "tools/generate-codes.py",
    *(f"palvin/{module}.{ext}" for module in ("codes", "handler", "result") for ext in ("cpp", "pyi")),
    "tests/conftest.py",
]
# Left behind by builds and test runs, or of use to CI alone.
UNWANTED = ["build/*", "dist/*", ".venv/*", ".ci/*", ".git/*", "*.so", "*.pyc", "*/__pycache__/*",
            ".pytest_cache/*", ".hypothesis/*", "*node_modules/*"]
# In the repository, deliberately not in the sdist.
LEFT_OUT = [".ci/*"]


def members(sdist: Path) -> set[str]:
    top = sdist.name.removesuffix(".tar.gz") + "/"
    with tarfile.open(sdist) as tar:
        names = [info.name for info in tar.getmembers() if info.isfile()]
    outside = [name for name in names if not name.startswith(top)]
    if outside:
        sys.exit(f"{sdist}: files outside {top}: {outside}")
    return {name.removeprefix(top) for name in names}


def git(*args: str) -> str | None:
    try:
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, check=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None


def tracked() -> set[str] | None:
    """The files git tracks in the checkout, or None when the source tree is
    not a checkout of its own (an unpacked sdist, say, even inside another)."""
    top = git("rev-parse", "--show-toplevel")
    if top is None or Path(top.strip()).resolve() != ROOT:
        return None
    names = git("ls-files", "-z") or ""
    return {name for name in names.split("\0") if name and (ROOT / name).is_file()}


def main() -> None:
    sdist = Path(sys.argv[1])
    names = members(sdist)
    frame = {f"frame/{path.name}" for path in (ROOT / "frame").iterdir() if path.is_file()}
    problems = [f"missing {name}" for name in sorted(set(NEEDED) | frame) if name not in names]
    problems += [f"unwanted {name}" for name in sorted(names) if any(fnmatch(name, p) for p in UNWANTED)]
    in_git = tracked()
    if in_git is not None:
        expected = {name for name in in_git if not any(fnmatch(name, p) for p in LEFT_OUT)} | {"PKG-INFO"}
        problems += [f"missing {name} (tracked by git)" for name in sorted(expected - names)]
        problems += [f"unexpected {name} (not tracked by git)" for name in sorted(names - expected)]
    if problems:
        sys.exit(f"{sdist}:\n  " + "\n  ".join(dict.fromkeys(problems)))
    print(f"{sdist}: {len(names)} files, {sdist.stat().st_size} bytes, as expected")


if __name__ == "__main__":
    main()
