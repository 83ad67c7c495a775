#!/usr/bin/env bash
# Builds Qorvane and runs every test. The exit status is the tests' result.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

export QOR_LOOPBACK_ONLY=1
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
export QT_QPA_PLATFORM=offscreen
build_dir=${QOR_BUILD_DIR:-build}
jobs=$(nproc)

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QOR_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
