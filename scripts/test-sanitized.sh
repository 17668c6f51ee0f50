#!/usr/bin/env bash
# Runs the C++ tests of a build made with TARNWICK_SANITIZE=ON and fails when
# a test fails or when AddressSanitizer or UndefinedBehaviorSanitizer reported
# anything, in a test or in a process a test forked (whose report alone would
# not fail the test).
# Usage: scripts/test-sanitized.sh BUILD_DIR [JOBS [CTEST_ARGS...]]
set -uo pipefail
build=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Tests run parts of themselves as another user (nobody): they must be able
# to write their report too.
chmod 1777 "$reports"

export ASAN_OPTIONS="log_path=$reports/asan:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"

(cd "$build" && ctest --output-on-failure -j "$jobs" "$@")
status=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  echo "Sanitizer reports (${#found[@]} processes):" >&2
  for f in "${found[@]}"; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit $status
