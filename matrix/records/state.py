"""What a command keeps between one try and the next in its report folder
(until sure's runs, decide's outcomes): written whole, and read back as
untrusted, since the folder is the user's. A file larger than LARGEST, that
is no JSON, nests too deep, or is not of its kind is Unreadable, saying why
in a few words: a reason to start over, never an error.
"""

import json
import os

from kit import folders

LARGEST = 64 * 1024 * 1024


class Unreadable(Exception):
    """A kept state that cannot be taken up; the message says why."""


def load(path, kind):
    """The state at path as a dict of its kind, or None when there is none;
    Unreadable otherwise. What the dict holds is for the caller to check (see
    taken)."""
    try:
        with open(path, "rb") as f:
            data = f.read(LARGEST + 1)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise Unreadable("it cannot be read: %s" % e.strerror)
    if len(data) > LARGEST:
        raise Unreadable("it is larger than %d MiB" % (LARGEST // 1024 // 1024))
    try:
        state = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError, MemoryError) as e:
        raise Unreadable("it is no state (%s)" % type(e).__name__)
    if not isinstance(state, dict) or state.get("kind") != kind:
        raise Unreadable("it is not the state of %s" % kind)
    return state


def taken(read, state):
    """read(state): what the caller makes of it, any shape it did not expect
    (a missing key, a wrong type, a value out of range) Unreadable."""
    try:
        return read(state)
    except Unreadable:
        raise
    except (KeyError, IndexError, TypeError, AttributeError, ValueError, RecursionError) as e:
        raise Unreadable("it is not as it must be (%s: %s)" % (type(e).__name__, str(e)[:200]))


def save(path, kind, state):
    """The state written whole at path, of its kind."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    folders.write_whole(path, json.dumps(dict(state, kind=kind)))


def forget(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
