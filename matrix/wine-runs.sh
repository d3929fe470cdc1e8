#!/bin/sh
# Runs the checker COUNT times under one Wine ($WINE), JOBS at once, each run
# in a fresh folder RUNS/<n> where it leaves dravlet.txt, with the prefix in
# $WINEPREFIX and a server kept warm between runs.
#   wine-runs.sh EXE RUNS COUNT JOBS
# Runs go in waves of JOBS started together, all in the one prefix, so that
# they contend for its server. Each run's processes carry KIT_RUN=$KIT_RUN/<n>
# in their environment, so that the caller can find and end those of a run
# that went over its time limit.
#
# It says what it does, one line each, for the caller, which holds the time
# limits: "prepare", then "prepared"; "start <n>" and "run <n> <exit status>"
# for each run; "stop" and "stopped" when it stops a server after a run was
# ended; "finish" and "finished" at the end. A step that fails ends it with
# "failed <step> <status>".
#
# The caller runs this in a sandbox of its own, which ends every process of
# this Wine (its server included) when the sandbox ends. The Wine's lifecycle
# is the kit's (kit/wine.sh, beside this folder).
set -u
usage="usage: wine-runs.sh EXE RUNS COUNT JOBS"
if [ $# -ne 4 ]; then
  echo "wine-runs.sh: needs EXE RUNS COUNT JOBS ($usage)" >&2
  exit 2
fi
exe=$1
runs=$2
count=$3
jobs=$4
case "$count$jobs" in
*[!0-9]*) echo "wine-runs.sh: COUNT and JOBS are whole numbers ($usage)" >&2; exit 2 ;;
esac
wine_sh="$(dirname "$0")/../kit/wine.sh"

# One step of the Wine's lifecycle (a wine.sh command), announced as it
# begins and when it is done.
step() {
  echo "$1"
  sh "$wine_sh" "$3" "$WINEPREFIX" </dev/null
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "failed $1 $status"
    exit 1
  fi
  echo "$2"
}

# A server stays up for a few seconds after its last program, and the runs
# follow each other closely.
step prepare prepared warm
n=1
while [ "$n" -le "$count" ]; do
  wave=
  started=0
  while [ "$started" -lt "$jobs" ] && [ "$n" -le "$count" ]; do
    rm -rf "$runs/$n"
    mkdir -p "$runs/$n"
    echo "start $n"
    (cd "$runs/$n" && KIT_RUN="$KIT_RUN/$n" exec sh "$wine_sh" run "$WINEPREFIX" "$exe" </dev/null) &
    wave="$wave $n:$!"
    n=$((n + 1))
    started=$((started + 1))
  done
  ended=
  for run in $wave; do
    wait "${run#*:}"
    status=$?
    echo "run ${run%%:*} $status"
    # Ended by a signal: the caller ended a run that went over its limit.
    [ "$status" -lt 128 ] || ended=yes
  done
  # Whatever hung that run may hold the server: once nothing else of this
  # Wine runs, the next wave gets a fresh one.
  if [ -n "$ended" ]; then
    step stop stopped stop
  fi
done
# Let the server save the prefix and end by itself before the sandbox goes;
# with the host's /tmp its folder would stay behind.
step finish finished finish
