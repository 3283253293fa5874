#!/usr/bin/env bash
# Install a built wheel into a fresh virtual environment and run the test
# suite against that installed package, from a directory outside the
# checkout, so that nothing passes only because the sources are importable.
#
# Usage: tools/test-wheel.sh WHEEL [pytest arguments...]
#   `make test-wheel` builds the wheel and calls this with it.
#
# Environment:
#   PYTHON   the CPython 3.14 to make the environment from (default: the one
#            tools/bootstrap-python.sh provides)
set -euo pipefail

log() { printf 'test-wheel: %s\n' "$*" >&2; }
die() { printf 'test-wheel: error: %s\n' "$*" >&2; exit 1; }

(($#)) || die "usage: $0 WHEEL [pytest arguments...]"
wheel=$(realpath -- "$1") || die "no wheel at $1"
shift
[[ -f "$wheel" && "$wheel" == *.whl ]] || die "$wheel is not a wheel file"

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
py=$(bash "$root/tools/bootstrap-python.sh" | tail -n1)

work=$(mktemp -d "${TMPDIR:-/tmp}/palvin-test-wheel.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# The system site-packages of the interpreter supply pytest, hypothesis and
# pip; the wheel itself goes into the environment and nothing else does.
log "virtual environment in $work/venv from $py"
"$py" -m venv --system-site-packages --without-pip "$work/venv"
venv_py=$work/venv/bin/python
"$venv_py" -m pip install --no-index --no-deps --disable-pip-version-check --quiet "$wheel" ||
    die "pip could not install $wheel"

# Everything below runs from an empty directory with no PYTHONPATH, so the
# checkout is reachable only as the place the test files are read from.
cd -- "$work"
unset PYTHONPATH
where=$("$venv_py" -P -c 'import palvin.codes, palvin.handler, palvin.result, palvin; print(palvin.__file__)')
case "$where" in
    "$work"/venv/*) log "palvin imports from $(dirname -- "$where")" ;;
    *) die "palvin imports from $where, not from the environment" ;;
esac

PALVIN_TEST_INSTALLED=1 "$venv_py" -P -m pytest -p no:cacheprovider "$root/tests" "$@"

# The stubs and py.typed are only proven shipped when a type checker finds
# them in the installed package; without them mypy cannot see the modules.
cp -- "$root/examples/typed_usage.py" "$work/"
if "$venv_py" -P -c 'import mypy' 2>/dev/null; then
    log "mypy --strict on examples/typed_usage.py against the installed package"
    "$venv_py" -P -m mypy --strict --no-incremental typed_usage.py
else
    log "mypy is not available to $py; the installed stubs go unchecked"
fi
"$venv_py" -P typed_usage.py >/dev/null
