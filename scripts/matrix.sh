#!/usr/bin/env bash
# The version matrix: dravlet under several Wines, tessolin across PipeWire
# releases, repeated, with a report; or one report merged from many. --help
# (matrix/matrix.py) tells the options.
#   bash scripts/matrix.sh [--runs N] [--jobs N] [--name NAME] [--out DIR] [--run-timeout S]
#                          [--wine LABEL=LAUNCHER]... [--wines LABEL,...] [--no-pipewire]
#   bash scripts/matrix.sh --merge DIR... [--out DIR] [--absent-ok]
#   bash scripts/matrix.sh --trees-only
# Installing and building happen here; the tool takes the built programs.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Debian's own Python, for its matplotlib.
matrix=(/usr/bin/python3 "$top/matrix/matrix.py")
for word in "$@"; do
  case "$word" in -h|--help) exec "${matrix[@]}" "$@" ;; esac
done
# A bad command line is told at once, before anything is installed or built;
# a merge needs neither.
"${matrix[@]}" --check "$@" || exit
for word in "$@"; do
  case "$word" in --merge|--merge=*|--trees-only) exec "${matrix[@]}" "$@" ;; esac
done
bash "$top/scripts/setup.sh" >&2 || exit 1
echo "matrix: building the linux and mingw presets"
bash "$top/scripts/build.sh" linux mingw || exit 1
exec "${matrix[@]}" "$@"
