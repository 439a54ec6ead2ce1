#!/usr/bin/env bash
# The test command: installs what is missing, builds the host and the 32-bit
# ARM trees, runs both test suites (ARM under qemu-arm), exits non-zero on any
# failure. Idempotent; quiet when everything is in place.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

scripts/install_deps.sh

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
echo "== all test suites passed"
