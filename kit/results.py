"""What a result file of the checker says, and whether it is well formed.

The catalogue of checks is the checker's own table (dravlet/catalogue.tsv):
every check in the order it runs, its fixed line number, its group, and the
figure whose info line follows it.

    python3 -m kit.results FILE [--status N]    exit status 0 when FILE is a
                                                whole record of a run (that
                                                exited with N), else 1
"""

import re
import sys

from kit import cli, paths


def _read_table(path):
    """(checks: (name, line, group, figure) rows, figures: (key, unit, count, title) rows,
    {"not_recorded": status, "spawn": name, "window": (figure, low, high), "file": name,
    "switch": word, "objects": {role: name}, "measures": [check], "manifest": (file, format, kind),
    "most_runs": n, "name": (longest, marks)}): every fact of the record and of the runner's contract."""
    checks, figures, words = [], [], {"objects": {}, "measures": []}
    with open(path, encoding="ascii") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split()
            if fields[0] == "figure":
                figures.append((fields[1], fields[2], int(fields[3]), " ".join(fields[4:])))
            elif fields[0] == "status":
                words["not_recorded"] = int(fields[2])
            elif fields[0] == "spawn":
                words["spawn"] = fields[1]
            elif fields[0] == "unproved" and len(fields) == 2:
                words["unproved"] = fields[1]
            elif fields[0] == "window":
                words["window"] = (fields[1], int(fields[2]), int(fields[3]))
            elif fields[0] in ("file", "switch"):
                words[fields[0]] = fields[1]
            elif fields[0] == "object":
                words["objects"][fields[1]] = fields[2]
            elif fields[0] == "measures":
                words["measures"].append(fields[1])
            elif fields[0] == "manifest" and len(fields) >= 4:
                words["manifest"] = (fields[1], int(fields[2]), " ".join(fields[3:]))
            elif fields[0] == "most-runs" and len(fields) == 2:
                words["most_runs"] = int(fields[1])
            elif fields[0] == "name" and len(fields) == 3:
                words["name"] = (int(fields[1]), fields[2])
            elif len(fields) == 4 and re.fullmatch(r"[a-z0-9-]+", fields[0]) and fields[1].isdigit():
                name, number, group, figure = fields
                checks.append((name, int(number), group, None if figure == "-" else figure))
            else:
                raise ValueError("%s: a row that is no check, figure, window, measures, status, spawn, unproved, file, "
                                 "switch, object, manifest, most-runs or name row: %r" % (path, line.strip()))
    return checks, figures, words


_ROWS, _FIGURES, _WORDS = _read_table(paths.CATALOGUE)
# (check, line number), in the order the checks run.
CATALOGUE = [(name, line) for name, line, _, _ in _ROWS]
CHECKS = [name for name, _ in CATALOGUE]
LINES = dict(CATALOGUE)
# The checks that the spawn failure's one line replaces, and the name on that line.
XPROC = [name for name, _, group, _ in _ROWS if group == "xproc"]
SPAWN_NAME = _WORDS["spawn"]
SPAWN_FAILURE = re.compile(r"FAIL %s \(lasterr (\d+)\)" % SPAWN_NAME)
# The figures, in the order their info lines come, and the check each follows; each one's unit,
# the times its measurement goes round, and what it is for a reader.
INFO_AFTER = {name: figure for name, _, _, figure in _ROWS if figure}
FIGURES = list(INFO_AFTER.values())
FIGURE_UNITS = {key: unit for key, unit, _, _ in _FIGURES}
FIGURE_COUNTS = {key: count for key, _, count, _ in _FIGURES}
FIGURE_TITLES = {key: title for key, _, _, title in _FIGURES}
# The exit status of a run whose result file could not be created or lost a line.
NOT_RECORDED = _WORDS["not_recorded"]
# The result file's name, in the folder the checker starts in.
FILE = _WORDS["file"]
# What ends the child's command line; the objects the checker shares with its
# child by name, each "<stem>-<the parent's id>", by role (mutex, semaphore, ready).
CHILD_SWITCH = _WORDS["switch"]
OBJECTS = _WORDS["objects"]
# The figure whose check holds it to a window, and the window's ends in its unit, both in it.
WINDOW_FIGURE, WINDOW_LOW, WINDOW_HIGH = _WORDS["window"]
# The checks that measure the machine's time: a loaded machine fails them on a correct layer.
MEASURES_THE_MACHINE = list(_WORDS["measures"])
# The word of the line that follows the FAIL line of a check whose tries proved nothing either
# way ("info unproved NAME"): the check was neither passed nor failed.
UNPROVED_WORD = _WORDS["unproved"]
UNPROVED_LINE = re.compile(r"info %s (\S+)" % re.escape(UNPROVED_WORD))
# The Windows runner's manifest as the merge reads it; the most runs a column holds; the kit's
# names (a machine's, a column's label): letters, digits and NAME_MARKS, 1 to NAME_LONGEST of
# them, never "." or "..".
MANIFEST_FILE, MANIFEST_FORMAT, MANIFEST_KIND = _WORDS["manifest"]
MOST_RUNS = _WORDS["most_runs"]
NAME_LONGEST, NAME_MARKS = _WORDS["name"]
NAME_CHARACTER = "[A-Za-z0-9%s]" % re.escape(NAME_MARKS)


