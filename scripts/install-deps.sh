#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Qorvane needs.
# A no-op when everything is present already.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config git
    qt6-base-dev qt6-base-dev-tools qt6-image-formats-plugins libgl-dev
    libsqlite3-dev libssl-dev libcurl4-openssl-dev ca-certificates
    libzip-dev zlib1g-dev liblzma-dev libjxl-dev libjxl-tools libdeflate-dev
    libpng-dev libspng-dev libsimdjson-dev libxxhash-dev
    nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
    python3 xvfb xauth xdotool unzip zip xz-utils
    libvips-tools imagemagick hyperfine time
    nodejs
)
# npm comes with some Node.js builds; Debian's own npm is only needed where it does not.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -ne 0 ]; then
    echo "Installing missing packages: ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The MaterialX and USD readers that the document check runs under Node.js, into the build
# tree, only when missing. Without the registry the check reports itself skipped.
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QOR_BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
"$root/scripts/install-node-readers.sh" "$build_dir/node_readers" ||
    echo "The MaterialX and USD readers could not be installed; the document check will say why" >&2
