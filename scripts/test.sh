#!/usr/bin/env bash
# Runs the kit's tests: installs what is missing, configures, builds, tests.
#   bash scripts/test.sh            every test of the presets linux, linux-asan and mingw
#   bash scripts/test.sh --quick    the unit tier alone, of the presets linux and mingw
#
# Every test carries a label that names what it needs, its tier:
#   unit        in-process Python, or a built program alone: no Wine, daemon,
#               container or network; what a contributor runs after each edit
#   host        PipeWire daemons, the Win32 test layer, the programs and
#               packages on Linux
#   wine        the checker under the system's Wine
#   matrix      the version matrix run for real (Wine, release trees)
#   browser     a page in headless Chromium
#   containers  podman and gitlab-ci-local
# One tier of one preset by hand, once configured and built:
#   ctest --preset linux -L host
#
# The whole run: the host build first (the matrix's tests run its tessolin),
# then the host tests, plain and under the sanitizers, in the background,
# beside the mingw workflow, whose tests mostly wait on Wine. The matrix's
# release trees are made (or found in the cache) in the background from the
# start; the tests that need them wait for them under the cache's lock. Each
# preset's CTest output is also kept with the time of each line
# (build/<preset>.tests.log), from which bench/timeline tells when each test
# began and ended, and what the run waited on.
set -euo pipefail
usage="usage: bash scripts/test.sh [--quick]"
quick=
case "${1:-}" in
'') ;;
--quick) quick=yes ;;
-h | --help)
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  exit 0
  ;;
*)
  echo "test.sh: no option $1 ($usage)" >&2
  exit 2
  ;;
esac
[ $# -le 1 ] || { echo "test.sh: takes one option at most ($usage)" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
stamped() { PYTHONPATH="$top" python3 -m kit.stamped "$@"; }
mkdir -p build
stamped --began
bash scripts/setup.sh

if [ -n "$quick" ]; then
  status=0
  for preset in linux mingw; do
    echo "== preset $preset: configure, build, the unit tier"
    # Configured once; the build configures again by itself when a CMake file changes.
    if [ ! -f "build/$preset/CMakeCache.txt" ]; then
      cmake --preset "$preset" >"build/$preset.configure.log" || { cat "build/$preset.configure.log"; exit 1; }
    fi
    cmake --build --preset "$preset"
    # The unit tier mostly waits (the test layer's rows on their pauses): a
    # minute of processor time in all, sixteen tests at once even on 2 cores.
    ctest --preset "$preset" -L unit --parallel 16 | stamped --preset "$preset" --tier unit || status=1
  done
  exit $status
fi

# The trees the tests use: the system's Wine and trixie's, and the PipeWire
# releases (bullseye's Wine is a release Wine like trixie's).
system=$(. /etc/os-release && echo "$VERSION_CODENAME")
bash scripts/matrix.sh trees --wines "$system,trixie" >build/trees.log 2>&1 &
trees=$!

echo "== preset linux: configure and build"
cmake --preset linux
cmake --build --preset linux

echo "== presets linux and linux-asan: tests, in the background (build/host-tests.log)"
(
  host_status=0
  ctest --preset linux | stamped --preset linux || host_status=1
  cmake --workflow --preset linux-asan | stamped --preset linux-asan || host_status=1
  exit $host_status
) >build/host-tests.log 2>&1 &
host=$!

status=0
echo "== preset mingw"
cmake --workflow --preset mingw | stamped --preset mingw || status=1

wait "$host" || status=1
echo "== presets linux and linux-asan: what their tests said"
cat build/host-tests.log
trees_status=0
wait "$trees" || trees_status=$?
if [ "$trees_status" -eq 77 ]; then
  echo "test: Debian's archive could not be reached (build/trees.log): the tests that need a release tree skipped themselves"
elif [ "$trees_status" -ne 0 ]; then
  echo "test: making the release trees failed with status $trees_status (build/trees.log):"
  tail -n 5 build/trees.log
  status=1
fi
exit $status
