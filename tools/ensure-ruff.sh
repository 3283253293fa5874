#!/usr/bin/env bash
# Provide the ruff that `make lint` and `make format` expect, and print the
# command that runs it.
#
# Usage: tools/ensure-ruff.sh
#   The last line on stdout is the absolute path of a runnable ruff; the
#   rest goes to stderr, so callers can do: RUFF=$(tools/ensure-ruff.sh | tail -n1)
#
# Environment:
#   PALVIN_CACHE   cache root (default: $HOME/.cache/palvin)
#
# ruff comes from Debian unstable's package, which needs a newer C library
# than Debian 12's. As tools/bootstrap-python.sh does for the interpreter,
# the package and the C library it links against (libc6, libgcc-s1) are
# unpacked from sid into a folder of their own under the cache, and patchelf
# points the binary at that folder's loader and libraries; the host's
# packages are neither read nor changed. The folder is kept, one per pinned
# version, so the network is needed once.
#
# The version is pinned: lint findings and formatting change between ruff's
# releases, so another version is refused, never used. sid keeps only its
# newest version: once it has moved on, a machine without this version
# cached cannot fetch it, and the pin below is to be moved (and the tree
# checked with the new version) in a commit of its own.
set -euo pipefail

readonly RUFF_DEB_VERSION=0.16.10+ds-1
readonly RUFF_VERSION=${RUFF_DEB_VERSION%%+*}
readonly MULTIARCH=x86_64-linux-gnu
readonly DEB_ARCH=amd64
readonly KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
readonly HOST_SOURCES=/etc/apt/sources.list.d/debian.sources

log() { printf 'ensure-ruff: %s\n' "$*" >&2; }
die() { printf 'ensure-ruff: error: %s\n' "$*" >&2; exit 1; }

cache_root=$(realpath -m -- "${PALVIN_CACHE:-$HOME/.cache/palvin}")
dir=$cache_root/ruff-$RUFF_DEB_VERSION
aptdir=$cache_root/ruff-apt
stamp=$dir/.palvin-ruff-complete
ruff=$dir/usr/bin/ruff

# Fails unless $1 runs and says it is the pinned version.
ruff_ok() {
    local said
    said=$("$1" --version 2>/dev/null) && [[ "$said" == "ruff $RUFF_VERSION" ]]
}

if [[ -f "$stamp" ]] && ruff_ok "$ruff"; then
    printf '%s\n' "$ruff"
    exit 0
fi

mkdir -p -- "$cache_root"
# Serialise concurrent runs (several make targets, several checkouts sharing
# a cache) so one does not wipe the folder another is filling.
exec 9>"$cache_root/ruff.lock"
if command -v flock >/dev/null; then
    flock 9
    if [[ -f "$stamp" ]] && ruff_ok "$ruff"; then
        printf '%s\n' "$ruff"
        exit 0
    fi
fi

for tool in apt-get apt-cache dpkg-deb patchelf; do
    command -v "$tool" >/dev/null || die "$tool is required (Debian host expected; apt-get install patchelf)"
done
[[ -r "$KEYRING" ]] || die "$KEYRING missing (install debian-archive-keyring)"

# The mirror the host is configured for, found as the bootstrap finds it.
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

log "fetching ruff $RUFF_DEB_VERSION from sid into $dir"
rm -rf -- "$dir" "$aptdir"
mkdir -p -- "$dir" "$aptdir"/{state/lists/partial,cache/archives/partial,etc/apt.conf.d,etc/preferences.d,debs}
printf 'deb [signed-by=%s] %s sid main\n' "$KEYRING" "$mirror" >"$aptdir/etc/sources.list"

# The bootstrap's private apt configuration: every Dir:: knob inside
# $aptdir, nothing installed, the host's own configuration not loaded.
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
if [[ $EUID -eq 0 ]]; then
    apt_opts+=(-o "APT::Sandbox::User=root")
fi

apt-get "${apt_opts[@]}" -q update >&2 || die "apt-get update against $mirror sid failed"
available=$(apt-cache "${apt_opts[@]}" show ruff 2>/dev/null | sed -n 's/^Version: //p' | paste -sd ' ')
[[ " $available " == *" $RUFF_DEB_VERSION "* ]] ||
    die "sid has ruff ${available:-(none)}, not the pinned $RUFF_DEB_VERSION: move RUFF_DEB_VERSION in $0 and check the tree with that version"

(cd "$aptdir/debs" && apt-get "${apt_opts[@]}" -q download "ruff=$RUFF_DEB_VERSION" libc6 libgcc-s1 >&2) ||
    die "could not download ruff $RUFF_DEB_VERSION, libc6 and libgcc-s1 from $mirror sid"
for deb in "$aptdir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir" || die "failed to extract $(basename -- "$deb")"
done

loader=""
for cand in usr/lib64/ld-linux-x86-64.so.2 lib64/ld-linux-x86-64.so.2 \
    "usr/lib/$MULTIARCH/ld-linux-x86-64.so.2" "lib/$MULTIARCH/ld-linux-x86-64.so.2"; do
    if [[ -e "$dir/$cand" ]]; then loader=$(readlink -f -- "$dir/$cand"); break; fi
done
[[ -n "$loader" ]] || die "no ld-linux-x86-64.so.2 found in the extracted libc6"
[[ -f "$ruff" ]] || die "no usr/bin/ruff in the extracted package"
patchelf --set-interpreter "$loader" --force-rpath --set-rpath "$dir/usr/lib/$MULTIARCH:$dir/lib/$MULTIARCH" \
    "$(readlink -f -- "$ruff")" || die "patchelf failed on $ruff"

said=$("$ruff" --version 2>&1) || die "the unpacked ruff does not run: $said"
[[ "$said" == "ruff $RUFF_VERSION" ]] || die "the unpacked ruff says '$said', not 'ruff $RUFF_VERSION'"
rm -rf -- "$aptdir"
printf '%s\n' "$RUFF_DEB_VERSION" >"$stamp"
log "ruff $RUFF_VERSION ready in $dir"
printf '%s\n' "$ruff"
