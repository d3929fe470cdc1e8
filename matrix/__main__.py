"""python3 -m matrix: the version matrix's command (command.py)."""

import sys

from .command import main

sys.exit(main(sys.argv))
