#!/usr/bin/env bash
# Builds the given CMake presets quietly, for the commands that need the
# programs: a build that exists is brought up to date (never configured again
# under the feet of a test run that may be using it), a missing one is
# configured first. Each step's output goes to build/<preset>.log; a step that
# fails ends this with one line naming it, after the last lines of its log.
#   bash scripts/build.sh PRESET...
#   bash scripts/build.sh --programs
#   bash scripts/build.sh --windows
# --programs builds the programs alone (tessolin in the linux preset,
# dravlet.exe and dravlet-probes.exe in the mingw preset), configuring a
# missing build without its tests: what the matrix and the main job run, and
# nothing they do not need. --windows builds the Windows programs alone
# (dravlet.exe, dravlet-probes.exe and dravlet-runner.exe, in the mingw
# preset): what a Windows machine runs.
set -uo pipefail
usage="usage: bash scripts/build.sh PRESET... | --programs | --windows"
[ $# -ge 1 ] || { echo "build.sh: needs a PRESET or --programs ($usage)" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
mkdir -p build

if [ "$1" = --programs ] || [ "$1" = --windows ]; then
  [ $# -eq 1 ] || { echo "build.sh: $1 takes nothing more ($usage)" >&2; exit 2; }
  if [ "$1" = --programs ]; then
    builds=("linux tessolin" "mingw dravlet dravlet-probes")
  else
    builds=("mingw dravlet dravlet-probes dravlet-runner")
  fi
else
  builds=()
  for preset in "$@"; do
    case "$preset" in -*) echo "build.sh: no option $preset ($usage)" >&2; exit 2 ;; esac
    builds+=("$preset")
  done
fi

for build in "${builds[@]}"; do
  read -r preset targets <<<"$build"
  log="build/$preset.log"
  : >"$log"
  for step in configure build; do
    if [ "$step" = configure ]; then
      [ ! -f "build/$preset/CMakeCache.txt" ] || continue
      command=(cmake --preset "$preset")
      [ -z "$targets" ] || command+=(-DKIT_TESTS=OFF)
    else
      command=(cmake --build --preset "$preset")
      # shellcheck disable=SC2206 # the targets are words of this script's own
      [ -z "$targets" ] || command+=(--target $targets)
    fi
    if ! "${command[@]}" >>"$log" 2>&1 </dev/null; then
      tail -n 20 "$log" >&2
      echo "build: ${command[*]} failed (its output: $log)" >&2
      exit 1
    fi
  done
done
