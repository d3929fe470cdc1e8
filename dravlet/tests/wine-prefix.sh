#!/bin/sh
# Sets up and tears down the Wine prefix of a test run:
#   wine-prefix.sh start PREFIX   create the prefix if needed, keep a server running
#   wine-prefix.sh stop PREFIX    stop the server of this prefix only
# The server is started here, with its output in a log file: a server started
# cold by a test would inherit CTest's output pipe and hold the test open.
set -eu
action=$1
prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
log="$prefix.log"
case "$action" in
start)
  mkdir -p "$prefix"
  wineserver -p >>"$log" 2>&1 </dev/null
  if [ ! -f "$prefix/system.reg" ]; then
    wine-stable wineboot -i >>"$log" 2>&1 </dev/null
  fi
  # One trivial program, so that the tests find everything warm.
  wine-stable cmd.exe /c exit 0 >>"$log" 2>&1 </dev/null
  ;;
stop)
  wineserver -k >>"$log" 2>&1 </dev/null || true
  ;;
*)
  echo "usage: wine-prefix.sh start|stop PREFIX" >&2
  exit 2
  ;;
esac
