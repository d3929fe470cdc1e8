"""python3 -m matrix cache: what the kit keeps in the user's cache, listed
with sizes, its bound set, or emptied (kit.cache says what it holds and
how it is bounded)."""

import os
import time

from kit import cache, folders

from ..records import view


def listing(say):
    entries = cache.entries()
    bound, source = cache.limit()
    print("the kit's cache: %s" % folders.user_cache())
    for kind, what in cache.KINDS.items():
        own = [e for e in entries if e.kind == kind]
        print("%-9s %-10s %s%s" % (kind + "/", cache.size_text(sum(e.size for e in own)), what,
                                   "" if kind in cache.BOUNDED else " (not bounded: the tests'; see docs/testing.md)"))
        for e in own:
            print("  %-44s %10s  last used %s%s" % (e.name, cache.size_text(e.size),
                                                  time.strftime("%Y-%m-%d %H:%M", time.localtime(e.used)),
                                                  ", in use now" if e.held else ""))
    held = sum(e.size for e in entries if e.kind in cache.BOUNDED)
    print("%s of %s held to a limit of %s (%s)" % (cache.size_text(held), " and ".join(cache.BOUNDED),
                                                  cache.size_text(bound), source))
    return 0


def emptied(say):
    left = []
    for e in cache.entries([k for k in cache.KINDS if k != "podman"]):
        if cache.remove(e):
            say("removed %s (%s)" % (e.path, cache.size_text(e.size)))
        else:
            left.append(e)
    for e in left:
        say("kept %s: a command uses it now" % e.path)
    if os.path.isdir(os.path.join(folders.user_cache(), "podman")):
        say("the tests' container images stay: PYTHONPATH=. python3 tests/containers.py --remove-store removes them")
    return 0


def main(chosen):
    """Its options: options.CacheOptions."""
    say = view.sayer("matrix")
    if chosen.empty:
        return emptied(say)
    if chosen.limit is not None:
        cache.set_limit(chosen.limit)
        say("the cache's %s are held to %s from now on" % (" and ".join(cache.BOUNDED), cache.size_text(chosen.limit)))
        cache.trimmed(say)
    return listing(say)

