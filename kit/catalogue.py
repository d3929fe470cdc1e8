"""The checker's catalogue (dravlet/catalogue.tsv), read here and nowhere
else: every row checked against its kind, one record of it all (read()),
and, for the build, the same facts as CMake's variables, which
dravlet/catalogue.cmake includes at configure time:

    python3 -m kit.catalogue [--table FILE] --cmake OUT

A row of no kind below, a kind given twice where it stands once, or one
missing, stops both with one line naming the row or the kind.
"""

import os
import re
import sys

from kit import cli, paths

# The rows that stand once: kind -> the pattern of the fields after it.
ONCE = {
    "status": r"not-recorded (\d+)",
    "spawn": r"([a-z0-9-]+) ([a-z_]+)",
    "file": r"([a-z0-9.]+)",
    "switch": r"(--[a-z]+)",
    "window": r"([a-z0-9_]+) (\d+) (\d+)",
    "manifest": r"([a-z.]+) (\d+) ([a-z ]+)",
    "most-runs": r"(\d+)",
    "name": r"(\d+) ([._-]+)",
    "runs": r"([a-z]+)",
    "logs": r"([a-z]+)",
    "run-timeout": r"(\d+) (\d+)",
    "probes-program": r"([a-z-]+) ([a-z0-9.-]+)",
}
# The rows that stand many times: kind -> the pattern of the fields after it.
MANY = {
    "figure": r"([a-z0-9_]+) ([a-z/]+) (\d+) (.+)",
    "measures": r"([a-z0-9-]+)",
    "object": r"([a-z_]+) (Local\\[a-z_]+)",
    "probe": r"([a-z0-9-]+) (\d+) ([a-z_]+)",
    "record": r"(passed|failed|spawn|figure|unproved|summary) (.+)",
}
CHECK = r"([a-z0-9-]+) (\d+) ([a-z_]+) ([a-z0-9_-]+)"
RECORDS = ("passed", "failed", "spawn", "figure", "unproved", "summary")
OBJECTS = ("mutex", "semaphore", "ready", "probe_mutex")
KINDS = "a check, " + ", ".join(list(MANY) + list(ONCE))


class Bad(ValueError):
    """A table that is no catalogue; the message says where."""


def read(path=paths.CATALOGUE):
    """The catalogue at path: {"checks": [(name, line, group, figure or None)], "probes": [(name,
    number, group)], "figures": [(key, unit, count, title)], "measures": [check], "objects":
    {role: stem}, "records": {kind: format}, and each row of ONCE by its kind, as the tuple of its
    fields (numbers as int)}."""
    table = {"checks": [], "probes": [], "figures": [], "measures": [], "objects": {}, "records": {}}
    with open(path, encoding="ascii") as f:
        lines = [line.rstrip("\n") for line in f]
    for line in lines:
        if not line.strip() or line.startswith("#"):
            continue
        words = " ".join(line.split())
        kind, _, rest = words.partition(" ")
        if kind in ONCE or kind in MANY:
            m = re.fullmatch((ONCE if kind in ONCE else MANY)[kind], rest)
        else:
            m = re.fullmatch(CHECK, words)
            kind = "check" if m else kind
        if m is None:
            raise Bad("%s: a row that is no %s, or one of its kind that is not whole: %r" % (path, KINDS,
                                                                                          line.strip()))
        fields = tuple(int(v) if v.isdigit() else v for v in m.groups())
        if kind in ONCE:
            if kind in table:
                raise Bad("%s: a second %s row: %r" % (path, kind, line.strip()))
            table[kind] = fields
        elif kind == "check":
            table["checks"].append((fields[0], fields[1], fields[2], None if fields[3] == "-" else fields[3]))
        elif kind == "figure":
            table["figures"].append(fields)
        elif kind == "probe":
            table["probes"].append(fields)
        elif kind == "measures":
            table["measures"].append(fields[0])
        elif kind == "object":
            table["objects"][fields[0]] = fields[1]
        else:
            table["records"][fields[0]] = m.group(2)
    missing = [k for k in ONCE if k not in table] + [r for r in RECORDS if r not in table["records"]] + \
        ["object %s" % o for o in OBJECTS if o not in table["objects"]]
    if missing:
        raise Bad("%s: no %s row" % (path, ", ".join(missing)))
    names = [c[0] for c in table["checks"]]
    probes = [p[0] for p in table["probes"]]
    twice = [n for i, n in enumerate(names + probes) if n in (names + probes)[:i]] + \
        [str(n) for i, n in enumerate(p[1] for p in table["probes"]) if n in [p[1] for p in table["probes"]][:i]]
    if twice:
        raise Bad("%s: names %s twice: every check and probe has a name and a number of its own" % (path, twice[0]))
    if not probes:
        raise Bad("%s: no probe row" % path)
    unknown = [m for m in table["measures"] if m not in names] + \
        [c[3] for c in table["checks"] if c[3] and c[3] not in [f[0] for f in table["figures"]]] + \
        [table["window"][0]] * (table["window"][0] not in [c[3] for c in table["checks"]]) + \
        [table["spawn"][1]] * (table["spawn"][1] not in [c[2] for c in table["checks"]])
    if unknown:
        raise Bad("%s: names %s, which is no check, figure or group of one" % (path, unknown[0]))
    return table


