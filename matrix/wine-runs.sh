#!/bin/sh
# Runs the checker COUNT times under one Wine ($WINE), each run in a fresh
# folder RUNS/<n> where it leaves dravlet.txt, with the prefix in $WINEPREFIX
# and a server kept warm between runs. Prints "run <n> <exit status>" after
# each.
#   wine-runs.sh EXE RUNS COUNT
# The caller runs this in a sandbox of its own, which ends every process of
# this Wine (its server included) when the sandbox ends. The Wine's lifecycle
# is the kit's (kit/wine.sh, beside this folder).
set -u
if [ $# -ne 3 ]; then
  echo "wine-runs.sh: needs EXE RUNS COUNT (usage: wine-runs.sh EXE RUNS COUNT)" >&2
  exit 2
fi
exe=$1
runs=$2
count=$3
wine_sh="$(dirname "$0")/../kit/wine.sh"

# A server stays up for a few seconds after its last program, and the runs
# follow each other closely.
sh "$wine_sh" warm "$WINEPREFIX"
echo "warm $?"
n=1
while [ "$n" -le "$count" ]; do
  rm -rf "$runs/$n"
  mkdir -p "$runs/$n"
  (cd "$runs/$n" && exec sh "$wine_sh" run "$WINEPREFIX" "$exe")
  echo "run $n $?"
  n=$((n + 1))
done
# Let the server save the prefix and end by itself before the sandbox goes;
# with the host's /tmp its folder would stay behind.
sh "$wine_sh" finish "$WINEPREFIX"
