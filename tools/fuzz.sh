#!/usr/bin/env bash
# The fuzz stage: every libFuzzer target runs for a bounded time from its seeds, at the lowest
# priority; then each input that timed out is run again alone, at normal priority, so that a
# fuzzer starved of the processor by other work is not judged a hang.
#
#   tools/fuzz.sh              build the fuzzers, run them, then judge (the whole stage in a row)
#   tools/fuzz.sh beside       build the fuzzers and run them (./test runs this beside its tests)
#   tools/fuzz.sh after        judge the run (./test runs this once its tests have ended)
#   tools/fuzz.sh check [DIR]  run and judge the fuzzers already built in DIR (default
#                              build/fuzz/fuzz), without building: e.g. beside busy loops, or on a
#                              stand-in fuzzer in a scratch folder
#
# A fuzzer is any executable file in the fuzzers' folder. It runs as libFuzzer runs: options, then
# its corpus folder, a copy of its seeds (fuzz/corpus/<name without quenfold_fuzz_>/, or
# fuzz/corpus/<name>/); a saved input runs as `<fuzzer> -timeout=N <input>`.
#
# Variables (defaults in brackets):
#   FUZZERS             the fuzzers' folder [build/fuzz/fuzz]
#   FUZZ_SEEDS          the folder of seed folders [fuzz/corpus]
#   FUZZ_WORK           where corpora, logs and saved inputs go [build/fuzz; <DIR>/work for check DIR]
#   FUZZ_SECONDS        time each fuzzer runs [20]
#   FUZZ_TIMEOUT        libFuzzer's -timeout (wall time of one input) beside other work [30]
#   FUZZ_ALONE_TIMEOUT  bound on one input run again alone [30]
#   FUZZ_GUARD          bound on one fuzzer's whole run [300]
#   FUZZ_JOBS           fuzzers side by side [the number of processors]
#
# The verdict: a crash, a leak, an out-of-memory or any sanitizer report fails the stage, as does
# an input that times out alone too (its input is kept in <work>/artifacts/<fuzzer>/ and named).
# An input that timed out beside other work but completes alone does not: it is named on a line
# "slow beside the tests" with its time alone, and the fuzzer then runs its time again alone, so
# that the seeds after that input are fuzzed too. A fuzzer stopped by the guard with no input saved
# is run again alone the same way. Exits 1 when the stage fails, 2 on a wrong call.
set -euo pipefail
cd "$(dirname "$0")/.."

quenfold_fuzz_usage() {
  sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"
}

command=${1:-all}
case "$command" in
  all | beside | after) [ $# -le 1 ] || { quenfold_fuzz_usage >&2; exit 2; } ;;
  check)
    [ $# -le 2 ] || { quenfold_fuzz_usage >&2; exit 2; }
    if [ $# -eq 2 ]; then
      FUZZERS=$2
      FUZZ_WORK=${FUZZ_WORK:-$2/work}
    fi
    ;;
  -h | --help | help) quenfold_fuzz_usage; exit 0 ;;
  *) quenfold_fuzz_usage >&2; exit 2 ;;
esac

fuzzers_dir=${FUZZERS:-build/fuzz/fuzz}
seeds_dir=${FUZZ_SEEDS:-fuzz/corpus}
work=${FUZZ_WORK:-build/fuzz}
seconds=${FUZZ_SECONDS:-20}
unit_timeout=${FUZZ_TIMEOUT:-30}
alone_timeout=${FUZZ_ALONE_TIMEOUT:-30}
guard=${FUZZ_GUARD:-300}
jobs=${FUZZ_JOBS:-$(nproc)}
# What the last run left: "skipped" (clang cannot fuzz here) or "fuzzed".
stage_file="$work/fuzz-stage"

