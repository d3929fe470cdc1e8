#!/usr/bin/env bash
# The version matrix: dravlet under several Wines, tessolin across PipeWire
# releases, repeated, with a report. See matrix/matrix.py for the options.
#   bash scripts/matrix.sh [--runs N] [--out DIR] [--wine LABEL=LAUNCHER]...
# Debian's own Python, for its matplotlib.
exec /usr/bin/python3 "$(dirname "$0")/../matrix/matrix.py" "$@"
