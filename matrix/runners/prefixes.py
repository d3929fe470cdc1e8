"""The folders of the Wines' prefixes a run of the matrix leases: one per Wine
version and tree, kept in the user's cache, or a temporary one."""

import contextlib

from kit import wine

from ..records import machine as machine_info


def prefix_key(version, tree=None):
    """The key of a Wine's prefix in the user's cache: its version and the tree
    it runs in."""
    return "wine-%s" % machine_info.short_digest("%s\0%s" % (version, tree or "/"))


class Prefixes:
    """The folders of the Wines' prefixes and homes (kit.wine.cached_prefix) this
    run uses. A prefix is kept per Wine version (and tree): Wines that say they
    are the same share one, made once, one Wine at a time. A Wine that did not
    say what it is gets a temporary one: nothing tells that the next Wine at
    that path is the same, and a cache keyed by paths would only grow."""

    def __init__(self, context):
        self.context = context
        self.used = []
        # False: a prefix made for a Wine the cache did not hold goes when its lease ends (decide:
        # each commit of a bisection is a Wine no later run sees).
        self.keep_new = True

    @contextlib.contextmanager
    def lease(self, one, version):
        say = lambda line: self.context.say("wine %s: %s" % (one.label, line))  # noqa: E731
        if not version:
            say("it said no version, by which a prefix in the cache could be known again: it runs on a temporary "
                "prefix, made anew and removed after")
        kept = wine.cached_prefix(prefix_key(version, one.tree), say, self.keep_new) if version else \
            wine.temporary_prefix()
        with kept as folder:
            self.used.append(folder)
            try:
                yield folder
            except BaseException:
                # Interrupted: the Wine's sandbox ends and its server folder goes
                # before the folder (a temporary one) is removed and the lease let go.
                self.context.stop_everything()
                raise
