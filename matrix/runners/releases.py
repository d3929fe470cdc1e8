"""The Debian releases the matrix runs, in one place: the Wines it knows of
itself (the system's, and the releases' own, each in its release's tree),
the PipeWire releases of the grid, the release trees each choice needs, and
those trees made or found (kit.trees), within the matrix's deadline.
"""

import time
import typing

from kit import sandbox, trees

from . import context, wine_side

SYSTEM_WINE = "wine-stable"
# The release trees and what each holds.
TREES = {"bullseye": ["wine", "wine64"], "trixie": ["pipewire", "wine", "wine64"], "sid": ["pipewire"]}
WINE_RELEASES = ["bullseye", "trixie"]  # releases whose own Wine the matrix runs, beside the system's
PIPEWIRE_RELEASES = ["trixie", "sid"]  # releases whose PipeWire the matrix pairs, beside the system's


def label(suite):
    """A release's label: its name, but where the system is that release too,
    where the system's own keeps the plain name."""
    return suite + "-tree" if suite == trees.codename() else suite


def wines():
    """The Wines the matrix knows of itself: the system's, then the releases'."""
    return [wine_side.Wine(trees.codename(), SYSTEM_WINE)] + [wine_side.Wine(label(suite), "wine", suite=suite)
                                                            for suite in WINE_RELEASES]


def wanted(chosen, pipewire):
    """The release trees that the chosen Wines, and the PipeWire grid if asked
    for, need, in TREES' order."""
    suites = {w.suite for w in chosen}
    return [s for s in TREES if (s in PIPEWIRE_RELEASES and pipewire) or s in suites]


class Made(typing.NamedTuple):
    """The trees made or found: {suite: kit.trees.Tree}; {suite: why it is
    not there}; and what a report says of them: notes, what was
    unavailable, and the problems (a tree that could not be made)."""
    trees: dict
    missing: dict
    notes: list
    unavailable: list
    problems: list


def make(suites, ctx=None, say=print):
    """The trees of the releases asked for, made or taken from the cache,
    within ctx's deadline; without namespaces (ctx.namespaces) none."""
    made = Made(trees={}, missing={}, notes=[], unavailable=[], problems=[])
    if suites and ctx is not None and not ctx.namespaces:
        made.unavailable.append("the release trees (%s) and every cell that needs one: %s" % (
            ", ".join(suites), sandbox.NO_NAMESPACES))
        say("release trees: not run: %s" % sandbox.NO_NAMESPACES)
        made.missing.update({suite: sandbox.NO_NAMESPACES for suite in suites})
        return made
    new = [suite for suite in suites if trees.to_make(suite, TREES[suite])]
    if new:
        say("the release trees %s are not in the cache yet: each is made once with mmdebstrap, about 500 MB and "
            "a few minutes (more on a slow network), and kept for the next runs" % ", ".join(new))
    for suite in suites:
        try:
            limit = ctx.step_limit(trees.MAKE_TIMEOUT) if ctx is not None else trees.MAKE_TIMEOUT
            made.trees[suite] = trees.tree(suite, TREES[suite], progress=say, limit=limit)
        except trees.Unavailable as e:
            made.missing[suite] = "the %s tree cannot be made: %s" % (suite, e)
            made.unavailable.append("the %s tree and every cell that needs it: %s" % (suite, e))
            say("%s: unavailable (%s)" % (suite, e))
            continue
        except (trees.Failed, context.OutOfTime) as e:
            if ctx is not None and ctx.out_of_time():
                made.missing[suite] = "not made: %s" % ctx.deadline_words()
                made.unavailable.append("the %s tree and every cell that needs it: %s" % (suite, made.missing[suite]))
            else:
                made.missing[suite] = "the %s tree could not be made: %s" % (suite, str(e).splitlines()[0])
                made.problems.append(made.missing[suite])
            say("%s: %s" % (suite, made.missing[suite]))
            continue
        info = made.trees[suite].info
        if info.get("aptopts"):
            made.notes.append("%s: the archive's Release file for %s is past its Valid-Until date; its tree was "
                              "made with apt told %s, for %s alone." % (suite, suite, "; ".join(info["aptopts"]),
                                                                        suite))
        if made.trees[suite].stale:
            made.notes.append("%s: the archive could not be reached; the cached tree made %s was used." %
                              (suite, time.strftime("%Y-%m-%d", time.gmtime(info["made"]))))
    return made