def whatever_the_load(outcomes=None):
    """outcomes (check: "ok", "FAIL" or "either") with every check that measures the machine
    taken as "either" where outcomes says nothing of it: what a run on a machine of any load
    must show."""
    return dict({name: "either" for name in MEASURES_THE_MACHINE}, **(outcomes or {}))
# The longest line a result file can hold, with its line feed: a FAIL line of the longest name
# with the largest last error (a 32-bit value), or an info line of the largest value.
LONGEST_LINE = max([len("FAIL %s (line %d, lasterr 4294967295)\n" % row) for row in CATALOGUE] +
                   [len("info %s=4294967295\n" % key) for key in FIGURES] +
                   [len("info %s %s\n" % (UNPROVED_WORD, name)) for name, _ in CATALOGUE] +
                   [len("FAIL %s (lasterr 4294967295)\n" % SPAWN_NAME)])


OUTCOMES = ("ok", "FAIL", "unproved", "either", "not ok")


def expected_shape(outcomes, spawned=True):
    """The record patterns of a whole run, given each check's expected outcome.

    outcomes maps a check name to "ok", "FAIL", "unproved" (its FAIL line and
    the unproved line after it), "not ok" (FAIL or unproved) or "either" (any of
    the three) (default "ok"); a FAIL line's lasterr is matched as any number.
    A record is one line, but for an unproved check's two (records()). Returns
    a list of compiled patterns."""
    patterns = []
    for name, line in CATALOGUE:
        if name in XPROC and not spawned:
            if name == XPROC[0]:
                patterns.append(SPAWN_FAILURE)
            continue
        ok = re.escape("ok " + name)
        fail = re.escape("FAIL %s (line %d, lasterr " % (name, line)) + r"\d+\)"
        unproved = fail + re.escape("\ninfo %s %s" % (UNPROVED_WORD, name))
        shapes = {"ok": ok, "FAIL": fail, "unproved": unproved, "not ok": "%s|%s" % (fail, unproved),
                  "either": "%s|%s|%s" % (ok, fail, unproved)}
        patterns.append(re.compile(shapes[outcomes.get(name, "ok")]))
        if name in INFO_AFTER:
            patterns.append(re.compile(r"info %s=\d+" % INFO_AFTER[name]))
    patterns.append(re.compile(r"SUMMARY pass=(\d+) fail=(\d+)"))
    return patterns


def records(lines):
    """The lines of a file as records: each line, but that an unproved line joins the line before
    it (with a line feed between), which a whole file always has as the FAIL line of its check."""
    joined = []
    for line in lines:
        if UNPROVED_LINE.fullmatch(line) and joined:
            joined[-1] += "\n" + line
        else:
            joined.append(line)
    return joined


def check_file(data, outcomes=None, spawned=True, status=None):
    """Checks a result file's bytes against the outcomes expected of it;
    returns a list of problems."""
    problems = []
    outcomes = outcomes or {}
    if status == NOT_RECORDED:
        problems.append("exit status %d: the run could not record its results in full" % status)
    if not data.endswith(b"\n"):
        problems.append("file does not end in a line feed")
    if b"\r" in data:
        problems.append("file holds a carriage return")
    lines = data.decode("ascii", "replace").split("\n")[:-1] if data else []
    for line in lines:
        if len(line) + 1 > LONGEST_LINE:
            problems.append("line longer than %d characters: %r..." % (LONGEST_LINE, line[:LONGEST_LINE]))
    patterns = expected_shape(outcomes, spawned)
    found = records(lines)
    if len(found) != len(patterns):
        # The first record out of place, not all of them: the file itself is kept beside the report.
        wrong = next((i for i, (got, want) in enumerate(zip(found, patterns)) if want.fullmatch(got) is None),
                     min(len(found), len(patterns)))
        problems.append("%d records, expected %d; record %d is %r" % (
            len(found), len(patterns), wrong + 1, found[wrong][:LONGEST_LINE] if wrong < len(found) else "missing"))
        return problems
    for got, want in zip(found, patterns):
        if want.fullmatch(got) is None:
            problems.append("record %r does not match %r" % (got[:2 * LONGEST_LINE], want.pattern))
    summary = patterns[-1].fullmatch(lines[-1])
    if summary:
        passed, failed = int(summary.group(1)), int(summary.group(2))
        fail_lines = sum(1 for line in lines if line.startswith("FAIL "))
        ok_lines = sum(1 for line in lines if line.startswith("ok "))
        if (passed, failed) != (ok_lines, fail_lines):
            problems.append("summary %d/%d but %d ok and %d FAIL lines" % (passed, failed, ok_lines, fail_lines))
        if status is not None and status != failed % 256:
            problems.append("exit status %d, summary fail=%d" % (status, failed))
    return problems


