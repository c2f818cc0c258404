#!/usr/bin/env bash
# Builds the asan and tsan presets and runs the whole test suite under each: AddressSanitizer with
# UBSan, then ThreadSanitizer. Not part of ./test (it takes far longer than CI's budget on two
# cores); run it before anything that touches threads is called done.
#
#   tools/sanitize.sh            both suites
#   tools/sanitize.sh tsan       one of them (asan or tsan)
#   JOBS=3 tools/sanitize.sh     build and test jobs (default: the number of processors)
#
# Exits non-zero when a build fails, a test fails again when run alone after the parallel run
# (the tests that failed beside the others are listed), or any sanitizer report is in the logs.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
quenfold_install_missing

jobs=${JOBS:-$(nproc)}
suites=("$@")
[ ${#suites[@]} -eq 0 ] && suites=(asan tsan)

# Tests keep their platform state in a folder of their own.
export QUENFOLD_STATE_DIR="${QUENFOLD_STATE_DIR:-$(mktemp -d)}"
# ThreadSanitizer: report every race of a test rather than stop at the first, and name both stacks
# of a lock-order inversion. The suppressions file says why each entry is there. (AddressSanitizer's
# options are set per test by CMake: leaks are not reported, see CMakeLists.txt.)
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$PWD/tools/tsan-suppressions.txt${TSAN_OPTIONS:+ $TSAN_OPTIONS}"

failed=()
for suite in "${suites[@]}"; do
  case "$suite" in
    asan | tsan) ;;
    *) echo "unknown suite: $suite (asan or tsan)" >&2; exit 2 ;;
  esac
  echo "== $suite: build"
  cmake --preset "$suite" >/dev/null
  if ! cmake --build --preset "$suite" -j "$jobs"; then
    failed+=("$suite (build)")
    continue
  fi
  echo "== $suite: tests"
  log="build/$suite/Testing/Temporary/LastTest.log"
  if ! ctest --preset "$suite" -j "$jobs" --timeout 600; then
    # An instrumented test runs 5 to 15 times slower, and beside the others a test can miss a
    # bound on time that it keeps alone. The failed ones run once more, one at a time; what failed
    # in the parallel run is listed either way, and a sanitizer report anywhere fails the suite.
    cp "$log" "$log.parallel"
    echo "== $suite: failed beside the others:"
    cut -d: -f2- "build/$suite/Testing/Temporary/LastTestsFailed.log" | sed 's/^/  /'
    echo "== $suite: the failed tests once more, one at a time"
    if ! ctest --preset "$suite" --rerun-failed -j 1 --timeout 600; then
      failed+=("$suite")
    fi
  fi
  # Reports that did not fail their test (a child process's, say) still fail the suite.
  logs=("$log")
  [ -f "$log.parallel" ] && logs+=("$log.parallel")
  reports="WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error: |SUMMARY: (Thread|Address|UndefinedBehavior)Sanitizer"
  if grep -qE "$reports" "${logs[@]}"; then
    echo "== $suite: sanitizer reports:" >&2
    grep -nE "$reports" "${logs[@]}" | head -20 >&2
    failed+=("$suite (reports)")
  fi
  rm -f "$log.parallel"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "Sanitizer runs failed: ${failed[*]}" >&2
  exit 1
fi
echo "Sanitizer runs clean: ${suites[*]}"
