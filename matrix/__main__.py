"""python3 -m matrix: the version matrix's one entry point (scripts/matrix.sh,
scripts/decide.sh): a run of the matrix, a merge, the release trees alone,
or with "decide" first, one check's verdict under one Wine."""

import sys

from . import decide, merge, options, releases, run


def main(argv):
    if argv[1:2] == ["decide"]:
        return decide.main(argv[2:])
    chosen = options.parse_matrix(argv[1:])
    if isinstance(chosen, options.MergeOptions):
        return merge.command(chosen, run.say)
    if isinstance(chosen, options.TreesOptions):
        return releases.trees_only(chosen, run.say)
    return run.main(chosen)


sys.exit(main(sys.argv))
