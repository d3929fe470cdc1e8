#!/bin/sh
# Runs the checker COUNT times under one Wine, each run in a fresh folder
# RUNS/<n> where it leaves dravlet.txt, with the prefix in $WINEPREFIX and a
# server kept warm between runs. Prints "run <n> <exit status>" after each.
#   wine-runs.sh LAUNCHER EXE RUNS COUNT
# The caller runs this in a sandbox of its own, which ends every process of
# this Wine (its server included) when the sandbox ends.
set -u
if [ $# -ne 4 ]; then
  echo "usage: wine-runs.sh LAUNCHER EXE RUNS COUNT" >&2
  exit 2
fi
launcher=$1
exe=$2
runs=$3
count=$4

# Creates or updates the prefix and starts the server; a server stays up for
# a few seconds after its last client, and the runs follow each other closely.
"$launcher" cmd.exe /c exit 0 </dev/null
echo "warm $?"
n=1
while [ "$n" -le "$count" ]; do
  rm -rf "$runs/$n"
  mkdir -p "$runs/$n"
  (cd "$runs/$n" && exec "$launcher" "$exe" </dev/null)
  echo "run $n $?"
  n=$((n + 1))
done
# Let the server save the prefix and end by itself before the sandbox goes.
server=$(dirname "$(command -v "$launcher")")/wineserver
[ -x "$server" ] || server=wineserver
"$server" -w </dev/null 2>/dev/null || true
# Debian's Wine keeps its server's folder in /tmp under a name the prefix
# records; with the host's /tmp that folder would stay behind.
if [ -f "$WINEPREFIX/wineserver" ]; then
  name=$(cat "$WINEPREFIX/wineserver")
  case "$name" in wine-??????) rm -rf "/tmp/$name" ;; esac
fi
