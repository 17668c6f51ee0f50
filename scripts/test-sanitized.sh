#!/usr/bin/env bash
# Runs the C++ tests of a build made with TARNWICK_SANITIZE=ON. Fails when a
# test fails, and when AddressSanitizer, LeakSanitizer or
# UndefinedBehaviorSanitizer reported anything, in a test or in a process a
# test forked (whose report alone would not fail the test).
# Usage: scripts/test-sanitized.sh BUILD_DIR [JOBS [CTEST_ARGS...]]
set -uo pipefail
build=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))

# ASan writes each process's report to a file of its own, wherever that
# process's standard error went. Tests run parts of themselves as the user
# nobody, who must be able to write there too: not in the build, which may
# sit in a folder only its owner may enter (root's home), but in a temporary
# folder moved into the build at the end.
kept="$build/sanitizer-reports"
rm -rf "$kept"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-sanitizer-reports.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
chmod 1777 "$scratch"
export ASAN_OPTIONS="log_path=$scratch/asan:detect_stack_use_after_return=1:check_initialization_order=1"
# gcc's UBSan runtime cannot be given a log file next to ASan's (its setting
# lands in ASan's runtime), so its reports go to standard error; ctest keeps
# every test's output, passed or not, in LastTest.log.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

(cd "$build" && ctest --output-on-failure -j "$jobs" "$@")
status=$?

reports=$scratch
mv "$scratch" "$kept" && reports=$kept
shopt -s nullglob
found=("$kept"/*)
if [ ${#found[@]} -gt 0 ]; then
  echo "AddressSanitizer reports (${#found[@]} processes):" >&2
  for f in "${found[@]}"; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
log="$build/Testing/Temporary/LastTest.log"
if grep -qE ': runtime error: ' "$log" 2>/dev/null; then
  echo "UndefinedBehaviorSanitizer reports:" >&2
  # Each report with the test it came from.
  awk '/^[0-9]+\/[0-9]+ Test: /{test=$0} /: runtime error: /{print test; n=12} n>0{print; n--}' "$log" >&2
  status=1
fi
exit $status
