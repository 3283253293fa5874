#!/usr/bin/env bash
# Provide a CPython 3.14 toolchain (release + debug interpreter, headers,
# pytest, hypothesis; for the release interpreter also pip, scikit-build-core
# and mypy) on hosts whose distribution does not package 3.14.
#
# Usage: tools/bootstrap-python.sh [--debug]
#   The last line on stdout is the absolute path of the interpreter to use
#   (python3.14, or python3.14d with --debug).  Everything else goes to
#   stderr so callers can do: PY=$(tools/bootstrap-python.sh | tail -n1)
#
# Environment:
#   PYTHON         use this interpreter instead of searching/building
#   PALVIN_CACHE   cache root (default: $HOME/.cache/palvin)
set -euo pipefail

readonly PY_VER=3.14
readonly MULTIARCH=x86_64-linux-gnu
readonly DEB_ARCH=amd64
readonly KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
readonly HOST_SOURCES=/etc/apt/sources.list.d/debian.sources

want_debug=0

log() { printf 'bootstrap-python: %s\n' "$*" >&2; }
die() { printf 'bootstrap-python: error: %s\n' "$*" >&2; exit 1; }

usage() {
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
}

while (($#)); do
    case "$1" in
        --debug) want_debug=1 ;;
        -h|--help) usage; exit 0 ;;
        *) usage; die "unknown argument: $1" ;;
    esac
    shift
done

# Prints nothing and fails unless $1 is a 3.14 interpreter whose
# sysconfig include dir really holds Python.h; a bare runtime without the
# -dev headers is useless for building extension modules.  With $2=debug it
# must additionally be a Py_DEBUG build, otherwise refcount-leak tests would
# silently run against a release ABI.
interp_ok() {
    local py=$1 kind=${2:-release}
    [[ -x "$py" ]] || return 1
    "$py" - "$kind" <<'EOF' >/dev/null 2>&1
import os, sys, sysconfig
if sys.version_info[:2] != (3, 14):
    sys.exit(1)
if not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    sys.exit(1)
if (sys.argv[1] == "debug") != hasattr(sys, "gettotalrefcount"):
    sys.exit(1)
EOF
}

