#!/usr/bin/env bash
# The main job: installs what is missing, builds the tool (release with debug
# info, in build/host like the test script) and runs `ostrel-stab demo`,
# leaving videos, CSV, plots and report.md in out/demo/. Idempotent; extra
# arguments go to the demo (for example --size 640x360 --frames 120).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
DIR=$ROOT/build/host

scripts/install_deps.sh

mkdir -p build
cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$DIR.configure.log" 2>&1 ||
  { cat "$DIR.configure.log"; exit 1; }
cmake --build "$DIR" -j"$JOBS" --target ostrel-stab >"$DIR.demo-build.log" 2>&1 ||
  { grep -E -B2 -A6 'error|Error' "$DIR.demo-build.log" | head -80; echo "build failed (see $DIR.demo-build.log)"; exit 1; }

"$DIR/tools/ostrel-stab/ostrel-stab" demo --out "$ROOT/out/demo" "$@"
echo "== results in out/demo/ (report.md, videos, plots)"
