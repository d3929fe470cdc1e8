"""What a result file of the checker or of the probes' program says, and
whether it is well formed.

The catalogue is the checker's own table (dravlet/catalogue.tsv): every
check in the order it runs, its fixed line number, its group, and the
figure whose info line follows it; every probe of the probes' program, in
the order it runs, with its fixed number and its group. Both programs write
their records in the same words.

    python3 -m kit.results FILE [--probes] [--status N] [--said]
                                                exit status 0 when FILE is a
                                                whole record of a run (that
                                                exited with N), else 1;
                                                --said: then its summary in
                                                words ("27 checks passed, 0
                                                failed"), its problems on
                                                standard error; --probes:
                                                FILE is the probes' program's
"""

import functools
import re
import sys
import typing

from kit import catalogue, cli


_TABLE = catalogue.read()


def _pattern(fmt, *values):
    """The regular expression of a record's format (wsprintfA's), each %s the value given in turn
    (None: any word), each %d and %u any whole number, in a group of its own."""
    given = list(values)
    out = []
    for part in re.split(r"(%[sdu])", fmt):
        if part == "%s":
            value = given.pop(0) if given else None
            out.append("(%s)" % re.escape(value) if value is not None else r"(\S+?)")
        elif part in ("%d", "%u"):
            out.append(r"(\d+)")
        else:
            out.append(re.escape(part))
    return "".join(out)


def record(kind, *values):
    """A record of the result file as the checker writes it: record("failed", name, line, 0)."""
    return _TABLE["records"][kind] % values


# (check, line number), in the order the checks run.
CATALOGUE = [(name, line) for name, line, _, _ in _TABLE["checks"]]
CHECKS = [name for name, _ in CATALOGUE]
LINES = dict(CATALOGUE)
# The checks that the spawn failure's one line replaces, and the name on that line.
SPAWN_NAME, _SPAWN_GROUP = _TABLE["spawn"]
XPROC = [name for name, _, group, _ in _TABLE["checks"] if group == _SPAWN_GROUP]
SPAWN_FAILURE = re.compile(_pattern(_TABLE["records"]["spawn"], SPAWN_NAME))
# The probes, in the order they run, and each one's fixed number.
PROBE_CATALOGUE = [(name, number) for name, number, _ in _TABLE["probes"]]
PROBES = [name for name, _ in PROBE_CATALOGUE]
# The figures, in the order their info lines come, and the check each follows; each one's unit,
# the times its measurement goes round, and what it is for a reader.
INFO_AFTER = {name: figure for name, _, _, figure in _TABLE["checks"] if figure}
FIGURES = list(INFO_AFTER.values())
FIGURE_UNITS = {key: unit for key, unit, _, _ in _TABLE["figures"]}
FIGURE_COUNTS = {key: count for key, _, count, _ in _TABLE["figures"]}
FIGURE_TITLES = {key: title for key, _, _, title in _TABLE["figures"]}
# The exit status of a run whose result file could not be created or lost a line.
NOT_RECORDED = _TABLE["status"][0]
# The result file's name, in the folder the checker starts in.
FILE = _TABLE["file"][0]
# What ends the child's command line; the objects the checker shares with its
# child by name, each "<stem>-<the parent's id>", by role (mutex, semaphore, ready), and the
# probes' program its own (probe_mutex).
CHILD_SWITCH = _TABLE["switch"][0]
OBJECTS = {role: stem for role, stem in _TABLE["objects"].items() if not role.startswith("probe_")}
PROBE_OBJECTS = {role: stem for role, stem in _TABLE["objects"].items() if role.startswith("probe_")}
# The probes' program: its name (its executable, with ".exe") and its result file.
PROBES_PROGRAM, PROBES_FILE = _TABLE["probes-program"]
# The figure whose check holds it to a window, and the window's ends in its unit, both in it.
WINDOW_FIGURE, WINDOW_LOW, WINDOW_HIGH = _TABLE["window"]
# The checks that measure the machine's time: a loaded machine fails them on a correct layer.
MEASURES_THE_MACHINE = list(_TABLE["measures"])
# The line that follows the FAIL line of a check whose tries proved nothing either way: the
# check was neither passed nor failed.
UNPROVED_LINE = re.compile(_pattern(_TABLE["records"]["unproved"]))
# The Windows runner's manifest as the merge reads it; the most runs a column holds; the kit's
# names (a machine's, a column's label): letters, digits and NAME_MARKS, 1 to NAME_LONGEST of
# them, never "." or "..".
MANIFEST_FILE, MANIFEST_FORMAT, MANIFEST_KIND = _TABLE["manifest"]
MOST_RUNS = _TABLE["most-runs"][0]
NAME_LONGEST, NAME_MARKS = _TABLE["name"]
# In a report folder: the runs' folder (<runs>/<label>/<n>/) and the logs'; a run's time limit in
# seconds, by default and at most.
RUNS_FOLDER, = _TABLE["runs"]
LOGS_FOLDER, = _TABLE["logs"]
RUN_TIMEOUT, RUN_TIMEOUT_MOST = _TABLE["run-timeout"]
NAME_CHARACTER = "[A-Za-z0-9%s]" % re.escape(NAME_MARKS)


