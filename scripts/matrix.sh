#!/usr/bin/env bash
# The version matrix: dravlet under several Wines, tessolin across PipeWire
# releases, repeated or until sure, with a report; or one report merged from
# many. --help (python3 -m matrix) names the commands, COMMAND --help tells each one's options.
#   bash scripts/matrix.sh [run] [--runs N | --until-sure ...] [--jobs N] [--name NAME] [--out DIR] ...
#   bash scripts/matrix.sh merge DIR... | --all ROOT [--out DIR] [--absent-ok] [--expect NAME,...]
#   bash scripts/matrix.sh trees [--wines LABEL,...] [--no-pipewire]
#   bash scripts/matrix.sh cache [--limit SIZE | --empty]
# Python 3 is installed first where there is none; the tool reads its command
# line before anything else is installed or built, then installs and builds
# what the command needs (a merge: Python's jinja2 and scipy alone).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x /usr/bin/python3 ]; then
  bash "$top/scripts/setup.sh" --for python >&2 || exit 1
fi
# Debian's own Python, for Debian's python3- packages.
PYTHONPATH="$top${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m matrix "$@"
