"""The history's files and their writers, in one table, each made whole
from the one history (records/history.py). A writer is write(path, history)."""

import os

from kit import folders

from . import history_html, history_md
from ..records import history


def save(path, made):
    """history.json, for tools: the history as it is."""
    folders.write_whole(path, lambda f: history.dump(made, f))


WRITERS = [
    ("history.json", save),               # for tools
    ("history.md", history_md.write),     # for a terminal or a merge request
    ("history.html", history_html.write),  # the page for people
]
FILES = [name for name, _ in WRITERS]


def write_all(out, made):
    os.makedirs(out, exist_ok=True)
    for name, write in WRITERS:
        write(os.path.join(out, name), made)
