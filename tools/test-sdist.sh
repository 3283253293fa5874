#!/usr/bin/env bash
# Build a wheel from an sdist the way an installer does, with pip alone, in
# an empty directory and with no PYTHON set, so nothing of the checkout or
# the Makefile helps; check that the wheel holds its manylinux tag, then run
# the sdist's own test suite against it installed in a fresh venv.
#
# Usage: tools/test-sdist.sh SDIST [pytest arguments...]
#   `make test-sdist` builds the sdist and calls this with it.
#
# Environment:
#   PYTHON   the CPython 3.14 to build and test with (default: the one
#            tools/bootstrap-python.sh provides)
set -euo pipefail

log() { printf 'test-sdist: %s\n' "$*" >&2; }
die() { printf 'test-sdist: error: %s\n' "$*" >&2; exit 1; }

(($#)) || die "usage: $0 SDIST [pytest arguments...]"
sdist=$(realpath -- "$1") || die "no sdist at $1"
shift
[[ -f "$sdist" && "$sdist" == *.tar.gz ]] || die "$sdist is not an sdist"

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
py=$(bash "$root/tools/bootstrap-python.sh" | tail -n1)
# The platform tag `make wheel` gives; auditwheel refuses it if the modules
# need newer symbol versions than it allows.
plat=manylinux_2_17_x86_64

work=$(mktemp -d "${TMPDIR:-/tmp}/palvin-test-sdist.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
cd -- "$work"

log "pip wheel $(basename -- "$sdist") with $py"
env -u PYTHON -u PYTHONPATH "$py" -m pip wheel --no-build-isolation --no-deps --no-index \
    --disable-pip-version-check --quiet -w plain "$sdist" || die "pip could not build a wheel from $sdist"
"$py" -m auditwheel repair --plat "$plat" -w wheels plain/*.whl >/dev/null 2>&1 ||
    die "the wheel built from $sdist is not $plat: $("$py" -m auditwheel show plain/*.whl 2>&1)"
wheel=$(echo wheels/*.whl)
log "built $(basename -- "$wheel")"

# The tests come from the sdist too: a file they need but the sdist lacks
# fails here, not later in someone's packaging.
tar -xzf "$sdist"
src=$(echo "$work"/palvin-*/)
bash "$src/tools/test-wheel.sh" "$work/$wheel" "$@"
