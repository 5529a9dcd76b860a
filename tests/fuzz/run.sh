#!/usr/bin/env bash
# Builds the libFuzzer targets, makes their seed corpus with the fixture
# builders, replays it and fuzzes every target for a while.
#
#     tests/fuzz/run.sh [TARGET...]          (default: every target)
#
# Settings (environment):
#   FUZZ_SECONDS   fuzzing time per target (default 60; 0 replays only)
#   FUZZ_PARALLEL  targets fuzzed at the same time (default 2)
#   FUZZ_DIR       build and work directory (default build/fuzz)
#   FUZZ_LOGS      where each target's log goes (default $FUZZ_DIR/logs)
#   FUZZ_NICE      niceness of the fuzzers (default 0)
#   FUZZ_FLAGS     further libFuzzer flags for every target
#   JOBS           build jobs (default 2)
#
# The corpus a target grows is kept in $FUZZ_DIR/corpus/TARGET and replayed
# by the next run; findings (crash-*, timeout-*, oom-*, leak-*) go to
# $FUZZ_DIR/findings/. Exit status 1 when any replay or fuzzing run found
# something.
set -euo pipefail
cd "$(dirname "$0")/../.."
PY=${PYTHON:-python3}
ALL_TARGETS=(fuzz_open fuzz_container fuzz_metadata fuzz_records fuzz_save)
if [ $# -gt 0 ]; then TARGETS=("$@"); else TARGETS=("${ALL_TARGETS[@]}"); fi
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
FUZZ_PARALLEL=${FUZZ_PARALLEL:-2}
FUZZ_DIR=${FUZZ_DIR:-build/fuzz}
FUZZ_LOGS=${FUZZ_LOGS:-$FUZZ_DIR/logs}
FUZZ_NICE=${FUZZ_NICE:-0}
read -r -a EXTRA_FLAGS <<<"${FUZZ_FLAGS:-}"
JOBS=${JOBS:-2}

# The fuzz preset of CMakePresets.json, in FUZZ_DIR.
cmake --preset fuzz -B "$FUZZ_DIR" >/dev/null
cmake --build "$FUZZ_DIR" -j"$JOBS" --target "${TARGETS[@]}" >/dev/null
$PY tests/fuzz/make_corpus.py "$FUZZ_DIR/seeds" >/dev/null
mkdir -p "$FUZZ_LOGS" "$FUZZ_DIR/findings"

# Every input of one run stays small and short: a slow input or a large
# allocation is a finding, not a wait.
# A single allocation above the memory limit is a finding too.
COMMON=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0

# Replay: every seed and everything earlier runs kept, once each.
for t in "${TARGETS[@]}"; do
  mkdir -p "$FUZZ_DIR/corpus/$t"
  log="$FUZZ_LOGS/$t.replay.log"
  if "$FUZZ_DIR/tests/fuzz/$t" "${COMMON[@]}" "${EXTRA_FLAGS[@]}" -runs=0 \
       -artifact_prefix="$FUZZ_DIR/findings/$t-" "$FUZZ_DIR/corpus/$t" "$FUZZ_DIR/seeds/$t" >"$log" 2>&1; then
    echo "$t: replayed $(ls "$FUZZ_DIR/seeds/$t" | wc -l) seeds and $(ls "$FUZZ_DIR/corpus/$t" | wc -l) kept inputs"
  else
    echo "$t: FAILED on replay (log: $log)"; tail -n 40 "$log"; status=1
  fi
done

# Fuzzing, FUZZ_PARALLEL targets at a time; new inputs join the kept corpus.
fuzz_one() {
  local t=$1 rc=0
  nice -n "$FUZZ_NICE" "$FUZZ_DIR/tests/fuzz/$t" "${COMMON[@]}" "${EXTRA_FLAGS[@]}" \
    -max_total_time="$FUZZ_SECONDS" -artifact_prefix="$FUZZ_DIR/findings/$t-" \
    "$FUZZ_DIR/corpus/$t" "$FUZZ_DIR/seeds/$t" >"$FUZZ_LOGS/$t.log" 2>&1 || rc=$?
  echo $rc >"$FUZZ_DIR/$t.status"
}
if [ "$FUZZ_SECONDS" -gt 0 ]; then
  for t in "${TARGETS[@]}"; do
    rm -f "$FUZZ_DIR/$t.status"
    while [ "$(jobs -rp | wc -l)" -ge "$FUZZ_PARALLEL" ]; do wait -n || true; done
    fuzz_one "$t" &
  done
  wait
  for t in "${TARGETS[@]}"; do
    log="$FUZZ_LOGS/$t.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -n 1 || true)
    if [ "$(cat "$FUZZ_DIR/$t.status" 2>/dev/null)" = 0 ]; then
      echo "$t: fuzzed ${FUZZ_SECONDS} s, ${runs:-?} executions, no finding"
    else
      echo "$t: FINDING after ${runs:-?} executions (log: $log)"
      grep -A 30 -m 1 -E "^==[0-9]+==|runtime error|ERROR: libFuzzer" "$log" || tail -n 40 "$log"
      status=1
    fi
  done
fi
exit $status
