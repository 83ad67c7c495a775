#!/usr/bin/env bash
# Builds Qorvane and starts it.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
build_dir=${QOR_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QOR_CMAKE_ARGS:-}
if [ ! -f app/main.cpp ]; then
    echo "Qorvane has no program to start yet: the application entry point is not built." >&2
    exit 2
fi
cmake --build "$build_dir" -j "$(nproc)" --target qorvane
exec "$build_dir/qorvane" "$@"
