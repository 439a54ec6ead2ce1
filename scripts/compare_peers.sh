#!/usr/bin/env bash
# Side by side with peer stabilisers, in one run: renders the demo's synthetic
# clips with known motion (640x360, 1280x720, 1920x1080), decodes each once,
# and on the same decoded frames times and grades
#   ours       the image path: projections of the luma plane + the DIS
#   vidstab    FFmpeg's vidstabdetect (vid.stab)
#   deshake    FFmpeg's deshake
#   phasecorr  OpenCV's phase correlation of consecutive frames
# Per estimator: motion-estimation time per frame (median of interleaved
# repetitions, ratio to ours pair by pair), error against the true
# displacement (mean absolute error, share of frames within one pixel) and the
# ITF of the stabilised output where the peer makes one. Decoding is timed
# apart and excluded. Table on standard output (and out/peers/table.md), full
# figures in out/peers/results.json. How each figure is made: the header of
# tools/peers/compare.py and docs/performance.md.
#
# Then the stabilised outputs at one crop, on the first demo clip and on real
# footage (every shared clip with video: hand-held, walking selfie, a hand
# entering, a pre-stabilised aerial; and any --clip PATH): ours along the
# library's path, the causal planner and the planner with 15 and 30 frames of
# look-ahead, beside vid.stab two-pass, deshake, OpenCV videostab and feature
# tracking with a +-15-frame average, all graded by ostrel-stab evaluate
# (residual shake, jitter, stability score, ITF, cropping ratio).
#
# Usage: scripts/compare_peers.sh [--sizes 640x360,...] [--frames N] [--reps N]
#        [--clip PATH]... [--no-outputs] [--keep]   (any option of compare.py)
# Installs the peers from Debian when missing (ffmpeg with the vid.stab and
# deshake filters, libopencv-dev); the test script never needs them.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build/peers}
OUT=${OUT_DIR:-$ROOT/out/peers}
JOBS=${JOBS:-4}

# The peers come from Debian's archive like everything else: FFmpeg (with
# vid.stab's two filters and deshake) and OpenCV, installed with the rest of
# the dependencies when missing.
scripts/install_deps.sh ffmpeg libopencv-dev

# (The filter list is read whole before grep looks at it: grep -q closing the
# pipe early would fail the pipeline under pipefail.)
peer_filters() {
  local list
  list=$(ffmpeg -hide_banner -filters 2>/dev/null || true)
  grep -cE ' (vidstabdetect|vidstabtransform|deshake) ' <<<"$list" || true
}
[ "$(peer_filters)" -ge 3 ] ||
  { echo "this ffmpeg lacks vidstabdetect, vidstabtransform or deshake" >&2; exit 1; }

# Release build of the peer programs, the library and ostrel-stab (for the
# demo's clips), in a tree of its own.
cmake -S "$ROOT/tools/peers" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >"$BUILD.configure.log" 2>&1 ||
  { cat "$BUILD.configure.log"; exit 1; }
targets=(peer_ours ostrel-stab)
grep -q "OpenCV not found" "$BUILD.configure.log" || targets+=(peer_phasecorr peer_videostab)
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}" >"$BUILD.build.log" 2>&1 ||
  { grep -E -B2 -A6 'error' "$BUILD.build.log" | head -60; echo "build failed (see $BUILD.build.log)"; exit 1; }

# Real footage: every clip of the shared recordings beside the checkout that
# has video, when they are there (plus any --clip PATH given).
clips=()
SHARED=${OSTREL_SHARED_DATA:-$ROOT/../shared/data}
for c in shaky-clip/small-shaky-5.avi walking-selfie/walking-selfie.mp4 \
         hand-enters/hand-enters.mp4 steady-aerial/steady-aerial.mp4; do
  if [ -f "$SHARED/$c" ]; then
    clips+=(--clip "$SHARED/$c")
  else
    echo "no shared clip at $SHARED/$c: skipped" >&2
  fi
done

exec python3 "$ROOT/tools/peers/compare.py" --bin "$BUILD" \
  --tool "$BUILD/ostrel/tools/ostrel-stab/ostrel-stab" --out "$OUT" "${clips[@]}" "$@"
