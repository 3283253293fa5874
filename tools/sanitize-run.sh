#!/usr/bin/env bash
# Runs the interpreter over modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer: tools/sanitize-run.sh PYTHON PKG_DIR ARGS...
# PKG_DIR holds the sanitized palvin package and becomes the import root.
set -euo pipefail
py=$1 pkg=$2
shift 2

# The interpreter itself is not instrumented, so the ASan runtime has to be
# loaded before anything else, or it refuses to start.
LD_PRELOAD="$(readlink -f "$(g++ -print-file-name=libasan.so)")"
export LD_PRELOAD
# detect_leaks=0: the interpreter keeps many objects alive until exit on
# purpose, and LeakSanitizer would report every one; references are counted
# by `make leakcheck` instead. Every finding stops the run; its report goes
# to a file, because the test runner captures the standard error of a test
# that the abort then never prints.
reports="$pkg/../reports"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
# The object allocator carves objects out of its own arenas, where ASan cannot
# see an overrun; with plain malloc every object is checked.
export PYTHONMALLOC=malloc
export PYTHONPATH="$pkg"
export PALVIN_IMPORT_ROOT="$pkg"
cd "$pkg"
status=0
"$py" "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/* >&2
    echo "sanitizers: findings above" >&2
    exit 1
fi
echo "sanitizers: 0 findings (AddressSanitizer, UndefinedBehaviorSanitizer)"
exit "$status"
