#!/usr/bin/env bash
# Runs every test of the kit: installs what is missing, configures, builds,
# tests the presets linux, linux-asan and mingw.
#
# The cross build's tests mostly wait on Wine and the host tests on their
# daemons and timers, so the two go side by side: the host build first (the
# matrix's tests run its tessolin), then the host tests, plain and under the
# sanitizers, in the background, beside the mingw workflow. The mingw tests
# take longest, and end with Wines that hang on purpose, which leave the
# machine idle while they wait out their limits: the host tests go at a lower
# priority (nice 5), so that they give way while the machine is busy and take
# up that idle time. (Niceness orders the processes of one session; the kit
# starts its commands in sessions of their own, which the kernel weighs as one
# process each: the tests that must go ahead set cgroup weights, see
# tests/cpu_shares.py.) The matrix's release trees are made (or found in the
# cache) in the background too; its tests find them there, or wait under the
# cache's lock for the one being made.
set -euo pipefail
[ $# -eq 0 ] || { echo "test.sh: takes no arguments (usage: bash scripts/test.sh)" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
mkdir -p build

# The trees the tests use: the system's Wine and trixie's, and the PipeWire
# releases (bullseye's Wine is a release Wine like trixie's).
system=$(. /etc/os-release && echo "$VERSION_CODENAME")
bash scripts/matrix.sh --trees-only --wines "$system,trixie" >build/trees.log 2>&1 &
trees=$!

echo "== preset linux: configure and build"
cmake --preset linux
cmake --build --preset linux

echo "== presets linux and linux-asan: tests, in the background (build/host-tests.log)"
(
  renice -n 5 -p "$BASHPID" >/dev/null
  host_status=0
  ctest --preset linux || host_status=1
  cmake --workflow --preset linux-asan || host_status=1
  exit $host_status
) >build/host-tests.log 2>&1 &
host=$!

status=0
echo "== preset mingw"
cmake --workflow --preset mingw || status=1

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
