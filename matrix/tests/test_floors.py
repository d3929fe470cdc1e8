"""The matrix's folders are floors: a module imports from its own folder and
from folders below it, never from one above. Read from the imports as
written (ast), so that a new import that reaches up, however deep in a
function, is found: the folders' imports of one another must form no circle,
and the entry (__main__.py) is the only module beside the folders.

    test_floors.py scratch=DIR CASE
"""

import ast
import functools
import os
import sys

import harness
from kit import paths

PACKAGE = "matrix"
ENTRY = {"__init__.py", "__main__.py"}


def imported(node, inside):
    """The top folders (or the entry's modules) of the package that an import
    node names, from a module in the folders inside (its path from the
    package's top)."""
    if isinstance(node, ast.Import):
        return [a.name.split(".")[1] for a in node.names if a.name.startswith(PACKAGE + ".")]
    if not isinstance(node, ast.ImportFrom):
        return []
    if node.level:
        # relative: . is the module's own folder, each further dot one up
        path = inside[:max(len(inside) - (node.level - 1), 0)] + (node.module.split(".") if node.module else [])
    elif node.module and node.module.split(".")[0] == PACKAGE:
        path = node.module.split(".")[1:]
    else:
        return []
    # "from .. import x, y" at the top: each name is a folder, or the entry
    return path[:1] if path else [a.name for a in node.names]


def floor_imports(root):
    """{floor: {floor it imports from: first place it does}} of the package at
    root, and the problems of its layout (a module beside the floors)."""
    edges, problems = {}, []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("tests", "__pycache__"))
        inside = os.path.relpath(folder, root).split(os.sep)
        for name in sorted(f for f in files if f.endswith(".py")):
            where = os.path.join(folder, name)
            if inside == ["."]:
                if name not in ENTRY:
                    problems.append("%s is beside the floors, in none" % os.path.relpath(where, root))
                continue
            floor = inside[0]
            with open(where, encoding="utf-8") as f:
                tree = ast.parse(f.read(), where)
            for node in ast.walk(tree):
                for target in imported(node, inside):
                    if target != floor:
                        edges.setdefault(floor, {}).setdefault(target, "%s:%d" % (os.path.relpath(where, root),
                                                                                 node.lineno))
    return edges, problems


def circle(edges):
    """A circle among the floors, as the places that make it, or None."""
    state = {}

    def visit(floor, trail):
        state[floor] = "open"
        for to, place in sorted(edges.get(floor, {}).items()):
            if state.get(to) == "open":
                start = [i for i, (f, _) in enumerate(trail + [(floor, place)]) if f == to][0]
                return [p for _, p in (trail + [(floor, place)])[start:]]
            if to not in state:
                found = visit(to, trail + [(floor, place)])
                if found:
                    return found
        state[floor] = "done"
        return None

    for floor in sorted(edges):
        if floor not in state:
            found = visit(floor, [])
            if found:
                return found
    return None


def problems_of(root):
    edges, problems = floor_imports(root)
    found = circle(edges)
    if found:
        problems.append("the floors import one another in a circle: %s" % " -> ".join(found))
    return problems


def the_matrix(_opts):
    """The package as it is: no circle, nothing beside the floors."""
    return problems_of(os.path.join(paths.TOP, PACKAGE))


def write(root, files):
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "w") as f:
            f.write(text)


# Small packages: each must be refused with the words given, or pass (None).
FIXTURES = {
    "reach-up-in-a-function": ({"low/a.py": "def f():\n    from ..high import b\n",
                                "high/b.py": "from ..low import a\n"}, "low/a.py:2"),
    "reach-up-absolute": ({"low/a.py": "import matrix.high.b\n", "high/b.py": "from matrix.low import a\n"},
                          "high/b.py:1"),
    "module-beside-the-floors": ({"loose.py": "x = 1\n"}, "loose.py is beside the floors"),
    "reach-up-second-name": ({"low/a.py": "from .. import low, high\n", "high/b.py": "from ..low import a\n"},
                             "low/a.py:1"),
    "only-down": ({"low/a.py": "from . import c\n", "low/c.py": "", "high/b.py": "from ..low import a\n",
                   "__main__.py": "from .high import b\n"}, None),
}


def fixture(name, opts):
    files, words = FIXTURES[name]
    root = os.path.join(opts["scratch"], "floors", name, PACKAGE)
    write(root, files)
    problems = problems_of(root)
    if words is None:
        return ["refused: %s" % problems] if problems else []
    if not any(words in p for p in problems):
        return ["not refused with %r: %s" % (words, problems)]
    return []


CASES = dict({"floors-of-the-matrix": the_matrix},
             **{"floors-" + n: functools.partial(fixture, n) for n in FIXTURES})

if __name__ == "__main__":
    sys.exit(harness.main_for(CASES))
