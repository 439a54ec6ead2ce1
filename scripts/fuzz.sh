#!/usr/bin/env bash
# Runs every libFuzzer executable of the sanitizer tree for a given time and
# prints, per fuzzer, the inputs executed (and per second) and any finding.
#
#   scripts/fuzz.sh [SECONDS]     seconds per fuzzer (default $FUZZ_SECONDS, else 60)
#
# Knobs: JOBS (fuzzers at a time, default nproc), FUZZ_BUILD (the tree, default
# build/asan-ubsan; configured with the clang sanitizer toolchain and built
# here when it lacks a fuzzer), FUZZ_OUT (default build/fuzz: per fuzzer the
# inputs it found, its log and any failing input), OSTREL_SHARED_DATA (the
# shared recordings, default ../shared/data beside the checkout).
#
# Seeds: the committed fuzz/corpus/<name>/, what earlier runs found, and for
# the tool's readers slices of the shared recordings when they are present
# (written under FUZZ_OUT, never into the checkout). Exits 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-${FUZZ_SECONDS:-60}}
JOBS=${JOBS:-$(nproc)}
BUILD=${FUZZ_BUILD:-$ROOT/build/asan-ubsan}
OUT=${FUZZ_OUT:-$ROOT/build/fuzz}
SHARED=${OSTREL_SHARED_DATA:-$ROOT/../shared/data}
case $SECS in ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;; esac

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0}

# The fuzzers: one per fuzz/fuzz_<name>.cpp (fuzz_support, fuzz_log and the
# replay driver are helpers).
names=()
for src in "$ROOT"/fuzz/fuzz_*.cpp; do
  n=$(basename "$src" .cpp); n=${n#fuzz_}
  [ "$n" = log ] || names+=("$n")
done

targets=()
for n in "${names[@]}"; do targets+=("fuzz_$n"); done
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  mkdir -p "$BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-clang-sanitize.cmake" \
    -DCMAKE_BUILD_TYPE=Debug -DOSTREL_BUILD_BENCHMARKS=OFF >"$BUILD.configure.log" 2>&1 ||
    { cat "$BUILD.configure.log"; exit 1; }
fi
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}" >"$BUILD.fuzz-build.log" 2>&1 ||
  { grep -E -B2 -A6 'error' "$BUILD.fuzz-build.log" | head -60; echo "fuzz build failed (see $BUILD.fuzz-build.log)"; exit 1; }

# Slices of a shared recording as seeds: 40 lines each, the first eight.
shared_seeds() {  # name, recording file
  local dir=$OUT/$1/shared-seeds
  rm -rf "$dir"
  [ -f "$2" ] || return 0
  mkdir -p "$dir"
  head -n 320 "$2" | split -l 40 - "$dir/slice_"
  echo "$dir"
}

echo "== fuzz: ${#names[@]} fuzzers, ${SECS} s each, $JOBS at a time"
[ -d "$SHARED" ] || echo "   (shared recordings absent at $SHARED: committed seeds only)"
fuzz_one() {  # name
  local n=$1 work=$OUT/$1 extra=()
  mkdir -p "$work/corpus"
  rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*
  case $n in
    gyro_log) extra=($(shared_seeds "$n" "$SHARED/phone-gyro-run/gyro_log.txt")) ;;
    frame_times) extra=($(shared_seeds "$n" "$SHARED/phone-gyro-run/frame_timestamps.txt")) ;;
  esac
  local rc=0
  "$BUILD/fuzz/fuzz_$n" -max_total_time="$SECS" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" "$ROOT/fuzz/corpus/$n" "${extra[@]}" >"$work/log" 2>&1 || rc=$?
  echo $rc >"$work/rc"
}
for n in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  fuzz_one "$n" &
done
wait

failed=0
for n in "${names[@]}"; do
  work=$OUT/$n
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
  if [ "$(cat "$work/rc" 2>/dev/null)" = 0 ]; then
    printf 'fuzz_%-13s %10s execs %7s/s  no finding\n' "$n" "${runs:-?}" "${rate:-?}"
  else
    printf 'fuzz_%-13s %10s execs %7s/s  FINDING\n' "$n" "${runs:-?}" "${rate:-?}"
    grep -E -A3 'invariant broken|ERROR:|runtime error|SUMMARY' "$work/log" | head -40 || true
    grep -E 'Test unit written to' "$work/log" || true
    echo "   replay: $BUILD/fuzz/fuzz_$n <input>   (full log: $work/log)"
    failed=1
  fi
done
exit $failed
