#!/usr/bin/env bash
# Runs every test of the kit: installs what is missing, configures, builds, tests.
set -euo pipefail
[ $# -eq 0 ] || { echo "test.sh: takes no arguments (usage: bash scripts/test.sh)" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

# The matrix's release trees are made (or found in the cache) in the
# background while the host tests run; the matrix's tests find them there,
# or wait under the cache's lock for the one being made.
mkdir -p build
bash scripts/matrix.sh --trees-only >build/trees.log 2>&1 &
trees=$!

status=0
for preset in linux linux-asan mingw; do
  echo "== preset $preset"
  cmake --workflow --preset "$preset" || status=1
done
if ! wait "$trees"; then
  echo "test: not every release tree could be made (build/trees.log); the tests that need one skipped themselves"
fi
exit $status
