"""Folders and files: the kit's folder in the user's cache, folders made there
whole or not at all, files written whole, and short temporary folders for
Unix sockets."""

import contextlib
import fcntl
import glob
import os
import subprocess
import tempfile
import time


def user_cache():
    """The kit's folder in the user's cache ($XDG_CACHE_HOME, else ~/.cache),
    outside any checkout."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "dravlet-tessolin")


def remove(path):
    """Removes a folder tree; never crosses into another file system, should
    anything still be mounted inside."""
    subprocess.run(["rm", "-rf", "--one-file-system", path], check=False)


def locked(lock, wait=None):
    """Takes the exclusive lock on the open file lock; with wait, gives up
    after that many seconds with TimeoutError."""
    if wait is None:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() >= deadline:
                raise TimeoutError("another run held %s for %d s" % (lock.name, wait))
            time.sleep(0.25)


# The lock a run holds on its report folder, at the folder's top: never in a folder a run
# removes, which would leave the lock on a file nobody opens again.
HOLD = ".lock"


class Held(Exception):
    """Another run holds the folder; pid: its process id as it wrote it (None: unreadable)."""

    def __init__(self, folder, pid):
        super().__init__(folder, pid)
        self.folder, self.pid = folder, pid


def holding(path, folders):
    """The first of folders that is path or holds it, their real paths compared; None when
    none does (an output folder inside an input is refused by it)."""
    real = os.path.realpath(path)
    for folder in folders:
        inside = os.path.realpath(folder)
        if real == inside or real.startswith(inside + os.sep):
            return folder
    return None


@contextlib.contextmanager
def held(folder):
    """The folder held by this run alone for the with-block: an exclusive flock on folder/.lock,
    which a run that dies lets go of with its last descriptor, and the run's pid written in it;
    Held, naming the holder's pid, when another run holds it. The lock file is in the user's
    folder: its pid is read bounded, and trusted to be no more than digits."""
    os.makedirs(folder, exist_ok=True)
    fd = os.open(os.path.join(folder, HOLD), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            said = os.pread(fd, 16, 0).decode("ascii", "replace").strip()
            raise Held(folder, int(said) if said.isdigit() else None)
        os.ftruncate(fd, 0)
        os.pwrite(fd, b"%d\n" % os.getpid(), 0)
        yield folder
    finally:
        os.close(fd)


def made(final, make, keep=os.path.isdir, wait=None):
    """The folder final, made whole or not at all.

    Under a lock beside final (another run may be making the very same folder;
    with wait, TimeoutError when it holds the lock that long):
    whatever an interrupted earlier make left is removed; if keep(final) holds,
    final is returned as it is. Otherwise make(tmp) fills a new temporary
    folder beside final, which then takes final's place; a reader never sees a
    half-made folder. An exception from make removes the temporary folder and
    goes on to the caller, leaving final as it was."""
    os.makedirs(os.path.dirname(final), exist_ok=True)
    with open(final + ".lock", "w") as lock:
        locked(lock, wait)
        for leftover in glob.glob(final + ".tmp-*") + glob.glob(final + ".old-*"):
            remove(leftover)  # nobody else holds the lock
        if keep(final):
            return final
        tmp = "%s.tmp-%d" % (final, os.getpid())
        os.makedirs(tmp)
        try:
            make(tmp)
        except BaseException:
            remove(tmp)
            raise
        if os.path.exists(final):
            old = "%s.old-%d" % (final, os.getpid())
            os.rename(final, old)
            os.rename(tmp, final)
            remove(old)
        else:
            os.rename(tmp, final)
        return final


def write_whole(path, content):
    """Writes content (text, as UTF-8 whatever the locale, or bytes, or a
    function that writes text to the file it is given) to path through a
    temporary file beside it and a rename: a reader sees the old file or the
    new one, never half of one."""
    tmp = "%s.tmp-%d" % (path, os.getpid())
    try:
        if callable(content):
            with open(tmp, "w", encoding="utf-8") as f:
                content(f)
        else:
            with open(tmp, "wb") as f:
                f.write(content.encode("utf-8") if isinstance(content, str) else content)
        os.rename(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def short_tmp():
    """A folder for Unix sockets, whose path holds at most 108 bytes: never the
    checkout, which may be deep, nor a long TMPDIR."""
    tmp = tempfile.gettempdir()
    return tmp if len(tmp) <= 32 else "/tmp"


def scratch_dir(prefix="kit-"):
    """A temporary folder under short_tmp(), removed when the with-block ends."""
    return tempfile.TemporaryDirectory(prefix=prefix, dir=short_tmp())
