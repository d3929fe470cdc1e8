#!/bin/sh
# Runs the checker under one Wine ($WINE), in waves that the caller asks for
# on standard input, each run in a fresh folder RUNS/<n> where it leaves
# dravlet.txt, and then, in the same folder and prefix, the probes' program
# (PROBES, when given), which leaves its own result file; with the prefix in
# $WINEPREFIX and a server kept warm between runs and waves.
#   wine-runs.sh EXE RUNS [PROBES]
# Standard input, a line each:
#   wave FIRST COUNT   start runs FIRST to FIRST+COUNT-1 at once, all in the
#                      one prefix, so that they contend for its server
#   finish             let the server end, and end (so does the end of input)
#
# Each run's processes carry KIT_RUN=$KIT_RUN/<n> in their environment, so
# that the caller can find and end those of a run that went over its time
# limit; the server carries $KIT_RUN alone, so that ending a run never ends
# the server under the runs beside it.
#
# It says what it does, one line each, for the caller, which holds the time
# limits: "prepare", then "prepared"; for each run "start <n>", and
# "run <n> <exit status>" as soon as that run's checker ends, whatever the
# others do, then "probe <n>" and "probed <n> <exit status>" around the
# probes' program;
# "waved" when every run of the wave has ended; "stop" and "stopped" when it
# restarts the server after a run was ended; "finish" and "finished" at the
# end. A step that fails ends it with "failed <step> <status>".
#
# The caller runs this in a sandbox of its own where it can, which ends every
# process of this Wine (its server included) when the sandbox ends. The
# Wine's lifecycle is the kit's (kit/wine.sh, two folders up).
set -u
usage="usage: wine-runs.sh EXE RUNS [PROBES]"
if [ $# -ne 2 ] && [ $# -ne 3 ]; then
  echo "wine-runs.sh: needs EXE RUNS [PROBES] ($usage)" >&2
  exit 2
fi
exe=$1
runs=$2
probes=${3:-}
wine_sh="$(dirname "$0")/../../kit/wine.sh"

# One step of the Wine's lifecycle (wine.sh commands), announced as it
# begins and when it is done.
step() {
  echo "$1"
  name=$1
  done_word=$2
  shift 2
  for command in "$@"; do
    sh "$wine_sh" "$command" "$WINEPREFIX" </dev/null
    status=$?
    if [ "$status" -ne 0 ]; then
      echo "failed $name $status"
      exit 1
    fi
  done
  [ -z "$done_word" ] || echo "$done_word"
}

# One run: each program's end is told as soon as it comes; its status is the
# checker's, or the probes' where something ended them from outside. Each
# program is started by its path on its drive (below).
run() {
  rm -rf "$runs/$1"
  mkdir -p "$runs/$1"
  echo "start $1"
  (cd "$runs/$1" && KIT_RUN="$KIT_RUN/$1" exec sh "$wine_sh" run "$WINEPREFIX" "p:\\$(basename "$exe")" </dev/null)
  status=$?
  echo "run $1 $status"
  if [ -n "$probes" ]; then
    echo "probe $1"
    (cd "$runs/$1" && KIT_RUN="$KIT_RUN/$1" exec sh "$wine_sh" run "$WINEPREFIX" "q:\\$(basename "$probes")" </dev/null)
    probed=$?
    echo "probed $1 $probed"
    [ "$probed" -lt 128 ] || status=$probed
  fi
  return "$status"
}

# A server stays up for a few seconds after its last program, and the runs
# follow each other closely; warm brings it up with this Wine's mark.
step prepare "" warm
# A run's folder may be deeper than a Windows path reaches (260 characters):
# Wine then starts the checker in C:\windows, where its dravlet.txt would go.
# Drive R: is the runs' folder, so that a run's is R:\<n> however deep. So
# may the checker's be, and a checker at a path longer than that cannot start
# its child: drive P: is its folder, and Q: the probes'. The prefix is this
# Wine's alone while it runs; the drives go before the server ends.
sh "$wine_sh" drive "$WINEPREFIX" r "$runs" && sh "$wine_sh" drive "$WINEPREFIX" p "$(dirname "$exe")" &&
  { [ -z "$probes" ] || sh "$wine_sh" drive "$WINEPREFIX" q "$(dirname "$probes")"; } ||
  { echo "failed prepare 1"; exit 1; }
echo prepared
while read -r command first count; do
  case "$command" in
  wave)
    case "$first$count" in
    '' | *[!0-9]*) echo "wine-runs.sh: wave FIRST COUNT are whole numbers" >&2; exit 2 ;;
    esac
    pids=
    n=$first
    while [ "$n" -lt $((first + count)) ]; do
      run "$n" &
      pids="$pids $!"
      n=$((n + 1))
    done
    ended=
    for pid in $pids; do
      wait "$pid"
      # Ended by a signal: the caller ended a run that went over its limit.
      [ $? -lt 128 ] || ended=yes
    done
    # Whatever hung that run may hold the server: once nothing else of this
    # Wine runs, the next wave gets a fresh one, with this Wine's mark.
    if [ -n "$ended" ]; then
      step stop stopped stop warm
    fi
    echo waved
    ;;
  finish) break ;;
  *) echo "wine-runs.sh: unknown command $command" >&2; exit 2 ;;
  esac
done
# Let the server save the prefix and end by itself before the sandbox goes;
# with the host's /tmp its folder would stay behind.
sh "$wine_sh" drive "$WINEPREFIX" r
sh "$wine_sh" drive "$WINEPREFIX" p
[ -z "$probes" ] || sh "$wine_sh" drive "$WINEPREFIX" q
step finish finished finish