def whatever_the_load(outcomes=None):
    """outcomes (check: "ok", "FAIL" or "either") with every check that measures the machine
    taken as "either" where outcomes says nothing of it: what a run on a machine of any load
    must show."""
    return dict({name: "either" for name in MEASURES_THE_MACHINE}, **(outcomes or {}))
# The longest line a result file of either program can hold, with its line feed: a FAIL line of
# the longest name with the largest last error (a 32-bit value), or an info line of the largest
# value.
LONGEST_LINE = max([len(record("failed", name, line, 2 ** 32 - 1) + "\n") for name, line in
                    CATALOGUE + PROBE_CATALOGUE] +
                   [len(record("figure", key, 2 ** 32 - 1) + "\n") for key in FIGURES] +
                   [len(record("unproved", name) + "\n") for name, _ in CATALOGUE + PROBE_CATALOGUE] +
                   [len(record("spawn", SPAWN_NAME, 2 ** 32 - 1) + "\n")])
# The summary, the last line: its pass and fail counts.
SUMMARY = re.compile(_pattern(_TABLE["records"]["summary"]))
# The first words of a passed and a failed check's lines, and a figure's line (its key and value).
_PASSED_WORD, _FAILED_WORD = (_TABLE["records"][kind].split(" ")[0] for kind in ("passed", "failed"))
_PASSED = re.compile(re.escape(_PASSED_WORD + " "))
_FAILED = re.compile(re.escape(_FAILED_WORD + " "))
_FIGURE = re.compile(_pattern(_TABLE["records"]["figure"]))
# The first words of an unproved line and of a spawn failure's: a line of neither is neither.
_UNPROVED_WORD, _SPAWN_WORD = (_TABLE["records"][kind].split(" ")[0] for kind in ("unproved", "spawn"))


OUTCOMES = ("ok", "FAIL", "unproved", "either", "not ok", "not FAIL")


class Program(typing.NamedTuple):
    """What a program's result file holds: its entries (checks or probes) in order with their
    fixed numbers, the figure after each that has one, the group that one line (the spawn
    failure's) may stand for, and what a reader calls its entries."""
    name: str
    file: str
    catalogue: list
    info_after: dict
    spawned_group: list
    noun: str

    @property
    def names(self):
        return [name for name, _ in self.catalogue]


CHECKER = Program("dravlet", FILE, CATALOGUE, INFO_AFTER, XPROC, "checks")
PROBER = Program(PROBES_PROGRAM, PROBES_FILE, PROBE_CATALOGUE, {}, [], "probes")


