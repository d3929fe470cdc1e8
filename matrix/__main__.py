"""python3 -m matrix: the version matrix's one entry point (scripts/matrix.sh,
scripts/decide.sh): a run of the matrix, a merge, the release trees alone,
or with "decide" first, one check's verdict under one Wine."""

import sys

from . import options, view

# Each command imports what it runs: a merge, which a CI runs on a machine
# that has no Wine, loads none of the runners.


def main(argv):
    if argv[1:2] == ["decide"]:
        from . import decide
        return decide.main(argv[2:])
    chosen = options.parse_matrix(argv[1:])
    if isinstance(chosen, options.MergeOptions):
        from . import merge
        return merge.command(chosen, view.sayer("matrix"))
    if isinstance(chosen, options.TreesOptions):
        from . import releases
        return releases.trees_only(chosen, view.sayer("matrix"))
    from . import run
    return run.main(chosen)


sys.exit(main(sys.argv))
