#!/usr/bin/env bash
# The kit's main job: builds both programs and runs them, printing what they
# found. Exit status 0 when both reported (tessolin through a private daemon
# when no daemon of the session answers; dravlet with a whole result file),
# 1 otherwise, naming the one that did not, or the step that failed.
#
# dravlet runs under Wine in a prefix of this command's own (build/run/), not
# the test suite's, one run at a time: the Wine server this command starts is
# the only one it ends.
set -uo pipefail
[ $# -eq 0 ] || { echo "run.sh: takes no arguments (usage: bash scripts/run.sh)" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export PYTHONPATH="$top" # the kit's shared package
prefix="$top/build/run/wineprefix"
scratch=
started=
cleanup() {
  [ -z "$scratch" ] || rm -rf "$scratch"
  [ -z "$started" ] || sh kit/wine.sh stop "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'exit 129' HUP
echo "run: installing what the kit needs, where it is missing (scripts/setup.sh)"
bash scripts/setup.sh --for matrix >&2 || { echo "run: installing what the kit needs failed" >&2; exit 1; }
echo "run: building tessolin and dravlet.exe (their output: build/linux.log, build/mingw.log)"
bash scripts/build.sh --programs || exit 1
scratch=$(mktemp -d)
silent=()
said=()

tessolin=$(python3 -m kit.paths tessolin)
out=$("$tessolin" 2>&1); status=$?
# No daemon in this session is no fault of the library's: a private one answers instead.
if [ "$status" -ne 0 ] && [[ "$out" == "tessolin: cannot connect to daemon:"* ]]; then
  echo "== tessolin (no PipeWire daemon answers in this session: against a private one started for this run)"
  out=$(python3 -m kit.pwdaemon run "$tessolin" 2>&1); status=$?
else
  echo "== tessolin (your PipeWire session)"
fi
printf '%s\nexit status %d\n' "$out" "$status"
if [ "$status" -eq 0 ]; then
  said+=("tessolin $(printf '%s' "$out" | tr '\n' ' ' | sed 's/ $//')")
else
  silent+=(tessolin)
fi

echo
echo "== dravlet (under Wine, in a fresh temporary folder)"
mkdir -p "$(dirname "$prefix")"
# One run.sh at a time in this prefix: another one's server is not ours to end.
exec 9>"$prefix.lock"
if ! flock -n 9; then
  echo "run: another run.sh uses $prefix; waiting for it" >&2
  flock 9
fi
sh kit/wine.sh start "$prefix" $$ || { echo "run: the Wine server of $prefix did not start" >&2; exit 1; }
started=yes
# The checker by a short path (drive P:), however deep the checkout: from a
# path longer than a Windows path reaches it could not start its child.
sh kit/wine.sh drive "$prefix" p "$(dirname "$(python3 -m kit.paths dravlet)")" || exit 1
(cd "$scratch" && exec sh "$top/kit/wine.sh" run "$prefix" 'p:\dravlet.exe')
status=$?
cat "$scratch/dravlet.txt" 2>/dev/null
echo "exit status $status"
if found=$(python3 -m kit.results "$scratch/dravlet.txt" --status "$status" --said); then
  said+=("dravlet $found")
else
  silent+=(dravlet)
fi

echo
if ((${#silent[@]})); then
  echo "run: no whole report from ${silent[*]}" >&2
  exit 1
fi
echo "run: both reported: ${said[0]}; ${said[1]}"
