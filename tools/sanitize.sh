#!/usr/bin/env bash
# Builds the asan and tsan presets and runs the whole test suite under each: AddressSanitizer with
# UBSan, then ThreadSanitizer. Not part of ./test (it takes far longer than CI's budget on two
# cores); run it before anything that touches threads is called done.
#
#   tools/sanitize.sh            both suites
#   tools/sanitize.sh tsan       one of them (asan or tsan)
#   JOBS=3 tools/sanitize.sh     build and test jobs (default: the number of processors)
#
# Exits non-zero when a build fails or any test fails; a sanitizer report fails its test.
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
  if ! ctest --preset "$suite" -j "$jobs" --timeout 600; then
    failed+=("$suite")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "Sanitizer runs failed: ${failed[*]}" >&2
  exit 1
fi
echo "Sanitizer runs clean: ${suites[*]}"
