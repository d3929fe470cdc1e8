"""Reading a folder that came from elsewhere (a builder's, a Windows
runner's, or a report folder a try before kept), trusting nothing in it: a
file is read only when it is a regular file inside the folder, reached
through no symbolic link at any step, and no larger than the caller allows;
anything else is Refused, saying what. A run's record is held to what its
kept result file says.
"""

import collections
import contextlib
import errno
import os
import stat

from kit import results

# A whole result file is 31 lines of at most 66 bytes: about 2 KiB. Four times that and more is no result file.
KEPT_LARGEST = 8 * 1024


class Refused(Exception):
    """What is wrong with a folder, without its name."""


def read_bounded(fd, largest):
    data = b""
    while len(data) <= largest:
        chunk = os.read(fd, largest + 1 - len(data))
        if not chunk:
            return data
        data += chunk
    raise Refused("is larger than %d bytes" % largest)


# Within walking(): the folders opened on the way to a file, by (folder, their parts), the
# latest used kept open (a builder's runs/<label>/ for every run's file) and the rest closed.
_DIRS = None
DIRS_KEPT = 32


@contextlib.contextmanager
def walking():
    """A block in which the folders on the way to the files read are opened once, not once a
    file: a merge reads thousands of kept files under a few folders."""
    global _DIRS
    if _DIRS is not None:
        yield
        return
    _DIRS = collections.OrderedDict()
    try:
        yield
    finally:
        for fd in _DIRS.values():
            os.close(fd)
        _DIRS = None


def _folder(folder, parts, relative):
    """(an fd of folder/parts..., reached through no symbolic link at any step; whether the
    caller closes it)."""
    key = (folder, parts)
    if _DIRS is not None and key in _DIRS:
        _DIRS.move_to_end(key)
        return _DIRS[key], False
    if not parts:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    else:
        parent, close = _folder(folder, parts[:-1], relative)
        try:
            fd = os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_DIRECTORY, dir_fd=parent)
        except OSError as e:
            raise _refused(relative, e)
        finally:
            if close:
                os.close(parent)
    if _DIRS is None:
        return fd, True
    _DIRS[key] = fd
    if len(_DIRS) > DIRS_KEPT:
        os.close(_DIRS.popitem(last=False)[1])
    return fd, False


def _refused(relative, e):
    if e.errno in (errno.ELOOP, errno.ENOTDIR):
        return Refused("%s goes through a symbolic link or what is no folder" % relative)
    return Refused("%s cannot be opened (%s)" % (relative, e.strerror))


def open_inside(folder, relative):
    """An fd of the regular file at relative under folder, reached through no symbolic link at
    any step; Refused otherwise."""
    parts = relative.split("/")
    parent, close = _folder(folder, tuple(parts[:-1]), relative)
    try:
        fd = os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=parent)
    except OSError as e:
        raise _refused(relative, e)
    finally:
        if close:
            os.close(parent)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Refused("%s is not a regular file" % relative)
        return fd
    except BaseException:
        os.close(fd)
        raise


def read(folder, relative, largest):
    """The bytes of the file at relative under folder, read as open_inside allows
    and read_bounded bounds; Refused otherwise, naming the file."""
    fd = open_inside(folder, relative)
    try:
        return read_bounded(fd, largest)
    except Refused as e:
        raise Refused("%s %s" % (relative, e))
    finally:
        os.close(fd)


def kept_file(folder, r):
    """The bytes of run r's kept result file in folder (None: the run kept
    none), Refused unless its record (a model.RunRecord) says what the file
    says: its failures, its unproved checks, the checks it has no line of,
    its figures, and, for a run that ended by itself, what is wrong with the
    file (after what says how it ended). A run without a file claims nothing
    of any check."""
    data = None if r.file is None else read(folder, r.file, KEPT_LARGEST)
    said = results.Run(data, r.status)
    if not r.says_as(said):
        raise Refused("run %d's record does not say what %s says" % (r.run, r.file or "its missing file"))
    # What the file shows comes last; a line before it may say how the run ended (a signal).
    shown = r.problems[len(r.problems) - len(said.problems):] if said.problems else []
    if data is not None and r.status is not None and not r.hung and not r.cut and shown != said.problems:
        raise Refused("run %d's record holds other problems than %s" % (r.run, r.file))
    return data


def kept_probes_file(folder, r):
    """The bytes of the kept result file of run r's probes in folder (None: it made no probes,
    or they kept none), Refused unless the probes' part says what the file says, as kept_file
    holds the checker's."""
    p = r.probes
    if p is None:
        return None
    data = None if p.file is None else read(folder, p.file, KEPT_LARGEST)
    said = results.Run(data, p.status, results.PROBER)
    if not p.says_as(said):
        raise Refused("run %d's probes do not say what %s says" % (r.run, p.file or "their missing file"))
    if data is not None and p.status is not None and not p.hung and p.problems != said.problems:
        raise Refused("run %d's probes hold other problems than %s" % (r.run, p.file))
    return data
