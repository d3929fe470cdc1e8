#!/usr/bin/env bash
# The version matrix: dravlet under several Wines, tessolin across PipeWire
# releases, repeated, with a report; or one report merged from many. --help
# (matrix/matrix.py) tells the options.
#   bash scripts/matrix.sh [--runs N] [--jobs N] [--name NAME] [--out DIR] [--wine LABEL=LAUNCHER]...
#   bash scripts/matrix.sh --merge DIR [DIR...] [--out DIR]
# Debian's own Python, for its matplotlib.
exec /usr/bin/python3 "$(dirname "$0")/../matrix/matrix.py" "$@"