abs_path() {
    local p=$1
    if [[ "$p" != */* ]]; then
        p=$(command -v -- "$p") || return 1
    fi
    # Keep symlinks unresolved: a venv's python is a symlink, and resolving
    # it would escape the venv and lose its site-packages.
    (cd -- "$(dirname -- "$p")" && printf '%s/%s\n' "$PWD" "$(basename -- "$p")")
}

# The PYTHON and PATH cases only need a sibling python3.14d when the caller
# asked for --debug; there is no way to conjure one next to a foreign
# interpreter, so fail loudly rather than fall back to a mismatched ABI.
emit_from_existing() {
    local py=$1 origin=$2
    if ((want_debug)); then
        local dbg
        dbg="$(dirname -- "$py")/python${PY_VER}d"
        interp_ok "$dbg" debug ||
            die "$origin interpreter $py has no usable sibling python${PY_VER}d (debug build with headers); unset PYTHON / remove it from PATH to use the private build"
        log "using $origin debug interpreter $dbg"
        printf '%s\n' "$dbg"
    else
        log "using $origin interpreter $py"
        printf '%s\n' "$py"
    fi
    exit 0
}

# 1. Explicit choice wins, and a wrong explicit choice is an error rather
#    than something to paper over by picking another interpreter.
if [[ -n "${PYTHON:-}" ]]; then
    py=$(abs_path "$PYTHON") || die "PYTHON=$PYTHON not found"
    interp_ok "$py" release ||
        die "PYTHON=$py is not a CPython $PY_VER release interpreter with headers (Python.h) installed"
    emit_from_existing "$py" "PYTHON"
fi

# 2. A distribution/pyenv interpreter is preferred over a private build when
#    it is complete, since it is maintained by someone else.
if py=$(command -v "python${PY_VER}" 2>/dev/null) && py=$(abs_path "$py") &&
    interp_ok "$py" release; then
    emit_from_existing "$py" "PATH"
fi

# 3. Private prefix assembled from Debian unstable packages, starting from
#    these roots; keep_pkg below decides which of their dependencies follow.
roots=(
    libc6
    "python${PY_VER}" "python${PY_VER}-minimal" "libpython${PY_VER}-minimal"
    "libpython${PY_VER}-stdlib" "libpython${PY_VER}" "libpython${PY_VER}-dev"
    "python${PY_VER}-dev" "python${PY_VER}-dbg" "libpython${PY_VER}-dbg"
    # Not pulled in by python itself but loaded by every C++ extension; the
    # copy from the same suite matches the private libgcc_s/libc.
    libstdc++6 libgcc-s1
    python3-pytest python3-hypothesis
    # Packaging and typing: the wheel's build backend and the front end that
    # drives it without an index (no build isolation), and mypy for stubtest.
    # sid's mypy is mypyc-compiled for both 3.14 and 3.15, so it runs on the
    # release interpreter (not on python3.14d, whose ABI tag differs).
    python3-scikit-build-core python3-pip python3-mypy
    # Packaging beyond the plain wheel: auditwheel repairs it to a manylinux
    # tag, build makes the sdist.
    python3-auditwheel python3-build
    # Test-only: the web frameworks, server and client that the HTTP
    # adapters are tested end to end against. Nothing in palvin's core
    # imports them.
    python3-starlette python3-fastapi python3-pydantic python3-uvicorn python3-httpx
    # uvicorn's HTTP parser in C, which it prefers when present, as in a
    # service that installs uvicorn[standard]; bench-http can run on either.
    python3-httptools
    # Test-only: the task queue (with its Redis client), the two retry
    # libraries and OpenTelemetry that palvin's optional layers are tested
    # against for real. Nothing imports them unless a test or a service does.
    python3-celery python3-redis python3-stamina python3-tenacity
    python3-opentelemetry-api python3-opentelemetry-sdk
    python3-opentelemetry-instrumentation-fastapi
    # Test-only: the third web framework with an adapter (sqlparse is the
    # one dependency Debian's package declares that the prefix lacks).
    python3-django python3-sqlparse
)
# The stamp records which package list built the prefix, so a machine
# bootstrapped before the list grew rebuilds instead of lacking packages.
recipe="roots $(printf '%s\n' "${roots[@]}" | sha256sum | cut -c1-16)"

cache_root=${PALVIN_CACHE:-$HOME/.cache/palvin}
# realpath -m resolves symlinks without requiring the path to exist, so the
# checkout guard below runs before anything is created on disk.
cache_root=$(realpath -m -- "$cache_root")
prefix=$cache_root/py314
aptdir=$cache_root/py314-apt
stamp=$prefix/.palvin-bootstrap-complete
release_py=$prefix/usr/bin/python${PY_VER}
debug_py=$prefix/usr/bin/python${PY_VER}d

# Build trees, linters and `git clean` must never see a 300 MB sysroot.
script_dir=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
if repo_top=$(git -C "$script_dir" rev-parse --show-toplevel 2>/dev/null); then
    repo_top=$(realpath -- "$repo_top")
    case "$cache_root/" in
        "$repo_top"/*) die "PALVIN_CACHE ($cache_root) must be outside the checkout $repo_top" ;;
    esac
fi
mkdir -p -- "$cache_root"

emit_private() {
    if ((want_debug)); then printf '%s\n' "$debug_py"; else printf '%s\n' "$release_py"; fi
}

stamp_current() {
    [[ -f "$stamp" ]] && grep -qxF -- "$recipe" "$stamp"
}

if stamp_current; then
    log "private CPython $PY_VER already bootstrapped in $prefix"
    emit_private
    exit 0
fi

# Serialise concurrent bootstraps (parallel CI jobs sharing a cache) so one
# does not wipe the prefix the other is half-way through populating.
exec 9>"$cache_root/py314.lock"
if command -v flock >/dev/null; then
    flock 9
    if stamp_current; then
        log "private CPython $PY_VER bootstrapped by a concurrent run in $prefix"
        emit_private
        exit 0
    fi
fi

for tool in apt-get apt-cache dpkg-deb; do
    command -v "$tool" >/dev/null || die "$tool is required (Debian/Ubuntu host expected)"
done
[[ -r "$KEYRING" ]] || die "$KEYRING missing (install debian-archive-keyring)"

# Reuse the mirror the host is already configured for, so proxies/mirrors
# chosen by the admin apply and no host name is baked into this script.
mirror=""
if [[ -r "$HOST_SOURCES" ]]; then
    mirror=$(awk '
        /^URIs:/ { uri = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") found = 1 }
        /^[[:space:]]*$/ { if (found && uri != "") { print uri; exit } uri = ""; found = 0 }
        END { if (found && uri != "") print uri }
    ' "$HOST_SOURCES" | head -n1)
fi
[[ -n "$mirror" ]] || die "could not find the bookworm URIs: entry in $HOST_SOURCES"

if ! command -v patchelf >/dev/null; then
    log "installing patchelf from the host's own suite"
    [[ $EUID -eq 0 ]] || die "patchelf is missing; install it (apt-get install patchelf) or re-run as root"
    apt-get update >&2 || die "apt-get update failed while installing patchelf"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends patchelf >&2 ||
        die "could not install patchelf"
fi

# Anything left from an interrupted run, or built from another package
# list, is untrusted: start from scratch.
if [[ -f "$stamp" ]]; then
    log "the package list changed since $prefix was built; rebuilding it"
fi
log "preparing private prefix $prefix"
rm -rf -- "$prefix" "$aptdir"
mkdir -p -- "$prefix" "$aptdir"/{state/lists/partial,cache/archives/partial,etc/apt.conf.d,etc/preferences.d,debs}

printf 'deb [signed-by=%s] %s sid main\n' "$KEYRING" "$mirror" >"$aptdir/etc/sources.list"

# Every Dir:: knob points into $aptdir so the host's package state, lists
# and pins are neither read for resolution nor modified.  The host's
# apt.conf.d is deliberately not loaded: it carries update hooks (packagekit,
# appstream) that would act on the system for our private update.  A status
# of /dev/null makes apt treat nothing as installed, which is what we want
# when downloading into an empty sysroot.
apt_opts=(
    -o "Dir::State=$aptdir/state"
    -o "Dir::State::status=/dev/null"
    -o "Dir::Cache=$aptdir/cache"
    -o "Dir::Etc::SourceList=$aptdir/etc/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::Etc::Parts=$aptdir/etc/apt.conf.d"
    -o "Dir::Etc::Preferences=/dev/null"
    -o "Dir::Etc::PreferencesParts=$aptdir/etc/preferences.d"
    -o "APT::Architecture=$DEB_ARCH"
    -o "APT::Architectures=$DEB_ARCH"
    -o "Acquire::Languages=none"
)
# apt drops to the _apt user for downloads, which cannot traverse a private
# $HOME such as /root; downloading as ourselves avoids a spurious warning.
if [[ $EUID -eq 0 ]]; then
    apt_opts+=(-o "APT::Sandbox::User=root")
fi

log "fetching sid package index"
apt-get "${apt_opts[@]}" -q update >&2 || die "apt-get update against $mirror sid failed"

if apt-cache "${apt_opts[@]}" show "python${PY_VER}-venv" >/dev/null 2>&1; then
    roots+=("python${PY_VER}-venv")
fi

# Walk the dependency graph only through shared libraries and pure-Python
# modules.  Everything else reachable from here (debconf, openssl CLI,
# tzdata, media-types, fonts, X11 via tkinter's libtk) is either never used
# by the interpreter or read from fixed /usr/share and /etc paths that the
# host already provides, so extracting it would be dead weight.
# tcl/tk are cut because they drag in X11 and only matter for tkinter.
keep_pkg() {
    local p=$1
    [[ "$p" == lib* || "$p" == python3-* || "$p" == zlib1g ]] || return 1
    [[ "$p" == *-dev ]] && return 1
    # Documentation packages, but not a module whose name ends in "doc"
    # (python3-annotated-doc, which FastAPI imports).
    [[ "$p" == *-doc && "$p" != python3-* ]] && return 1
    case "$p" in
        libc-dev-bin|libpython3-*|libtcl*|libtk*|libx*|libfont*|libfreetype*|libpng*|libbrotli*) return 1 ;;
        libpython3.[0-9]-*|libpython3.[0-9][0-9]-*) [[ "$p" == "libpython${PY_VER}-"* ]] || return 1 ;;
    esac
    return 0
}

declare -A seen=()
pkgs=()
frontier=()
for p in "${roots[@]}"; do seen[$p]=1; pkgs+=("$p"); frontier+=("$p"); done
while ((${#frontier[@]})); do
    next=()
    while read -r dep; do
        [[ -n "$dep" && -z "${seen[$dep]:-}" ]] || continue
        seen[$dep]=1
        keep_pkg "$dep" || continue
        pkgs+=("$dep")
        next+=("$dep")
    done < <(apt-cache "${apt_opts[@]}" depends --no-recommends --no-suggests \
                 --no-conflicts --no-breaks --no-replaces --no-enhances "${frontier[@]}" |
             sed -n 's/^ *|\{0,1\}\(Pre\)\{0,1\}Depends: \([^<][^ ]*\)$/\2/p' | sed 's/:any$//')
    frontier=(${next[@]+"${next[@]}"})
done
log "downloading ${#pkgs[@]} packages: ${pkgs[*]}"

# One bulk download is much faster; only on failure retry one by one so the
# error names the package that is actually unavailable.
if ! (cd "$aptdir/debs" && apt-get "${apt_opts[@]}" -q download "${pkgs[@]}" >&2); then
    for p in "${pkgs[@]}"; do
        compgen -G "$aptdir/debs/${p}_*.deb" >/dev/null && continue
        (cd "$aptdir/debs" && apt-get "${apt_opts[@]}" -q download "$p" >&2) ||
            die "failed to download package '$p' from $mirror sid"
    done
fi

log "extracting into $prefix"
for deb in "$aptdir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$prefix" || die "failed to extract $(basename -- "$deb")"
done

# Locate the extracted dynamic loader; glibc's usrmerge move puts the real
# file under usr/lib, older layouts under lib, both keep a lib64 alias.
loader=""
for cand in usr/lib64/ld-linux-x86-64.so.2 lib64/ld-linux-x86-64.so.2 \
    "usr/lib/$MULTIARCH/ld-linux-x86-64.so.2" "lib/$MULTIARCH/ld-linux-x86-64.so.2"; do
    if [[ -e "$prefix/$cand" ]]; then loader=$prefix/$cand; break; fi
done
[[ -n "$loader" ]] || die "no ld-linux-x86-64.so.2 found in the extracted libc6"
loader=$(readlink -f -- "$loader")

# DT_RPATH (--force-rpath) rather than DT_RUNPATH: RUNPATH only applies to
# the executable's own DT_NEEDED entries, whereas the interpreter's stdlib
# extension modules (_ssl, _sqlite3, _ctypes, ...) are dlopen'ed and need
# libssl/libsqlite/libffi from this sysroot, not the host's older copies
# (which fail on missing symbol versions).  An executable's RPATH is
# consulted for every object loaded without a RUNPATH of its own.
rpath="$prefix/usr/lib/$MULTIARCH:$prefix/lib/$MULTIARCH"
for exe in "$release_py" "$debug_py"; do
    [[ -f "$exe" ]] || die "$(basename -- "$exe") missing after extraction"
    # python3.14 is a symlink in some layouts; patch the real file once.
    real=$(readlink -f -- "$exe")
    patchelf --set-interpreter "$loader" --force-rpath --set-rpath "$rpath" "$real" ||
        die "patchelf failed on $real"
done

# ensurepip (and so `python -m venv`) looks for the bundled pip/setuptools
# wheels at the build-time absolute WHEEL_PKG_DIR, which on this host is
# empty; point it at the wheels python3.14-venv put into the sysroot.
if [[ -d "$prefix/usr/share/python-wheels" ]]; then
    sed -i "s|'WHEEL_PKG_DIR': '/usr/share/python-wheels/'|'WHEEL_PKG_DIR': '$prefix/usr/share/python-wheels/'|" \
        "$prefix/usr/lib/python${PY_VER}"/_sysconfigdata_*.py
fi

# Debian's site.py already appends <sys.prefix>/lib/python3/dist-packages,
# which is where the extracted python3-* packages live; the check below
# proves it for both ABIs rather than adding another path hook.
log "verifying the private interpreters"
verify='
import os, sys, sysconfig
exp_prefix = sys.argv[1]
assert sys.prefix == exp_prefix, (sys.prefix, exp_prefix)
inc = sysconfig.get_paths()["include"]
assert inc.startswith(exp_prefix + "/"), inc
assert os.path.isfile(os.path.join(inc, "Python.h")), inc
import ssl, sqlite3, ctypes, lzma, bz2, zlib, decimal, json, hashlib, uuid, readline, _interpreters
import pytest, hypothesis
for m in (ssl, sqlite3, ctypes, pytest, hypothesis):
    assert m.__file__.startswith(exp_prefix + "/"), m.__file__
print(sys.version.split()[0], sysconfig.get_config_var("EXT_SUFFIX"), inc, file=sys.stderr)
'
"$release_py" -c "$verify"'
import pip, scikit_build_core.build, mypy.api, mypy.stubtest, auditwheel, build
import starlette, fastapi, pydantic, uvicorn, httpx
import celery, redis, stamina, tenacity, opentelemetry.sdk.trace, opentelemetry.instrumentation.fastapi
for m in (pip, scikit_build_core, mypy, auditwheel, build, starlette, fastapi, pydantic, uvicorn, httpx,
          celery, redis, stamina, tenacity, opentelemetry.sdk.trace):
    assert m.__file__.startswith(exp_prefix + "/"), m.__file__
out, err, status = mypy.api.run(["--version"])
assert status == 0 and out.startswith("mypy "), (out, err)' "$prefix/usr" >&2 || die "release interpreter failed verification"
"$debug_py" -c "$verify"'
assert hasattr(sys, "gettotalrefcount")' "$prefix/usr" >&2 ||
    die "debug interpreter failed verification"
[[ -f "$prefix/usr/include/$MULTIARCH/python${PY_VER}/pyconfig.h" &&
   -f "$prefix/usr/include/$MULTIARCH/python${PY_VER}d/pyconfig.h" ]] ||
    die "multiarch pyconfig.h missing under $prefix/usr/include/$MULTIARCH"

# The index and .debs are only needed to build; the stamp means never again
# for this package list.
rm -rf -- "$aptdir"
printf '%s\nbuilt %s\n' "$recipe" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$stamp"
log "private CPython $PY_VER ready in $prefix"
emit_private
