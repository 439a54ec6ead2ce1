#!/usr/bin/env bash
# Installs, from Debian's archive, every package the build, the tests, the
# tools and the demo need; quiet and quick when everything is in place.
# Usage: scripts/install_deps.sh [extra-package ...]
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  android-liblog-dev
  libcli11-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libcairo2-dev libfftw3-dev nlohmann-json3-dev
  # the sub-pixel crop's resampler
  libzimg-dev
  # the GStreamer element (plugin, gst-launch-1.0 and gst-inspect-1.0, the
  # demuxers and FFmpeg's decoders its tests run files through) and the
  # Python module (pybind11, numpy, pytest)
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  pybind11-dev python3-dev python3-numpy python3-pytest
  # API reference (docs target) and the guide's diagram
  doxygen graphviz
  # benchmark tables and the peer comparison's bookkeeping
  python3
  clang-14 libclang-rt-14-dev lld-14
  # the style check of every C and C++ source (scripts/check_format.sh)
  clang-format-14
  # llvm-mca: cycle estimates of the NEON kernels on a Cortex-A57 model
  llvm-14
  # 32-bit ARM cross-build and emulated test run
  g++-arm-linux-gnueabihf qemu-user
  android-liblog-dev:armhf libgtest-dev:armhf
  "$@"
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
fi
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