def expected_shape(outcomes, spawned=True, program=CHECKER):
    """The record patterns of a whole run, given each check's expected outcome.

    outcomes maps a check name to "ok", "FAIL", "unproved" (its FAIL line and
    the unproved line after it), "not ok" (FAIL or unproved), "not FAIL" (ok or
    unproved) or "either" (any of the three) (default "ok"); a FAIL line's lasterr is matched as any number.
    A record is one line, but for an unproved check's two (records()). Returns
    a list of compiled patterns."""
    patterns = []
    for name, line in program.catalogue:
        if name in program.spawned_group and not spawned:
            if name == program.spawned_group[0]:
                patterns.append(SPAWN_FAILURE)
            continue
        patterns += _check_shape(name, line, outcomes.get(name, "ok"))
    patterns.append(SUMMARY)
    return patterns


@functools.lru_cache(maxsize=None)
def _check_shape(name, line, outcome):
    """The compiled patterns of one check's records for an outcome, and its figure's after it:
    made once, as every file read asks for the same."""
    ok = _pattern(_TABLE["records"]["passed"], name)
    fail = _pattern(_TABLE["records"]["failed"].replace("%d", str(line)), name)
    unproved = fail + re.escape("\n") + _pattern(_TABLE["records"]["unproved"], name)
    shapes = {"ok": ok, "FAIL": fail, "unproved": unproved, "not ok": "%s|%s" % (fail, unproved),
              "not FAIL": "%s|%s" % (ok, unproved), "either": "%s|%s|%s" % (ok, fail, unproved)}
    made = [re.compile(shapes[outcome])]
    if name in INFO_AFTER:
        made.append(re.compile(_pattern(_TABLE["records"]["figure"], INFO_AFTER[name])))
    return tuple(made)


@functools.lru_cache(maxsize=256)
def _whole_shape(outcomes, spawned, file):
    """One pattern of a whole file, its records' patterns in order, each with its line feed: a
    file it matches has every record right (outcomes: sorted (name, outcome) pairs; file: the
    program's result file, which names it)."""
    program = CHECKER if file == CHECKER.file else PROBER
    return re.compile("".join("(?:%s)\n" % p.pattern for p in expected_shape(dict(outcomes), spawned, program)))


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


def check_file(data, outcomes=None, spawned=True, status=None, program=CHECKER):
    """Checks a result file's bytes (of program's) against the outcomes expected of it;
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
    patterns = expected_shape(outcomes, spawned, program)
    if _whole_shape(tuple(sorted(outcomes.items())), spawned, program.file).fullmatch(
            data.decode("ascii", "replace")):
        found = patterns  # every record as it should be: only the summary's counts are left to check
    else:
        found = records(lines)
    if len(found) != len(patterns):
        # The first record out of place, not all of them: the file itself is kept beside the report.
        wrong = next((i for i, (got, want) in enumerate(zip(found, patterns)) if want.fullmatch(got) is None),
                     min(len(found), len(patterns)))
        problems.append("%d records, expected %d; record %d is %r" % (
            len(found), len(patterns), wrong + 1, found[wrong][:LONGEST_LINE] if wrong < len(found) else "missing"))
        return problems
    for got, want in zip(found if found is not patterns else (), patterns):
        if want.fullmatch(got) is None:
            problems.append("record %r does not match %r" % (got[:2 * LONGEST_LINE], want.pattern))
    summary = patterns[-1].fullmatch(lines[-1])
    if summary:
        passed, failed = int(summary.group(1)), int(summary.group(2))
        fail_lines = sum(1 for line in lines if _FAILED.match(line))
        ok_lines = sum(1 for line in lines if _PASSED.match(line))
        if (passed, failed) != (ok_lines, fail_lines):
            problems.append("summary %d/%d but %d ok and %d FAIL lines" % (passed, failed, ok_lines, fail_lines))
        if status is not None and status != failed % 256:
            problems.append("exit status %d, summary fail=%d" % (status, failed))
    return problems


def text(failing=(), figures=None, spawned=True, unproved=(), program=CHECKER):
    """The whole result file of a run, as the program writes it: the entries in
    failing fail (lasterr 0), those in unproved are unproved, the others pass;
    figures gives each info line's value (0 where it gives none); spawned
    False puts the spawn failure's line in place of the cross-process checks."""
    lines = []
    for name, line in program.catalogue:
        if name in program.spawned_group and not spawned:
            if name == program.spawned_group[0]:
                lines.append(record("spawn", SPAWN_NAME, 0))
        elif name in failing or name in unproved:
            lines.append(record("failed", name, line, 0))
            if name in unproved:
                lines.append(record("unproved", name))
        else:
            lines.append(record("passed", name))
        if name in program.info_after:
            lines.append(record("figure", program.info_after[name], (figures or {}).get(program.info_after[name], 0)))
    failed = len([n for n in program.names if (n in failing or n in unproved) and
                  (spawned or n not in program.spawned_group)]) + (0 if spawned else 1)
    lines.append(record("summary", sum(1 for line in lines if _PASSED.match(line)), failed))
    return "".join(line + "\n" for line in lines)


