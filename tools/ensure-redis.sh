#!/usr/bin/env bash
# Makes sure redis-server is on PATH, for the end-to-end Celery tests, and
# prints its path. When it is missing it comes from the system's own Debian
# archive (apt, as root), never from the private interpreter prefix; the
# install adds packages and upgrades none, and starts no system service: the
# tests start their own server on a free port.
#
# Usage: tools/ensure-redis.sh [--dry-run]
#   --dry-run  says what it would install (apt's simulation) and changes nothing
set -euo pipefail

log() { printf 'ensure-redis: %s\n' "$*" >&2; }
die() { printf 'ensure-redis: error: %s\n' "$*" >&2; exit 1; }

dry_run=0
case "${1:-}" in
    "") ;;
    --dry-run) dry_run=1 ;;
    *) die "usage: $0 [--dry-run]" ;;
esac

if path=$(command -v redis-server); then
    log "redis-server found: $path"
    printf '%s\n' "$path"
    exit 0
fi

command -v apt-get >/dev/null || die "redis-server is missing and there is no apt-get to install it with; install redis-server"
((dry_run)) || [[ $(id -u) == 0 ]] || die "redis-server is missing; install it as root: apt-get install redis-server"

export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have no package lists yet; updating them installs nothing.
candidate=$(apt-cache policy redis-server 2>/dev/null | sed -n 's/^ *Candidate: *//p')
if [[ -z "$candidate" || "$candidate" == "(none)" ]]; then
    ((dry_run)) && die "no package lists name redis-server; apt-get update (as root) would fetch them"
    log "apt-get update: no package lists name redis-server yet"
    apt-get update -q >&2
fi

# apt's own simulation says what the install would do. An "Inst" line with a
# [version] installed already is an upgrade, "Remv" a removal: refuse both,
# so that the tests never change what the system already has.
plan=$(apt-get install -s --no-install-recommends redis-server)
changes=$(grep -E '^(Inst [^ ]+ \[|Remv )' <<<"$plan" || true)
[[ -z "$changes" ]] || die "installing redis-server would upgrade or remove installed packages; not done:
$changes"
new=$(sed -n 's/^Inst \([^ ]*\) .*/\1/p' <<<"$plan" | tr '\n' ' ')
if ((dry_run)); then
    log "would install: $new"
    exit 0
fi

log "installing from the system's Debian archive: $new"
# Package scripts ask policy-rc.d whether to start services; 101 says no.
# Only a policy of our own is put there, and it is removed afterwards.
policy=/usr/sbin/policy-rc.d
if [[ ! -e "$policy" ]]; then
    trap 'rm -f -- "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
fi
apt-get install -y -q --no-install-recommends --no-upgrade redis-server >&2

path=$(command -v redis-server) || die "redis-server is still not on PATH after installing it"
log "redis-server installed: $path"
printf '%s\n' "$path"
