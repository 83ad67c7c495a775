#!/usr/bin/env bash
# Loads every material document the writer tests generate, the goldens and the refused
# samples of tests/data/materials in real MaterialX and USD readers.
# Usage: check_documents.sh <core test executable> <readers folder> <source folder>
# Exit status 77 (skipped) only when the readers are missing and npm cannot reach its registry.
set -uo pipefail
tests_exe=$1
readers=$2
source_dir=$3

"$source_dir/scripts/install-node-readers.sh" "$readers"
status=$?
if [ $status -eq 3 ]; then
    echo "SKIPPED: the MaterialX and USD readers are not installed and npm cannot reach its registry"
    exit 77
fi
[ $status -eq 0 ] || { echo "installing the readers failed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QOR_DOCUMENT_DUMP_DIR="$work/generated" QT_QPA_PLATFORM=offscreen \
    "$tests_exe" --gtest_filter='MaterialXBuilder.*:UsdBuilder.*' >"$work/tests.log" 2>&1 ||
    { cat "$work/tests.log"; echo "the writer tests failed"; exit 1; }
[ -n "$(ls -A "$work/generated" 2>/dev/null)" ] || { echo "the writer tests kept no documents"; exit 1; }
cd "$work"
node "$source_dir/tests/core/readers/read_documents.cjs" "$readers/node_modules" \
    "$work/generated" "$source_dir/tests/data/materials"
