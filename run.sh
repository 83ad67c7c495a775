#!/usr/bin/env bash
# Builds Qorvane and starts it.
set -euo pipefail
cd "$(dirname "$0")"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "Qorvane needs a display, and none is set (DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM)." >&2
    echo "Without a desktop, run it on a virtual one: xvfb-run -a ./run.sh" >&2
    exit 2
fi

./scripts/install-deps.sh

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
build_dir=${QOR_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QOR_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$(nproc)" --target qorvane
exec "$build_dir/qorvane" "$@"
