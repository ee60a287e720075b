#!/usr/bin/env bash
# Installs what the project needs from Debian's packages, then configures and builds the
# normal configuration (build/) and the sanitizer configuration (build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends \
  cmake make g++ binutils libgtest-dev \
  python3 python3-pytest python3-dbg \
  clang-16 libclang-rt-16-dev \
  qt6-base-dev python3-pyqt6 python3-pyqt6.sip pyqt6-dev sip-tools python3-sipbuild

jobs=$(nproc)
cmake -S . -B build
cmake --build build -j"$jobs"
cmake -S . -B build-asan -DZORV_SANITIZE=ON
cmake --build build-asan -j"$jobs"
