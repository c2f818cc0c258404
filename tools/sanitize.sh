#!/usr/bin/env bash
# Builds the asan and tsan presets and runs the whole test suite under each: AddressSanitizer with
# UBSan, then ThreadSanitizer. Not part of ./test (it takes far longer than CI's budget on two
# cores); run it before anything that touches threads is called done.
#
#   tools/sanitize.sh            both suites
#   tools/sanitize.sh tsan       one of them (asan or tsan)
#   JOBS=3 tools/sanitize.sh     build and test jobs (default: the number of processors)
#
# Exits non-zero when a build fails, a test fails again when run alone after the parallel run, or
# any sanitizer report is in the logs. A test that failed beside the others and passed alone does
# not fail the run (an instrumented test runs 5 to 15 times slower, and beside the others it can
# miss a bound on time that it keeps alone), but it is no clean pass either: the closing verdict
# names every such test, and says "clean" only when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
quenfold_install_missing

jobs=${JOBS:-$(nproc)}
suites=("$@")
[ ${#suites[@]} -eq 0 ] && suites=(asan tsan)

# Every run keeps its temporary files in a folder of its own, removed at the end whatever the
# outcome: the tests and the programs they start write under $TMPDIR.
quenfold_run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/quenfold-sanitize.XXXXXX")
export TMPDIR="$quenfold_run_tmp"
trap 'rm -rf "$quenfold_run_tmp"' EXIT
# Tests keep their platform state in a folder of their own, inside the run's.
export QUENFOLD_STATE_DIR="${QUENFOLD_STATE_DIR:-$(mktemp -d "$TMPDIR/state.XXXXXX")}"
# ThreadSanitizer: report every race of a test rather than stop at the first, and name both stacks
# of a lock-order inversion. The suppressions file says why each entry is there. (AddressSanitizer's
# options are set per test by CMake: leaks are not reported, see CMakeLists.txt.)
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$PWD/tools/tsan-suppressions.txt${TSAN_OPTIONS:+ $TSAN_OPTIONS}"

failed=()
passed_alone=()  # "<suite>: <test>" for each test that failed beside the others and passed alone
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
  failed_log="build/$suite/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log"  # what an earlier run left must not be taken for this run's failures
  if ! ctest --preset "$suite" -j "$jobs" --timeout 600; then
    # An instrumented test runs 5 to 15 times slower, and beside the others a test can miss a
    # bound on time that it keeps alone. The failed ones run once more, one at a time; what failed
    # in the parallel run is listed either way, and a sanitizer report anywhere fails the suite.
    cp "$log" "$log.parallel"
    if [ ! -s "$failed_log" ]; then
      # ctest failed without naming a failed test (no tests found, say): nothing to run again.
      failed+=("$suite (ctest)")
    else
      mapfile -t beside < <(cut -d: -f2- "$failed_log")
      echo "== $suite: failed beside the others:"
      printf '  %s\n' "${beside[@]}"
      echo "== $suite: the failed tests once more, one at a time"
      if ctest --preset "$suite" --rerun-failed -j 1 --timeout 600; then
        for test in "${beside[@]}"; do passed_alone+=("$suite: $test"); done
      else
        mapfile -t alone < <(cut -d: -f2- "$failed_log")
        [ ${#alone[@]} -eq 0 ] && failed+=("$suite (the run alone)")
        for test in "${alone[@]}"; do failed+=("$suite: $test"); done
        for test in "${beside[@]}"; do
          printf '%s\n' "${alone[@]}" | grep -qxF -- "$test" || passed_alone+=("$suite: $test")
        done
      fi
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

if [ ${#passed_alone[@]} -ne 0 ]; then
  echo "Failed beside the others and passed alone (${#passed_alone[@]}; not counted as failures):"
  printf '  %s\n' "${passed_alone[@]}"
fi
if [ ${#failed[@]} -ne 0 ]; then
  echo "Sanitizer runs failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
if [ ${#passed_alone[@]} -ne 0 ]; then
  echo "Sanitizer runs passed, not clean: ${#passed_alone[@]} tests passed only when run alone (listed above): ${suites[*]}"
  exit 0
fi
echo "Sanitizer runs clean: ${suites[*]}"
