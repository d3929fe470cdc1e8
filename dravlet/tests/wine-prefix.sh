#!/bin/sh
# Sets up and tears down the Wine prefix of a test run:
#   wine-prefix.sh start PREFIX   create the prefix if needed, keep a server running
#   wine-prefix.sh stop PREFIX    stop the server of this prefix only
# The server is started here, with its output in a log file: a server started
# cold by a test would inherit CTest's output pipe and hold the test open. It
# runs under a supervisor that ends it when whoever ran "start" (the CTest run,
# the run script) ends, so that an interrupted run leaves no server behind.
set -eu
action=$1
prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
log="$prefix.log"
supervise="$(cd "$(dirname "$0")/../../tests" && pwd)/supervise.py"
case "$action" in
start)
  mkdir -p "$prefix"
  # Told to end, the server ends its clients (Wine's own services) too.
  setsid python3 "$supervise" "$PPID" "$prefix.server.pid" --stop "wineserver -k" -- wineserver -f -p \
    >>"$log" 2>&1 </dev/null &
  # A client that finds no server starts one of its own: wait for the socket.
  # Debian's Wine keeps it under the folder its prefix file "wineserver" names.
  server=$(printf 'server-%x-%x/socket' $(stat -c '%d %i' "$prefix"))
  tries=0
  while [ $tries -lt 100 ]; do
    dir=/tmp/.wine-$(id -u)
    [ -f "$prefix/wineserver" ] && dir=/tmp/$(cat "$prefix/wineserver")
    [ -S "$dir/$server" ] && break
    sleep 0.05 # the server comes up within milliseconds
    tries=$((tries + 1))
  done
  if [ ! -f "$prefix/system.reg" ]; then
    wine-stable wineboot -i >>"$log" 2>&1 </dev/null
  fi
  # One trivial program, so that the tests find everything warm.
  wine-stable cmd.exe /c exit 0 >>"$log" 2>&1 </dev/null
  ;;
stop)
  wineserver -k >>"$log" 2>&1 </dev/null || true
  wineserver -w >>"$log" 2>&1 </dev/null || true
  # Debian's Wine keeps the server's folder in /tmp, named in the prefix.
  if [ -f "$prefix/wineserver" ]; then
    name=$(cat "$prefix/wineserver")
    case "$name" in wine-??????) rm -rf "/tmp/$name" ;; esac
  fi
  ;;
*)
  echo "usage: wine-prefix.sh start|stop PREFIX" >&2
  exit 2
  ;;
esac
