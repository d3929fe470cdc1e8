#!/usr/bin/env bash
# One check under one Wine, run until Wald's sequential test decides whether
# its failure rate is good or bad: a verdict for git bisect run (exit status
# 0 good, 1 bad, 125 undecided or the Wine cannot run the checker, 128 a bad
# command line or a fault of the kit's own). --help tells the rest.
#   bash scripts/decide.sh --wine LABEL=LAUNCHER --check NAME --good-below PCT --bad-above PCT
#                          [--max-runs N] [--jobs N] [--run-timeout S] [--out DIR]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x /usr/bin/python3 ]; then
  bash "$top/scripts/setup.sh" --for python >&2 || exit 128
fi
PYTHONPATH="$top${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m matrix decide "$@"
