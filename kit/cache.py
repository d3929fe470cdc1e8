"""The kit's cache ($XDG_CACHE_HOME/dravlet-tessolin, else
~/.cache/dravlet-tessolin): what it holds, how much, and its bound.

It holds the release trees the matrix runs in (trees/, about 500 MB each),
the Wines' prefixes (prefixes/, one per Wine version and tree, about 700 MB
each), packages of a release unpacked (unpacked/), and, for the tests, their
container images (podman/) and gitlab-ci-local (npm/). Each entry of the
first three is a folder whose sibling "<folder>.use" tells when a command
last used it (its time) and whether one uses it now (a shared lock it holds
while it runs; a prefix's lease holds "<folder>.lock").

Those three are held to a limit (LIMIT, or what the user set: python3 -m
matrix cache --limit SIZE, kept in the cache's "limit" file; the
environment's DRAVLET_TESSOLIN_CACHE_LIMIT comes first): after a command
has added to them, the entries used longest ago go first until they fit,
never one a running command holds.
"""

import fcntl
import os
import re
import subprocess
import time

from kit import folders

# What each kind of entry is, for a reader; the kinds held to the limit.
KINDS = {"trees": "release trees the matrix runs in", "prefixes": "Wine prefixes, one per Wine version and tree",
         "unpacked": "packages of a release, unpacked", "podman": "the tests' container images",
         "npm": "gitlab-ci-local, for the tests"}
BOUNDED = ("trees", "prefixes", "unpacked")
LIMIT = 10 * 1024 ** 3
LIMIT_FILE = "limit"
LIMIT_VARIABLE = "DRAVLET_TESSOLIN_CACHE_LIMIT"
_UNITS = {"": 1, "K": 1024, "M": 1024 ** 2, "G": 1024 ** 3, "T": 1024 ** 4}
# The shared locks this process holds on the entries it uses, by folder, for as long as it runs.
_HELD = {}


def size_of(text):
    """Bytes of "500M", "10G", "2.5G", "1048576"; ValueError for anything else."""
    m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([KMGT]?)(?:i?B)?\s*", text or "", re.I)
    if not m:
        raise ValueError("no size %r (a number and K, M, G or T)" % text)
    return int(float(m.group(1)) * _UNITS[m.group(2).upper()])


def size_text(size):
    for unit in ("T", "G", "M", "K"):
        if size >= _UNITS[unit]:
            return "%.1f %sB" % (size / _UNITS[unit], unit)
    return "%d B" % size


def limit():
    """The limit the bounded entries are held to, in bytes, and where it comes from."""
    if os.environ.get(LIMIT_VARIABLE):
        return size_of(os.environ[LIMIT_VARIABLE]), LIMIT_VARIABLE
    try:
        with open(os.path.join(folders.user_cache(), LIMIT_FILE)) as f:
            return size_of(f.read(64)), "set by python3 -m matrix cache --limit"
    except (OSError, ValueError):
        return LIMIT, "the default"


def set_limit(size):
    os.makedirs(folders.user_cache(), exist_ok=True)
    folders.write_whole(os.path.join(folders.user_cache(), LIMIT_FILE), "%d\n" % size)


def use(folder):
    """This process uses the entry folder until it ends: its time of use now, and a shared lock
    that keeps any command from removing it meanwhile."""
    if folder in _HELD:
        return
    fd = os.open(folder + ".use", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    fcntl.flock(fd, fcntl.LOCK_SH)
    os.utime(fd)
    _HELD[folder] = fd


def _held(folder, names=(".use", ".lock")):
    """Whether any process holds the entry (its .use or .lock file locked)."""
    if folder in _HELD:
        return True
    for name in (folder + suffix for suffix in names):
        try:
            fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        finally:
            os.close(fd)
    return False


class Entry:
    def __init__(self, kind, path):
        self.kind, self.path = kind, path
        self.name = os.path.basename(path)
        du = subprocess.run(["du", "-sb", "--one-file-system", path], capture_output=True, text=True)
        self.size = int(du.stdout.split()[0]) if du.returncode == 0 and du.stdout else 0
        stamp = path + ".use" if os.path.exists(path + ".use") else path
        self.used = os.stat(stamp).st_mtime
        self.held = _held(path)


def entries(kinds=KINDS):
    """Every entry of the kinds, as Entry."""
    found = []
    for kind in kinds:
        folder = os.path.join(folders.user_cache(), kind)
        names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isdir(path) and not os.path.islink(path) and not re.search(r"\.(tmp|old)-\d+$", name):
                found.append(Entry(kind, path))
    return found


def remove(entry):
    """The entry gone, with its files beside it, unless a command holds it; whether it went."""
    try:
        lock = os.open(entry.path + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError:
        return False
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if _held(entry.path, (".use",)):
            return False
        folders.remove(entry.path)
        for name in (entry.path + ".use", entry.path + ".lock"):
            try:
                os.unlink(name)
            except FileNotFoundError:
                pass
        return not os.path.exists(entry.path)
    except BlockingIOError:
        return False
    finally:
        os.close(lock)


def trimmed(say, bound=None):
    """The bounded entries held to the limit (bound, else limit()): those used longest ago
    removed first until the rest fit, never one a command holds, each said in a line. The
    bytes kept."""
    bound = limit()[0] if bound is None else bound
    kept = sorted(entries(BOUNDED), key=lambda e: e.used)
    total = sum(e.size for e in kept)
    for e in list(kept):
        if total <= bound:
            break
        if not e.held and remove(e):
            total -= e.size
            say("cache: removed %s (%s, last used %s): the cache's %s were above its limit of %s" % (
                e.path, size_text(e.size), time.strftime("%Y-%m-%d %H:%M", time.localtime(e.used)),
                " and ".join(BOUNDED), size_text(bound)))
    return total