class Run:
    """What one result file (of program's) says, read once.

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

    def __init__(self, data, status=None, program=CHECKER):
        self.outcomes, self.failures, self.figures, self.unproved = {}, {}, {}, []
        names = dict(program.catalogue)
        if data is None:
            self.missing, self.problems = list(program.names), ["no result file"]
            return
        text = data.decode("ascii", "replace")
        spawned = True
        before = None
        for line in text.splitlines():
            words = line.split(" ", 2)
            unproved = UNPROVED_LINE.fullmatch(line) if words[0] == _UNPROVED_WORD else None
            if unproved and before == unproved.group(1) and self.outcomes.get(before) == "FAIL":
                # Only right after its check's FAIL line: anywhere else it is no record (check_file).
                self.outcomes[before] = "unproved"
                del self.failures[before]
                self.unproved.append(before)
            elif words[0] in (_PASSED_WORD, _FAILED_WORD) and len(words) > 1 and words[1] in names:
                self.outcomes[words[1]] = "ok" if words[0] == _PASSED_WORD else "FAIL"
                if words[0] == _FAILED_WORD:
                    self.failures[words[1]] = line
            elif program.spawned_group and words[0] == _SPAWN_WORD and SPAWN_FAILURE.fullmatch(line):
                spawned = False
                self.failures.update({name: line for name in program.spawned_group})
            elif _FIGURE.fullmatch(line):
                key, value = _FIGURE.fullmatch(line).groups()
                self.figures[key] = int(value)
            before = words[1] if words[0] == _FAILED_WORD and len(words) > 1 else None
        self.missing = [name for name in program.names if name not in self.outcomes and name not in self.failures]
        self.problems = check_file(data, self.outcomes, spawned, status, program)


def read(path, status=None, program=CHECKER):
    """The Run of the result file of program's at path (which may be missing)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        data = None
    return Run(data, status, program)


def main(argv):
    parser = cli.parser("results", "python3 -m kit.results FILE [--probes] [--status N] [--said]", __doc__)
    parser.add_argument("file")
    parser.add_argument("--probes", action="store_true", help="FILE is the probes' program's result file")
    parser.add_argument("--status", type=int, help="the run's exit status, to be checked against the summary")
    parser.add_argument("--said", action="store_true", help="print the summary in words when the file is whole")
    args = parser.parse_args(argv[1:])
    program = PROBER if args.probes else CHECKER
    run = read(args.file, args.status, program)
    for problem in run.problems:
        print("%s: %s" % (args.file, problem.replace("\n", " ")), file=sys.stderr if args.said else sys.stdout)
    if args.said and not run.problems:
        with open(args.file, "rb") as f:
            passed, failed = SUMMARY.fullmatch(f.read().decode("ascii").splitlines()[-1]).groups()
        print("%s %s passed, %s failed" % (passed, program.noun, failed))
    return 1 if run.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