def text(failing=(), figures=None, spawned=True, unproved=()):
    """The whole result file of a run, as the checker writes it: the checks in
    failing fail (lasterr 0), those in unproved are unproved, the others pass;
    figures gives each info line's value (0 where it gives none); spawned
    False puts the spawn failure's line in place of the cross-process checks."""
    lines = []
    for name, line in CATALOGUE:
        if name in XPROC and not spawned:
            if name == XPROC[0]:
                lines.append("FAIL %s (lasterr 0)" % SPAWN_NAME)
        elif name in failing or name in unproved:
            lines.append("FAIL %s (line %d, lasterr 0)" % (name, line))
            if name in unproved:
                lines.append("info %s %s" % (UNPROVED_WORD, name))
        else:
            lines.append("ok %s" % name)
        if name in INFO_AFTER:
            lines.append("info %s=%d" % (INFO_AFTER[name], (figures or {}).get(INFO_AFTER[name], 0)))
    failed = len([n for n in CHECKS if (n in failing or n in unproved) and (spawned or n not in XPROC)]) + \
        (0 if spawned else 1)
    lines.append("SUMMARY pass=%d fail=%d" % (sum(1 for line in lines if line.startswith("ok ")), failed))
    return "".join(line + "\n" for line in lines)


class Run:
    """What one result file says, read once.

    outcomes   each check that has a line: "ok", "FAIL" or "unproved"
    failures   each failed check's FAIL line; after a failed spawn the
               cross-process checks carry the spawn failure's line
    unproved   the checks whose tries proved nothing either way: a FAIL
               line and the unproved line right after it; neither passed
               nor failed
    missing    the checks with no line at all
    figures    each info key's value
    problems   what is wrong with the file's shape, given those outcomes
               (["no result file"] when there is none)
    """

    def __init__(self, data, status=None):
        self.outcomes, self.failures, self.figures, self.unproved = {}, {}, {}, []
        if data is None:
            self.missing, self.problems = list(CHECKS), ["no result file"]
            return
        text = data.decode("ascii", "replace")
        spawned = True
        before = None
        for line in text.splitlines():
            words = line.split(" ", 2)
            unproved = UNPROVED_LINE.fullmatch(line)
            if unproved and before == unproved.group(1) and self.outcomes.get(before) == "FAIL":
                # Only right after its check's FAIL line: anywhere else it is no record (check_file).
                self.outcomes[before] = "unproved"
                del self.failures[before]
                self.unproved.append(before)
            elif words[0] in ("ok", "FAIL") and len(words) > 1 and words[1] in LINES:
                self.outcomes[words[1]] = words[0]
                if words[0] == "FAIL":
                    self.failures[words[1]] = line
            elif SPAWN_FAILURE.fullmatch(line):
                spawned = False
                self.failures.update({name: line for name in XPROC})
            elif words[0] == "info" and re.fullmatch(r"info \w+=\d+", line):
                key, value = words[1].split("=")
                self.figures[key] = int(value)
            before = words[1] if words[0] == "FAIL" and len(words) > 1 else None
        self.missing = [name for name in CHECKS if name not in self.outcomes and name not in self.failures]
        self.problems = check_file(data, self.outcomes, spawned, status)


def read(path, status=None):
    """The Run of the result file at path (which may be missing)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        data = None
    return Run(data, status)


def main(argv):
    parser = cli.parser("results", "python3 -m kit.results FILE [--status N]", __doc__)
    parser.add_argument("file")
    parser.add_argument("--status", type=int, help="the run's exit status, to be checked against the summary")
    args = parser.parse_args(argv[1:])
    problems = read(args.file, args.status).problems
    for problem in problems:
        print("%s: %s" % (args.file, problem.replace("\n", " ")))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
