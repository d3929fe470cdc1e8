#!/usr/bin/env bash
# Runs every test of the kit: installs what is missing, configures, builds, tests.
set -euo pipefail
[ $# -eq 0 ] || { echo "test.sh: takes no arguments (usage: bash scripts/test.sh)" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

status=0
for preset in linux linux-asan mingw; do
  echo "== preset $preset"
  cmake --workflow --preset "$preset" || status=1
done
exit $status
