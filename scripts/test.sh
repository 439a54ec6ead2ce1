#!/usr/bin/env bash
# The test command: installs what is missing, checks the tree's style files,
# builds the host and the 32-bit ARM trees, runs both test suites (ARM under qemu-arm), then the hardening
# stages: the host suite, tools included, again under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang), the concurrency stress tests under
# ThreadSanitizer, and each fuzzer for a bounded time (scripts/fuzz.sh).
# Exits non-zero on any failure. Idempotent; quiet when everything is in place.
#
# Knobs: JOBS (parallel jobs), CTEST_FILTER (ctest -R), FUZZ_SECONDS (per
# fuzzer, default 60; 0 skips the fuzz runs), SANITIZERS=0 (skip the
# sanitizer and fuzz stages).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

scripts/install_deps.sh

# The tree's style files (.clang-format, .editorconfig) hold for every file.
echo "== format"
scripts/check_format.sh
echo "format: every file passes"

run_tree() {  # name, extra cmake args...
  local name=$1; shift
  local dir=$ROOT/build/$name
  cmake -S "$ROOT" -B "$dir" -DOSTREL_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { mkdir -p "$dir"; cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$JOBS" >"$dir.build.log" 2>&1 ||
    { grep -E -B2 -A6 'error|Error' "$dir.build.log" | head -80; echo "build of $name failed (see $dir.build.log)"; exit 1; }
  echo "== $name: tests"
  # Full log on disk; on the console the failures and ctest's closing lines.
  if (cd "$dir" && ctest -j"$JOBS" --output-on-failure --timeout 900 "${CTEST_ARGS[@]}" >"$dir.test.log" 2>&1); then
    grep -E 'tests passed|tests failed' "$dir.test.log"
  else
    sed -n '/The following tests FAILED/,$p;/\*\*\*Failed\|\*\*\*Exception\|\*\*\*Timeout/p' "$dir.test.log" | head -100
    grep -E 'tests passed|tests failed' "$dir.test.log"
    echo "tests of $name failed (full log: $dir.test.log)"
    exit 1
  fi
}

mkdir -p build
CTEST_ARGS=()
[ -n "${CTEST_FILTER:-}" ] && CTEST_ARGS=(-R "$CTEST_FILTER")
run_tree host -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tree armhf -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armhf.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo

# ---- Hardening stages (host, clang 14 with its sanitizer runtimes) ----
SAN_TOOLCHAIN=$ROOT/cmake/toolchain-clang-sanitize.cmake
# The tools and their tests are part of the sanitizer tree: their readers take
# untrusted files, and their arithmetic on those is checked like the library's.
SAN_COMMON=(-DCMAKE_TOOLCHAIN_FILE="$SAN_TOOLCHAIN" -DCMAKE_BUILD_TYPE=Debug
            -DOSTREL_BUILD_BENCHMARKS=OFF)

# Builds every *_stress target of a ThreadSanitizer tree and runs each.
run_tsan() {
  local dir=$ROOT/build/tsan
  mkdir -p "$dir"
  cmake -S "$ROOT" -B "$dir" -DOSTREL_WERROR=ON "${SAN_COMMON[@]}" -DOSTREL_BUILD_TOOLS=OFF \
    -DOSTREL_SANITIZE=thread \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  local targets
  targets=$(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_]*_stress\)$/\1/p')
  if [ -z "$targets" ]; then
    echo "== tsan: no stress test in the tree"
    return
  fi
  echo "== tsan: $(echo $targets)"
  # shellcheck disable=SC2086
  cmake --build "$dir" -j"$JOBS" --target $targets >"$dir.build.log" 2>&1 ||
    { grep -E -B2 -A6 'error|Error' "$dir.build.log" | head -80; echo "build of tsan failed (see $dir.build.log)"; exit 1; }
  # Older ThreadSanitizer runtimes cannot map their shadow under the kernel's
  # full address-space randomisation; run without it where setarch allows.
  local norand=()
  setarch "$(uname -m)" -R true 2>/dev/null && norand=(setarch "$(uname -m)" -R)
  local t exe
  for t in $targets; do
    exe=$(find "$dir" -type f -name "$t" -perm -u+x | head -1)
    if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "${norand[@]}" "$exe" \
         >"$dir.$t.log" 2>&1; then
      grep -E '^\[  PASSED  \]' "$dir.$t.log" || echo "$t passed"
    else
      grep -E -A30 'WARNING: ThreadSanitizer|FAILED|Failure' "$dir.$t.log" | head -80
      echo "$t failed under ThreadSanitizer (full log: $dir.$t.log)"
      exit 1
    fi
  done
}

if [ "${SANITIZERS:-1}" != 0 ]; then
  # Halt on the first report of any sanitizer.
  export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # Leaks of fontconfig's own caches (the demo renders text) only.
  export LSAN_OPTIONS=suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0
  # The export and dependency checks, and the examples built from the
  # installed package with plain compiler flags, are about the shipped
  # binary, which the host and armhf trees check; a sanitized library needs
  # its runtime.
  CTEST_ARGS+=(-E '^(abi|examples)\.')
  run_tree asan-ubsan "${SAN_COMMON[@]}"
  run_tsan
  if [ "${FUZZ_SECONDS:-60}" -gt 0 ]; then
    FUZZ_BUILD=$ROOT/build/asan-ubsan scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
  fi
fi
echo "== all test suites passed"
