"""Reading a folder that came from elsewhere (a builder's, a Windows
runner's), trusting nothing in it: a file is read only when it is a regular
file inside the folder, reached through no symbolic link at any step, and no
larger than the caller allows; anything else is Refused, saying what.
"""

import errno
import os
import stat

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


def open_inside(folder, relative):
    """An fd of the regular file at relative under folder, reached through no
    symbolic link at any step; Refused otherwise."""
    parts = relative.split("/")
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i, part in enumerate(parts):
            last = i == len(parts) - 1
            flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | (0 if last else os.O_DIRECTORY)
            try:
                inner = os.open(part, flags, dir_fd=fd)
            except OSError as e:
                if e.errno in (errno.ELOOP, errno.ENOTDIR):
                    raise Refused("%s goes through a symbolic link or what is no folder" % relative)
                raise Refused("%s cannot be opened (%s)" % (relative, e.strerror))
            os.close(fd)
            fd = inner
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