# Builds the fuzzers with clang in a configuration of its own (build/fuzz) that makes only the
# fuzzers and the libraries they link. Returns 3, having said why, when fuzzing is not possible.
quenfold_fuzz_build() {
  source tools/setup.sh
  if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    echo "Fuzzing skipped: clang is not installed"
    return 3
  fi
  quenfold_install_fuzz_runtime
  local probe
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
  if ! clang++ -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
    rm -rf "$probe"
    echo "Fuzzing skipped: clang cannot link libFuzzer (install $(quenfold_fuzz_runtime_package))"
    return 3
  fi
  rm -rf "$probe"

  # -O1 with line tables: what libFuzzer's own guide builds with, and a third quicker to build than
  # -O2 with full debug information.
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    -DQUENFOLD_FUZZ=ON -DQUENFOLD_TESTS=OFF -DQUENFOLD_BENCH=OFF -DQUENFOLD_RUNTIME_ALLOCATOR=ON >/dev/null ||
    return 1
  cmake --build build/fuzz -j "$(nproc)" --target quenfold_fuzz
}

# The fuzzers, one path a line.
quenfold_fuzz_list() {
  local fuzzer
  for fuzzer in "$fuzzers_dir"/*; do
    [ -f "$fuzzer" ] && [ -x "$fuzzer" ] && echo "$fuzzer"
  done
  return 0
}

# Milliseconds since the epoch.
quenfold_now_ms() { echo $(($(date +%s%N) / 1000000)); }

# quenfold_fuzz_one FUZZER OUT UNIT_TIMEOUT [NICE]: runs FUZZER for its time on its corpus
# folder (<work>/corpus/<name>/), its inputs saved in OUT/, its output in OUT/log.txt, its exit
# status in OUT/exit and its wall time in OUT/ms. The guard bounds the run as a whole.
quenfold_fuzz_one() {
  local fuzzer=$1 out=$2 timeout_s=$3 niceness=${4:-0} name start code=0
  name=$(basename "$fuzzer")
  mkdir -p "$out"
  start=$(quenfold_now_ms)
  nice -n "$niceness" timeout -k 10 "$guard" "$fuzzer" -max_total_time="$seconds" \
    -timeout="$timeout_s" -print_final_stats=1 -artifact_prefix="$out/" "$work/corpus/$name" \
    >"$out/log.txt" 2>&1 || code=$?
  echo $(($(quenfold_now_ms) - start)) >"$out/ms"
  echo "$code" >"$out/exit"
}

# Runs every fuzzer, side by side, one per processor (each is a single thread), at the lowest
# priority: beside other work they take only the processor time it leaves.
quenfold_fuzz_run() {
  local fuzzer name running=0 listed=0
  mkdir -p "$work"
  rm -f "$stage_file"
  while IFS= read -r fuzzer; do
    listed=$((listed + 1))
    name=$(basename "$fuzzer")
    rm -rf "$work/corpus/$name" "$work/artifacts/$name"
    mkdir -p "$work/corpus/$name" "$work/artifacts/$name"
    # The seeds are copied: libFuzzer adds its finds to the corpus folder, and the repository is
    # never written.
    if [ -d "$seeds_dir/${name#quenfold_fuzz_}" ]; then
      cp -R "$seeds_dir/${name#quenfold_fuzz_}/." "$work/corpus/$name/"
    elif [ -d "$seeds_dir/$name" ]; then
      cp -R "$seeds_dir/$name/." "$work/corpus/$name/"
    fi
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    echo "Fuzzing $name for $seconds s"
    # -timeout makes a hanging input stop the run and be saved (timeout-*); it counts wall time,
    # which a starved fuzzer spends waiting, so such an input is judged again alone afterwards.
    quenfold_fuzz_one "$fuzzer" "$work/artifacts/$name" "$unit_timeout" 19 &
    running=$((running + 1))
  done < <(quenfold_fuzz_list)
  wait
  if [ "$listed" -eq 0 ]; then
    echo "No fuzzers in $fuzzers_dir" >&2
    return 1
  fi
  echo fuzzed >"$stage_file"
}

# quenfold_fuzz_outcome OUT: what a run recorded in OUT ended with: "pass", "fault" (a crash, a
# leak, an out-of-memory or a sanitizer report), "guard" (stopped by the guard), "timeout" (an
# input passed libFuzzer's -timeout) or "failed" (any other non-zero exit).
quenfold_fuzz_outcome() {
  local out=$1 code saved
  code=$(cat "$out/exit" 2>/dev/null || echo missing)
  # Sanitizers write "==PID==ERROR: <tool>: ...", libFuzzer "==PID== ERROR: libFuzzer: ...";
  # UBSan's reports say "runtime error:".
  if grep -Ea '==[0-9]+== ?ERROR: |runtime error: |Sanitizer:DEADLYSIGNAL' "$out/log.txt" 2>/dev/null |
      grep -v 'ERROR: libFuzzer: timeout after' >/dev/null; then
    echo fault
    return 0
  fi
  saved=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' \) -print -quit)
  if [ -n "$saved" ]; then
    echo fault
  elif [ "$code" = 0 ]; then
    echo pass
  elif [ "$code" = 124 ] || [ "$code" = 137 ]; then
    echo guard
  elif grep -Eqa 'ERROR: libFuzzer: timeout|ALARM: working on the last Unit' "$out/log.txt"; then
    echo timeout
  else
    echo failed
  fi
}

# Prints the stat line of a finished run.
quenfold_fuzz_stats() {
  grep -Ea '^stat::number_of_executed_units' "$1/log.txt" || echo "(no stats)"
}

# Prints the milliseconds in FILE as seconds.
quenfold_fuzz_seconds() {
  local ms
  ms=$(cat "$1")
  printf '%d.%02d s' $((ms / 1000)) $((ms % 1000 / 10))
}

# quenfold_fuzz_input_alone FUZZER INPUT OUT: runs the saved INPUT once, bounded by the alone
# time; its output goes in OUT/log.txt, its exit status in OUT/exit, its wall time in OUT/ms, and
# OUT/ keeps it if it hangs again.
quenfold_fuzz_input_alone() {
  local fuzzer=$1 input=$2 out=$3 start code=0
  mkdir -p "$out"
  start=$(quenfold_now_ms)
  timeout -k 10 $((alone_timeout + 30)) "$fuzzer" -timeout="$alone_timeout" \
    -artifact_prefix="$out/" "$input" >"$out/log.txt" 2>&1 || code=$?
  echo $(($(quenfold_now_ms) - start)) >"$out/ms"
  echo "$code" >"$out/exit"
}

# quenfold_fuzz_rerun FUZZER: runs the fuzzer's whole time again alone from its corpus (its seeds
# and what the first run added), in <work>/artifacts/<name>/alone/. Prints the verdict line and
# returns non-zero when the run fails.
quenfold_fuzz_rerun() {
  local fuzzer=$1 name out outcome saved
  name=$(basename "$fuzzer")
  out="$work/artifacts/$name/alone"
  rm -rf "$out"
  quenfold_fuzz_one "$fuzzer" "$out" "$alone_timeout"
  outcome=$(quenfold_fuzz_outcome "$out")
  case "$outcome" in
    pass)
      echo "$name: run again alone for $seconds s from its corpus: $(quenfold_fuzz_stats "$out")"
      return 0
      ;;
    timeout)
      saved=$(find "$out" -maxdepth 1 -type f -name 'timeout-*' -print -quit)
      tail -n 40 "$out/log.txt"
      echo "FAILED: $name: input ${saved:-(not saved)} timed out alone too, past $alone_timeout s (input and log in $out/)"
      ;;
    guard)
      tail -n 40 "$out/log.txt"
      echo "FAILED: $name: its run alone passed the $guard s guard too (log in $out/)"
      ;;
    *)
      tail -n 40 "$out/log.txt"
      echo "FAILED: $name, run again alone (input and log in $out/)"
      ;;
  esac
  return 1
}

# Judges a finished run. Run at normal priority once the other work has ended: the inputs that
# timed out beside it are run again alone. Prints one line per fuzzer; returns 1 on a failure.
quenfold_fuzz_judge() {
  local failed=() fuzzer name out outcome input again
  if [ ! -f "$stage_file" ]; then
    echo "Fuzzing: no run to judge in $work (run tools/fuzz.sh beside or check first)" >&2
    return 1
  fi
  [ "$(cat "$stage_file")" = skipped ] && return 0
  # Back to normal priority when the run was started at a lower one (root may raise it).
  if [ "$(nice)" -gt 0 ] && ! renice -n 0 -p $$ >/dev/null 2>&1; then
    echo "Fuzzing: could not return to normal priority (nice $(nice)); inputs are run again at it"
  fi
  while IFS= read -r fuzzer; do
    name=$(basename "$fuzzer")
    out="$work/artifacts/$name"
    outcome=$(quenfold_fuzz_outcome "$out")
    case "$outcome" in
      pass)
        echo "$name: $(quenfold_fuzz_stats "$out")"
        ;;
      timeout | guard)
        # The guard can also stop a fuzzer that was still reporting an input past -timeout.
        local inputs=() all_passed=1
        mapfile -t inputs < <(find "$out" -maxdepth 1 -type f -name 'timeout-*' | sort)
        if [ ${#inputs[@]} -eq 0 ]; then
          # Nothing to run once: the guard stopped it, or libFuzzer saved no input.
          if [ "$outcome" = guard ]; then
            echo "$name: stopped by the $guard s guard on its whole run beside the tests, with no input saved; its run is done again alone"
          else
            echo "$name: timed out beside the tests with no input saved; its run is done again alone"
          fi
        fi
        rm -rf "$out/again"
        for input in "${inputs[@]}"; do
          again="$out/again/$(basename "$input")"
          quenfold_fuzz_input_alone "$fuzzer" "$input" "$again"
          case "$(quenfold_fuzz_outcome "$again")" in
            pass)
              echo "$name: slow beside the tests: input $input took $(quenfold_fuzz_seconds "$again/ms") alone (beside the tests it ran past the $unit_timeout s bound)"
              ;;
            timeout | guard)
              all_passed=0
              tail -n 40 "$again/log.txt"
              echo "FAILED: $name: input $input timed out beside the tests and alone too, past $alone_timeout s (input in $out/, log alone in $again/)"
              ;;
            *)
              all_passed=0
              tail -n 40 "$again/log.txt"
              echo "FAILED: $name: input $input timed out beside the tests and failed alone (input in $out/, log alone in $again/)"
              ;;
          esac
        done
        if [ "$all_passed" -eq 0 ]; then
          failed+=("$name")
        elif ! quenfold_fuzz_rerun "$fuzzer"; then
          failed+=("$name")
        elif [ ${#inputs[@]} -eq 0 ]; then
          echo "$name: slow beside the tests: its whole run took $(quenfold_fuzz_seconds "$out/alone/ms") alone"
        fi
        ;;
      *)
        tail -n 40 "$out/log.txt"
        echo "FAILED: $name (input and log in $out/)"
        failed+=("$name")
        ;;
    esac
  done < <(quenfold_fuzz_list)
  if [ ${#failed[@]} -ne 0 ]; then
    echo "Fuzzing found problems in: ${failed[*]}" >&2
    return 1
  fi
}

# A build that cannot fuzz records it, so that the judging says nothing.
quenfold_fuzz_beside() {
  mkdir -p "$work"
  rm -f "$stage_file"
  local code=0
  quenfold_fuzz_build || code=$?
  if [ "$code" -eq 3 ]; then
    echo skipped >"$stage_file"
    return 0
  fi
  [ "$code" -eq 0 ] || return "$code"
  quenfold_fuzz_run
}

case "$command" in
  all)
    quenfold_fuzz_beside
    quenfold_fuzz_judge
    ;;
  beside) quenfold_fuzz_beside ;;
  after) quenfold_fuzz_judge ;;
  check)
    quenfold_fuzz_run
    quenfold_fuzz_judge
    ;;
esac
