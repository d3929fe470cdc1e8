"""Wine prefixes and their servers, for Python callers: the commands of
wine.sh, which holds the lifecycle itself (it also runs inside release trees,
where there is no Python), a Wine's version, and prefixes kept in the user's
cache for one user at a time."""

import contextlib
import fcntl
import os
import subprocess
import tempfile

from kit import cache, folders

WINE_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine.sh")


class Failed(RuntimeError):
    """A wine.sh command failed; the message is its one line."""


def command(action, *args):
    """The argument vector of one wine.sh command; the environment variable
    WINE names the Wine's launcher (default wine-stable)."""
    return ["sh", WINE_SH, action] + [str(a) for a in args]


def _do(action, *args, env=None):
    done = subprocess.run(command(action, *args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=env)
    if done.returncode != 0:
        said = (done.stderr.strip().splitlines() or ["status %d" % done.returncode])[-1]
        raise Failed("wine.sh %s %s failed: %s" % (action, " ".join(map(str, args)), said))
    return done.stdout


def start(prefix, watch=None):
    """Makes the prefix if needed and keeps its server running until process
    watch (by default the caller) ends, or stop()."""
    _do("start", prefix, watch or os.getpid())


def stop(prefix):
    """Ends the prefix's server and every program of it; removes its folder."""
    _do("stop", prefix)


def clean(prefix):
    """Removes the folder of the prefix's server (after it has ended)."""
    _do("clean", prefix)


def run_argv(prefix, program, *args):
    """The argument vector that runs a Windows program in the prefix."""
    return command("run", prefix, program, *args)


def version_argv():
    """The argument vector that asks the Wine in $WINE what it is."""
    return command("version")


def version_of(result):
    """What a Wine said it is, from the procs.Result of version_argv(); None
    when it did not say."""
    text = result.stdout.strip()
    return text if result.status == 0 and text else None


# The file that says a folder's prefix was made whole: written once the prefix
# has been prepared and its server came up, never before.
MADE = "made"


@contextlib.contextmanager
def cached_prefix(key, say=None, keep_new=True):
    """A folder for one Wine's prefix and home (its "prefix" and "home"), kept
    in the user's cache under key for the next run, which then finds the
    prefix made (keep_new False: a prefix this lease made is removed after
    it, as one of a Wine no later run will see). One user at a time: while
    another holds it, a temporary folder serves instead, removed afterwards,
    whatever the removal meets. A folder whose prefix was never marked made
    (a run cut short while it prepared it) is removed and made again, which
    say(line) tells. The lease is let go last: whatever ends the caller's use
    (its end, an interruption) is done with by then."""
    kept = os.path.join(folders.user_cache(), "prefixes")
    os.makedirs(kept, exist_ok=True)
    folder = os.path.join(kept, key)
    with open(folder + ".lock", "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if say:
                say("another run uses its prefix in the cache (%s): this one runs on a temporary prefix, made anew "
                    "and removed after" % folder)
            with temporary_prefix() as scratch:
                yield scratch
            return
        if os.path.isdir(folder) and not os.path.exists(os.path.join(folder, MADE)):
            _removed(folder)
            if say:
                say("the prefix in the cache (%s) was left half-made by a run cut short: it is made again" % folder)
        new = not os.path.isdir(folder)
        cache.use(folder)
        try:
            yield _made(folder)
        finally:
            if new and not keep_new and os.path.isdir(folder):
                _removed(folder)
                if say:
                    say("the prefix it made (%s) is removed: a Wine no later run sees (--keep-prefix keeps it)"
                        % folder)


def _removed(folder):
    """A cached prefix's folder removed, its server's folder with it where it can be."""
    try:
        clean(os.path.join(folder, "prefix"))
    except Failed:
        pass  # its server's folder stays behind; the prefix goes all the same
    folders.remove(folder)


def mark_made(folder):
    """Says that the prefix of a folder of cached_prefix's (or
    temporary_prefix's) was made whole."""
    open(os.path.join(folder, MADE), "w").close()


@contextlib.contextmanager
def temporary_prefix():
    """A folder for a prefix and home that no later run will use (cached_prefix's
    shape), removed afterwards, whatever the removal meets."""
    scratch = tempfile.mkdtemp(prefix="kit-wine-", dir=folders.short_tmp())
    try:
        yield _made(scratch)
    finally:
        folders.remove(scratch)


def _made(folder):
    for sub in ("prefix", "home"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    return folder
