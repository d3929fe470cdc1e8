#!/usr/bin/env bash
# Runs every test of the kit: installs what is missing, configures, builds,
# tests the presets linux, linux-asan and mingw.
#
# Most tests wait (on Wine, daemons, timers) far more than they compute, so
# the three presets' tests go side by side: the host build first (the
# matrix's tests run its tessolin), then the host tests and the sanitizers'
# build and tests in the background, each with its log in build/, beside the
# mingw workflow. The matrix's release trees are made (or found in the
# cache) in the background too; its tests find them there, or wait under the
# cache's lock for the one being made.
set -euo pipefail
[ $# -eq 0 ] || { echo "test.sh: takes no arguments (usage: bash scripts/test.sh)" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
mkdir -p build

bash scripts/matrix.sh --trees-only >build/trees.log 2>&1 &
trees=$!

echo "== preset linux: configure and build"
cmake --preset linux
cmake --build --preset linux

echo "== presets linux and linux-asan: tests in the background (build/linux.tests.log, build/linux-asan.tests.log)"
ctest --preset linux >build/linux.tests.log 2>&1 &
host=$!
cmake --workflow --preset linux-asan >build/linux-asan.tests.log 2>&1 &
sanitized=$!

status=0
echo "== preset mingw"
cmake --workflow --preset mingw || status=1

for chain in "$host:linux" "$sanitized:linux-asan"; do
  wait "${chain%%:*}" || status=1
  echo "== preset ${chain#*:}: what its tests said"
  cat "build/${chain#*:}.tests.log"
done
if ! wait "$trees"; then
  echo "test: not every release tree could be made (build/trees.log); the tests that need one skipped themselves"
fi
exit $status
