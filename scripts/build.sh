#!/usr/bin/env bash
# Builds the given CMake presets quietly, for the commands that need the
# programs: a build that exists is brought up to date (never configured again
# under the feet of a test run that may be using it), a missing one is
# configured first. Each step's output goes to build/<preset>.log; a step that
# fails ends this with one line naming it, after the last lines of its log.
#   bash scripts/build.sh PRESET...
set -uo pipefail
[ $# -ge 1 ] || { echo "build.sh: needs a PRESET (usage: bash scripts/build.sh PRESET...)" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
mkdir -p build
for preset in "$@"; do
  log="build/$preset.log"
  : >"$log"
  for step in configure build; do
    if [ "$step" = configure ]; then
      [ ! -f "build/$preset/CMakeCache.txt" ] || continue
      command=(cmake --preset "$preset")
    else
      command=(cmake --build --preset "$preset")
    fi
    if ! "${command[@]}" >>"$log" 2>&1 </dev/null; then
      tail -n 20 "$log" >&2
      echo "build: ${command[*]} failed (its output: $log)" >&2
      exit 1
    fi
  done
done
