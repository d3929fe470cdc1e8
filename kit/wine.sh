#!/bin/sh
# wine.sh: the kit's Wine lifecycle, in one place. Every Wine the kit runs gets
# the environment set here, and a prefix's server is started, warmed, stopped
# and its folder removed here. Plain sh: it runs on the host and inside the
# matrix's release trees, which hold no Python.
#
#   wine.sh start PREFIX [WATCH_PID]     make the prefix if needed and keep a server
#                                        running for it, under the kit's supervisor,
#                                        until WATCH_PID (default: the caller) ends
#   wine.sh warm PREFIX                  make or update the prefix and bring up a
#                                        server, which ends by itself a few seconds
#                                        after its last program
#   wine.sh run PREFIX PROGRAM [ARG...]  run a Windows program in PREFIX
#   wine.sh stop PREFIX                  end the prefix's server and every program of it
#   wine.sh finish PREFIX                let the server save the prefix and end by itself
#   wine.sh clean PREFIX                 remove the folder of the prefix's server
#   wine.sh drive PREFIX LETTER [FOLDER] make FOLDER the prefix's drive LETTER: (no
#                                        FOLDER: remove the drive). Wine names a
#                                        folder by the deepest drive above it, so a
#                                        folder deeper than a Windows path reaches
#                                        (260 characters) is reached through it
#   wine.sh version                      what the Wine says it is
#
# The Wine is $WINE (default wine-stable), its server the wineserver beside it.
# start and stop log to PREFIX.log.
set -eu
usage="usage: wine.sh start|warm|stop|finish|clean PREFIX | run PREFIX PROGRAM [ARG...] | drive PREFIX LETTER [FOLDER] | version"
kit=$(cd "$(dirname "$0")" && pwd)
WINE=${WINE:-wine-stable}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

bad() {
  echo "wine.sh: $1 ($usage)" >&2
  exit 2
}

fail() {
  echo "wine.sh: $1" >&2
  exit 1
}

# The wineserver that belongs to $WINE.
server_program() {
  beside=$(dirname "$(command -v "$WINE" || echo .)")/wineserver
  if [ -x "$beside" ]; then echo "$beside"; else echo wineserver; fi
}

# The folder of the prefix's server socket. Debian's Wine keeps it under a
# folder in the temporary folder ($TMPDIR, else /tmp) whose name the
# prefix's file "wineserver" records; Wine itself under /tmp/.wine-UID.
server_folder() {
  base=/tmp/.wine-$(id -u)
  if [ -f "$1/wineserver" ]; then
    name=$(cat "$1/wineserver")
    case "$name" in wine-??????) base=${TMPDIR:-/tmp}/$name ;; esac
  fi
  printf '%s/server-%x-%x' "$base" $(stat -c '%d %i' "$1")
}

# Removes the server's folder, and the folder above it once nothing else is
# left there: a copy of a prefix shares it with the original.
clean() {
  [ -d "$1" ] || return 0
  folder=$(server_folder "$1")
  rm -rf "$folder"
  above=$(dirname "$folder")
  if [ -d "$above" ] && [ -z "$(ls -A "$above")" ]; then
    rmdir "$above"
  fi
}

[ $# -ge 1 ] || bad "no command"
action=$1
shift
if [ "$action" = version ]; then
  [ $# -eq 0 ] || bad "version takes nothing more"
  exec "$WINE" --version
fi
[ $# -ge 1 ] || bad "$action needs a PREFIX"
prefix=$1
shift
export WINEPREFIX="$prefix"
log="$prefix.log"
server=$(server_program)

case "$action" in
start)
  [ $# -le 1 ] || bad "start takes PREFIX [WATCH_PID]"
  watch=${1:-$PPID}
  mkdir -p "$prefix"
  # Started here, with its output in the log: a server started cold by a test
  # would inherit CTest's output pipe and hold the test open. Told to end, the
  # server ends its clients (Wine's own services) too.
  PYTHONPATH="$(dirname "$kit")" setsid python3 -m kit.supervise "$watch" "$prefix.server.pid" \
    --stop "\"$server\" -k" -- "$server" -f -p >>"$log" 2>&1 </dev/null &
  supervisor=$!
  # A program that finds no server starts one of its own: wait for the socket,
  # by the clock (a count of short sleeps stretches on a busy machine). The
  # server comes up within milliseconds: the bound is a hang guard, wide for
  # a machine loaded far beyond its jobs, and a server whose supervisor has
  # ended fails at once.
  wait_s=${KIT_WINE_SERVER_WAIT:-120}
  give_up=$(($(date +%s) + wait_s))
  while [ ! -S "$(server_folder "$prefix")/socket" ]; do
    kill -0 "$supervisor" 2>/dev/null || fail "the server of $prefix ended before it came up (see $log)"
    [ "$(date +%s)" -lt "$give_up" ] || fail "the server of $prefix did not come up within $wait_s s (see $log)"
    sleep 0.05
  done
  if [ ! -f "$prefix/system.reg" ]; then
    "$WINE" wineboot -i >>"$log" 2>&1 </dev/null || fail "wineboot -i of $prefix failed with status $? (see $log)"
  fi
  # One trivial program, so that what follows finds everything warm.
  "$WINE" cmd.exe /c exit 0 >>"$log" 2>&1 </dev/null || fail "the warm-up of $prefix failed with status $? (see $log)"
  ;;
warm)
  [ $# -eq 0 ] || bad "warm takes PREFIX only"
  # Its output goes to the caller's standard error, which the matrix keeps as the Wine's log.
  "$WINE" cmd.exe /c exit 0 </dev/null >&2 || fail "the warm-up of $prefix failed with status $?"
  ;;
run)
  [ $# -ge 1 ] || bad "run needs a PROGRAM"
  exec "$WINE" "$@"
  ;;
stop)
  [ $# -eq 0 ] || bad "stop takes PREFIX only"
  # -k fails when no server runs, which is no failure here; -w then tells
  # whether one is still there.
  "$server" -k >>"$log" 2>&1 </dev/null || echo "wine.sh: no server to end" >>"$log"
  "$server" -w >>"$log" 2>&1 </dev/null || fail "the server of $prefix did not end (see $log)"
  clean "$prefix"
  ;;
finish)
  [ $# -eq 0 ] || bad "finish takes PREFIX only"
  "$server" -w </dev/null || fail "the server of $prefix did not end"
  clean "$prefix"
  ;;
clean)
  [ $# -eq 0 ] || bad "clean takes PREFIX only"
  clean "$prefix"
  ;;
drive)
  [ $# -ge 1 ] && [ $# -le 2 ] || bad "drive takes PREFIX LETTER [FOLDER]"
  case "$1" in [d-y]) ;; *) bad "a drive's LETTER is one of d to y, not $1" ;; esac
  link="$prefix/dosdevices/$1:"
  if [ $# -eq 1 ]; then
    rm -f "$link"
  else
    [ -d "$prefix/dosdevices" ] || fail "$prefix has no dosdevices: make the prefix first"
    ln -sfn "$(cd "$2" && pwd)" "$link" || fail "cannot make drive $1: of $prefix"
  fi
  ;;
*)
  bad "unknown command $action"
  ;;
esac
