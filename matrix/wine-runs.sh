#!/bin/sh
# Runs the checker COUNT times under one Wine ($WINE), JOBS at once, each run
# in a fresh folder RUNS/<n> where it leaves dravlet.txt, with the prefix in
# $WINEPREFIX and a server kept warm between runs. Prints "run <n> <exit
# status>" after each.
#   wine-runs.sh EXE RUNS COUNT JOBS
# Runs go in waves of JOBS started together, all in the one prefix, so that
# they contend for its server. The caller runs this in a sandbox of its own,
# which ends every process of this Wine (its server included) when the
# sandbox ends. The Wine's lifecycle is the kit's (kit/wine.sh, beside this
# folder).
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

# A server stays up for a few seconds after its last program, and the runs
# follow each other closely.
sh "$wine_sh" warm "$WINEPREFIX"
echo "warm $?"
n=1
while [ "$n" -le "$count" ]; do
  wave=
  started=0
  while [ "$started" -lt "$jobs" ] && [ "$n" -le "$count" ]; do
    rm -rf "$runs/$n"
    mkdir -p "$runs/$n"
    (cd "$runs/$n" && exec sh "$wine_sh" run "$WINEPREFIX" "$exe" </dev/null) &
    wave="$wave $n:$!"
    n=$((n + 1))
    started=$((started + 1))
  done
  for run in $wave; do
    wait "${run#*:}"
    echo "run ${run%%:*} $?"
  done
done
# Let the server save the prefix and end by itself before the sandbox goes;
# with the host's /tmp its folder would stay behind.
sh "$wine_sh" finish "$WINEPREFIX"