def _cmake_value(value):
    return '"%s"' % str(value).replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")


# The CMake variables of the rows that stand once: kind -> a variable for each field.
CMAKE_ONCE = {
    "window": ("catalogue_window_figure", "CATALOGUE_WINDOW_LOW", "CATALOGUE_WINDOW_HIGH"),
    "status": ("catalogue_not_recorded",),
    "spawn": ("catalogue_spawn", "catalogue_spawn_group"),
    "file": ("CATALOGUE_RESULT_FILE",),
    "switch": ("catalogue_switch",),
    "manifest": ("catalogue_manifest_file", "catalogue_manifest_format", "catalogue_manifest_kind"),
    "most-runs": ("catalogue_most_runs",),
    "name": ("catalogue_name_longest", "catalogue_name_marks"),
    "runs": ("catalogue_runs_folder",),
    "logs": ("catalogue_logs_folder",),
    "run-timeout": ("catalogue_run_timeout", "catalogue_run_timeout_most"),
    "probes-program": ("catalogue_probes_program", "catalogue_probes_file"),
}


def cmake(table):
    """The catalogue as set() commands of the variables dravlet/catalogue.cmake reads."""
    values = {variable: table[kind][i] for kind, variables in CMAKE_ONCE.items() for i, variable in enumerate(variables)}
    values.update({"catalogue_%s" % column: [c[i] for c in table["checks"]]
                   for i, column in enumerate(("names", "lines", "groups"))})
    values.update({"catalogue_probe_%s" % column: [p[i] for p in table["probes"]]
                   for i, column in enumerate(("names", "lines", "groups"))})
    values["catalogue_figures"] = [f[0] for f in table["figures"]]
    values["catalogue_measures"] = table["measures"]
    values["catalogue_window_group"] = next(c[2] for c in table["checks"] if c[3] == table["window"][0])
    values.update({"figure_count_%s" % f[0]: f[2] for f in table["figures"]})
    values.update({"catalogue_object_%s" % role: stem for role, stem in table["objects"].items()})
    values.update({"catalogue_record_%s" % kind: fmt for kind, fmt in table["records"].items()})
    lines = ["# Made by kit/catalogue.py from %s; do not edit." % "catalogue.tsv"]
    for name, value in values.items():
        value = value if isinstance(value, list) else [value]
        lines.append("set(%s %s)" % (name, " ".join(_cmake_value(v) for v in value)))
    return "\n".join(lines) + "\n"


def main(argv):
    parser = cli.parser("catalogue", "python3 -m kit.catalogue [--table FILE] --cmake OUT", __doc__)
    parser.add_argument("--table", default=paths.CATALOGUE, help="the table (default: the checker's)")
    parser.add_argument("--cmake", required=True, metavar="OUT", help="write CMake's variables to OUT")
    args = parser.parse_args(argv[1:])
    try:
        text = cmake(read(args.table))
    except (OSError, Bad) as e:
        sys.stderr.write("catalogue: %s\n" % e)
        return 1
    try:
        with open(args.cmake) as f:
            if f.read() == text:
                return 0  # unchanged: nothing that depends on it is made again
    except OSError:
        pass
    # The build folder's own subfolder, which a first configure has not made yet.
    os.makedirs(os.path.dirname(os.path.abspath(args.cmake)), exist_ok=True)
    with open(args.cmake, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
