#!/usr/bin/env bash
# Installs the MaterialX and USD readers (compiled to WebAssembly, run by Node.js) that the
# document check loads every generated .mtlx and .usda with. Usage:
#   scripts/install-node-readers.sh <folder>
# Installs into <folder>/node_modules only when a package is missing. Exit status 0 when
# the readers are present afterwards, 3 when npm cannot reach its registry, 1 otherwise.
set -uo pipefail

dest=${1:?usage: install-node-readers.sh <folder>}
packages=(@needle-tools/materialx tinyusdz)

present() {
    [ -f "$dest/node_modules/@needle-tools/materialx/bin/JsMaterialXCore.js" ] &&
        [ -f "$dest/node_modules/@needle-tools/materialx/bin/JsMaterialXCore.wasm" ] &&
        [ -f "$dest/node_modules/tinyusdz/tinyusdz.js" ] &&
        [ -f "$dest/node_modules/tinyusdz/tinyusdz.wasm" ]
}

present && exit 0
command -v npm >/dev/null 2>&1 || { echo "npm is not installed" >&2; exit 1; }
mkdir -p "$dest"
# One install at a time per folder: parallel test runs share it.
exec 9>"$dest/.install.lock"
flock 9
present && exit 0

echo "Installing ${packages[*]} into $dest"
if npm install --prefix "$dest" --no-audit --no-fund --no-save --loglevel=error "${packages[@]}" >&2; then
    present && exit 0
    echo "npm finished but the readers are incomplete in $dest" >&2
    exit 1
fi
if ! timeout 30 npm ping --loglevel=error >/dev/null 2>&1; then
    echo "npm cannot reach its registry" >&2
    exit 3
fi
exit 1
