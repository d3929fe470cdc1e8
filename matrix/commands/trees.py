"""python3 -m matrix trees: the release trees the chosen Wines and the
PipeWire grid need, made or found in the user's cache, and nothing else."""

from kit import trees

from ..runners import choose, command, releases
from ..records import view


def main(options):
    """Exit status 0, 77 when the archive cannot be reached, 1 when a tree
    could not be made; 128 + the signal when interrupted (mmdebstrap, in a
    session of its own, is ended with its whole group, and its half-made tree
    removed)."""
    say = view.sayer("matrix")
    options = choose.resolve(options)

    def make_them(_no_context):
        made = releases.make(releases.wanted(options.wines, options.pipewire), say=say)
        for suite, tree in made.trees.items():
            print("%s: %s" % (suite, tree.root))
        if made.problems:
            return 1
        return trees.SKIP if made.missing else 0
    return command.guarded("matrix", say, [], lambda: None, make_them, 1)
