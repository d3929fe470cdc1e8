"""The matrix's model: the report as named records, and report.json, its
one form on disk. The runners (wine_side, pipewire_side, machine) make the
records, the merge reads them from report.json, the queries (queries.py),
the test cases (cases.py) and the writers read them. It runs nothing and
imports none of those.

A report holds one or more machines; a run of the matrix makes a report of
one, a merge one of several, in the same form:

    Report        kind, format, the catalogue of checks, and the rest
    Machine       where a part was made (machine.py) and how: the command,
                  runs, jobs, time limits, PipeWire releases, notes, what was
                  unavailable, its own problems; "source" is the folder the
                  report came from
    WineEntry     one per machine and Wine: every run's record (RunRecord),
                  the Wine's own problems, its decisions when the matrix ran
                  until sure; "skipped" when it could not run
    Cell          one per machine and PipeWire pairing; "skipped" likewise
    Comparison    two Wines of a machine compared check by check
    Absent        a builder whose report is missing

The records are keyword-only: each is built by its fields' names. Each has
one to_json and one from_json (codec.py, typed JSON); from_json takes what came from outside as
untrusted: a field of the wrong type, shape or size, a name that breaks the
name rule, a run number out of range, a kept file's path that leaves its
folder, or an entry that belongs to no machine of the report raises
BadReport, saying where, and a report is held to the caps below.

The grid that every reader shows has a row per check and one for each run's
result file as a whole (ROWS). A run observes a check when its file has the
check's line, or when it stopped in that check (it hung in it, or its file
ends before it), which then counts as failed; a run that hung, or whose file
stops early, fails its result file's row and observes none of the checks
after the one it stopped in.
"""

import dataclasses
import functools
import json
import re
import statistics
import typing
from dataclasses import field

from kit import results, stress

from . import codec
from .codec import BadReport  # noqa: F401 (every reader of a report meets it here)

KIND = "dravlet-tessolin version matrix"
FORMAT = 6
# What from_json reads: 2 lacks the fields that came with 3; 4 brought Windows runners; 5 the
# checks a run left unproved; 6 the probes' program beside the checker in each run.
FORMATS = (2, 3, 4, 5, 6)
TITLE = "dravlet and tessolin across releases"
CATALOGUE = results.CATALOGUE
CHECKS = results.CHECKS
FIGURES = results.FIGURES
RESULT_FILE = "result file"
# The probes' program's rows, a group apart from the checker's: each probe, and its result
# file as a whole.
PROBE_CATALOGUE = results.PROBE_CATALOGUE
PROBES = results.PROBES
PROBES_FILE = "probes' result file"
PROBE_ROWS = PROBES + [PROBES_FILE]
CHECK_ROWS = CHECKS + [RESULT_FILE]
ROWS = CHECK_ROWS + PROBE_ROWS
# The checks that measure the machine's time, and each check's figure (its info line).
MEASURES_THE_MACHINE = results.MEASURES_THE_MACHINE
FIGURE_OF = results.INFO_AFTER
WINDOW = (results.WINDOW_FIGURE, results.WINDOW_LOW, results.WINDOW_HIGH)
# The result files' rows as JUnit cases and command-line names.
RESULT_FILE_CASE = "result-file"
PROBES_FILE_CASE = "probes-result-file"
CASE_OF = {RESULT_FILE: RESULT_FILE_CASE, PROBES_FILE: PROBES_FILE_CASE}
ROW_OF_CASE = {case: row for row, case in CASE_OF.items()}


def case_name(row):
    """A row's name as a JUnit case and on the command line (the result files' have no blank)."""
    return CASE_OF.get(row, row)


_PROBE_ROWS = frozenset(PROBE_ROWS)
# The sets of rows a run's record keeps (those it failed, those it did not observe), one of each:
# thousands of runs have the same few.
_SETS = {}


def _one_of_each(rows):
    return _SETS.setdefault(rows, rows)


def is_probe_row(row):
    return row in _PROBE_ROWS


def rows_for(entries):
    """The grid's rows for these Wines' entries: the checks', and the probes' where any of
    their runs made them."""
    return CHECK_ROWS + (PROBE_ROWS if any(w.made_probes() for w in entries) else [])
# A merge that found nothing to merge: the one case of its report.
NO_BUILDER = "no builder reported"

# The kit's name rule, for a machine and a Wine's label: they name folders.
NAME = r"%s{1,%d}" % (results.NAME_CHARACTER, results.NAME_LONGEST)
NAME_RULE = "letters, digits, %s and %s only, at most %d of them, and not '.' or '..'" % (
    ", ".join("'%s'" % c for c in results.NAME_MARKS[:-1]), "'%s'" % results.NAME_MARKS[-1], results.NAME_LONGEST)
VERDICTS = ("below", "above", "undecided")
COMPARED = ("differs", "same", "undecided")

# What one report may hold at most: above a merge of 20 builders x 3 Wines x
# 300 runs (18,000 runs), and low enough that a report made to be large costs
# a reader seconds, not minutes, and a merge no more memory than
# docs/reports.md says. A run of the matrix is
# held to RUNS_A_WINE (--runs, --max-runs); a merge whose reports together
# pass a cap is refused.
RUNS_A_WINE = results.MOST_RUNS
RUNS_A_REPORT = 20000
WINES_A_REPORT = 500
MACHINES_A_REPORT = 200
CELLS_A_REPORT = 5000
def shown(text):
    """Text for a reader: bytes of a command line or a path that are not UTF-8
    (kept by Python as lone surrogates) shown as \\xNN."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def is_name(text):
    """Whether text is a name by the kit's rule: letters, digits, '.', '_'
    and '-', and not '.' or '..'."""
    return isinstance(text, str) and re.fullmatch(NAME, text) is not None and text not in (".", "..")


def as_name(text):
    """text with each character the name rule does not allow as '-'."""
    return re.sub("(?!%s)." % results.NAME_CHARACTER, "-", text, flags=re.S)


def is_kept_path(text):
    """Whether a kept file's path stays inside its report folder: relative,
    no '..', no empty or '.' part."""
    parts = text.split("/")
    return not text.startswith("/") and "\\" not in text and all(p not in ("", ".", "..") for p in parts)


# ---- the rules fields keep as they are read (codec.rule) ----

POSITIVE = codec.rule(lambda v: v >= 1, "must be a positive whole number")
NOT_NEGATIVE = codec.rule(lambda v: v >= 0, "must not be negative")
A_RUN = codec.rule(lambda v: 1 <= v <= RUNS_A_WINE, "must be a run's number, from 1 to %d" % RUNS_A_WINE)
A_COUNT = codec.rule(lambda v: 0 <= v <= RUNS_A_WINE, "must be a number of runs, from 0 to %d" % RUNS_A_WINE)
SOME_RUNS = codec.rule(lambda v: 1 <= v <= RUNS_A_WINE, "must be a number of runs, from 1 to %d" % RUNS_A_WINE)
FIGURE_VALUES = codec.rule(lambda v: all(k in FIGURES and 0 <= n < 2 ** 32 for k, n in v.items()),
                      "names no figure, or holds a value that is none (a whole number from 0 below 2^32)")
A_NAME = codec.rule(is_name, "breaks the name rule (letters, digits, '.', '_', '-'; not '.' or '..')")
KEPT_PATH = codec.rule(is_kept_path, "leaves the report's folder")
A_RATE = codec.rule(lambda v: 0.0 <= v <= 1.0, "must be a rate from 0 to 1")


def _one_of(values):
    return codec.rule(lambda v: v in values, "must be one of %s" % ", ".join(values))


def _keys_in(names, what):
    return codec.rule(lambda v: all(k in names for k in v), "names something that is no %s" % what)


def _all_names(v):
    return all(is_name(n) for n in v)


def _at_most(count, what):
    return codec.rule(lambda v: len(v) <= count, "holds more than %d %s" % (count, what))


def _band_point(point):
    return len(point) == 3 and 0 <= point[0] <= RUNS_A_WINE and 0 <= point[1] <= point[2] <= 1


def _pair_of_counts(v):
    return len(v) == 2 and all(0 <= n <= RUNS_A_WINE for n in v)


# ---- the records ----

record = functools.partial(dataclasses.dataclass, kw_only=True)

@record
class ProbesRun(codec.Record):
    """The probes' program's part of a run, after the checker's: its exit
    status (None: it did not end by itself), how it was ended when it hung,
    its kept result file, each FAIL line by probe, the probes with no line,
    the unproved ones and what is wrong with its file, as a RunRecord says
    them of the checker's."""
    status: typing.Optional[int]
    hung: typing.Optional[str]
    file: typing.Optional[str] = field(metadata=KEPT_PATH)
    failures: dict[str, str] = field(metadata=_keys_in(PROBES, "probe"))
    missing: list[str] = field(metadata=_keys_in(PROBES, "probe"))
    problems: list[str]
    unproved: list[str] = field(default_factory=list, metadata=_keys_in(PROBES, "probe"))

    @classmethod
    def of_file(cls, said, **rest):
        """The part of what its result file says (said: a results.Run of the probes'); rest: its
        status and the rest of its fields."""
        return cls(failures=said.failures, missing=said.missing, unproved=said.unproved, **rest)

    def says_as(self, said):
        """Whether the part says of every probe what its file (a results.Run) says."""
        return (self.failures, sorted(self.missing), sorted(self.unproved)) == (
            said.failures, sorted(said.missing), sorted(said.unproved))

    def stopped_in(self):
        """The probe the program stopped in (RunRecord.stopped_in)."""
        if self.file is None or not self.missing:
            return None
        return next(name for name in PROBES if name in self.missing)

    def whole_and_right(self):
        return not self.problems and not self.failures and not self.missing and not self.unproved and \
            self.status == 0

    def passed(self):
        return len(PROBES) - len(self.failures) - len(self.missing) - len(self.unproved)


@record
class RunRecord(codec.Record):
    """One run of the checker: its number, exit status (None: it did not end
    by itself), how it was ended when it hung, its kept result file
    (relative to the report's folder), each FAIL line by check, the checks
    with no line, its figures and what is wrong with its file; seconds: how
    long it ran, from its start to its end; unproved: the checks whose tries
    proved nothing either way (a FAIL line and an unproved line), which the
    run neither passed nor failed; probes: the probes' program's part (None:
    the run made none, as before format 6, or never got as far).

    The questions of a row (observed, failed, failure, unproved_in, hung_in)
    are answered for a probe's row, or the probes' result file's, by the
    probes' part: a run with none says nothing of those rows."""
    run: int = field(metadata=A_RUN)
    status: typing.Optional[int]
    hung: typing.Optional[str]
    file: typing.Optional[str] = field(metadata=KEPT_PATH)
    failures: dict[str, str] = field(metadata=_keys_in(CHECKS, "check"))
    missing: list[str] = field(metadata=_keys_in(CHECKS, "check"))
    figures: dict[str, int] = field(metadata=FIGURE_VALUES)
    problems: list[str]
    seconds: typing.Optional[float] = field(default=None, metadata=NOT_NEGATIVE)
    cut: typing.Optional[str] = None
    unproved: list[str] = field(default_factory=list, metadata=_keys_in(CHECKS, "check"))
    probes: typing.Optional[ProbesRun] = None

    @classmethod
    def of_file(cls, said, **rest):
        """A run's record of what its result file says (said: a results.Run);
        rest: its number, status and the rest of its fields."""
        return cls(failures=said.failures, missing=said.missing, figures=said.figures, unproved=said.unproved,
                   **rest)

    def says_as(self, said):
        """Whether the record says of every check and figure what its file (a results.Run) says."""
        return (self.failures, sorted(self.missing), self.figures, sorted(self.unproved)) == (
            said.failures, sorted(said.missing), said.figures, sorted(said.unproved))

    def stopped_in(self):
        """The check the run stopped in: the first with no line in a result
        file that stops early (the run hung in it, or ended in it); None for a
        whole file, for a run that left none (it never got as far as its
        checks) and for a run the matrix cut short."""
        if self.cut or self.file is None or not self.missing:
            return None
        return next(name for name in CHECKS if name in self.missing)

    def excused(self, row, loaded):
        """Whether a run under a load condition (loaded) failed the row for
        the time alone, which the load explains: a check that measures the
        machine, failed with its figure above its window (waits that took too
        long). Never a wrong wait result, nor waits that ended too soon, nor
        a failure without its figure: no load explains those."""
        if not loaded or row not in MEASURES_THE_MACHINE or row not in self.failures:
            return False
        key = FIGURE_OF.get(row)
        return key == WINDOW[0] and self.figures.get(key, -1) > WINDOW[2]

    def observed(self, row, loaded=False):
        """Whether the run says anything of the row: every run of its result
        file; of a check, a run whose file has the check's line, or that
        stopped in it, unless its tries proved nothing or, under a load
        condition (loaded), it failed it for the time alone (excused). A run
        that the matrix cut short or never ran (its deadline, cut) says
        nothing. Worked out once for every row, plainly and loaded, as every reader asks it of
        each (a run's record is not changed once made)."""
        key = "_unobserved_loaded" if loaded else "_unobserved"
        rows = self.__dict__.get(key)
        if rows is None:  # the rows it does not observe, mostly none: small to keep
            rows = self.__dict__[key] = _one_of_each(frozenset(r for r in ROWS if not self._observes(r, loaded)))
        return row not in rows

    def _observes(self, row, loaded):
        if self.cut or self.unproved_in(row) or self.excused(row, loaded):
            return False
        if is_probe_row(row):
            p = self.probes
            return p is not None and (row == PROBES_FILE or row not in p.missing or row == p.stopped_in())
        return row == RESULT_FILE or row not in self.missing or row == self.stopped_in()

    def failed(self, row):
        """Whether the run failed the row: a check with a FAIL line, or the
        one the run stopped in (a hang in a check counts against it), or the
        result file with a problem (it hung, was cut short, is not whole);
        the probes' likewise. Every reader asks it of every row: the rows a run failed are
        worked out once (a run's record is not changed once made)."""
        rows = self.__dict__.get("_failed_rows")
        if rows is None:
            rows = self.__dict__["_failed_rows"] = self._failed_rows()
        return row in rows

    def _failed_rows(self):
        rows = set()
        for part, file_row in ((self, RESULT_FILE), (self.probes, PROBES_FILE)):
            if part is None:
                continue
            rows.update(part.failures)
            if part.stopped_in() is not None:
                rows.add(part.stopped_in())
            if part.problems:
                rows.add(file_row)
        return _one_of_each(frozenset(rows))

    def failure(self, row):
        """What the run says of a check or probe it failed: its FAIL line, or where it stopped."""
        part = self._part(row)
        if row in part.failures:
            return part.failures[row]
        return "%s in this %s: %s" % ("hung" if part.hung else "stopped", "probe" if is_probe_row(row) else "check",
                                      part.hung or "its result file ends before this %s's line" % (
                                          "probe" if is_probe_row(row) else "check"))

    def _part(self, row):
        """What holds the row: the probes' part for theirs, else the run itself."""
        return self.probes if is_probe_row(row) else self

    def unproved_in(self, row):
        """Whether the run's tries proved nothing of the row, either way."""
        part = self._part(row)
        return part is not None and row in part.unproved

    def hung_in(self, row):
        """Whether the program that holds the row hung."""
        part = self._part(row)
        return part is not None and bool(part.hung)

    def whole_and_right(self):
        return not self.problems and not self.failures and not self.missing and not self.unproved and \
            self.status == 0

    def passed(self):
        return len(CHECKS) - len(self.failures) - len(self.missing) - len(self.unproved)


@record
class Decision(codec.Record):
    """A row's decision when the matrix ran until sure: its failure rate's
    95 % confidence sequence (low, high) after runs observations, failed of
    them, lies wholly below the target, wholly above it, or neither (the runs
    ran out); path: (runs, low, high) after each wave, for the page's band."""
    verdict: str = field(metadata=_one_of(VERDICTS))
    runs: int = field(metadata=A_COUNT)
    failed: int = field(metadata=A_COUNT)
    low: float = field(metadata=A_RATE)
    high: float = field(metadata=A_RATE)
    path: list[list[float]] = field(default_factory=list, metadata=codec.rule(
        lambda v: len(v) <= RUNS_A_WINE and all(_band_point(p) for p in v),
        "holds a point that is not [runs, low, high] (0 <= low <= high <= 1), or too many"))


@record
class Compared(codec.Record):
    """One check of two Wines compared: their rates shown to differ, to be
    within the margin of each other, or neither; runs and failed per Wine."""
    verdict: str = field(metadata=_one_of(COMPARED))
    runs: list[int] = field(metadata=codec.rule(_pair_of_counts, "must be two numbers of runs"))
    failed: list[int] = field(metadata=codec.rule(_pair_of_counts, "must be two numbers of runs"))


@record
class Comparison(codec.Record):
    """Two Wines of a machine (labels a and b) compared row by row, until each
    row's rates were shown to differ or to lie within margin (a rate) of each
    other."""
    machine: str = field(metadata=A_NAME)
    a: str = field(metadata=A_NAME)
    b: str = field(metadata=A_NAME)
    margin: float = field(metadata=A_RATE)
    checks: dict[str, Compared] = field(metadata=_keys_in(ROWS, "row of the grid"))


@record
class Spread(codec.Record):
    min: typing.Optional[float]
    median: typing.Optional[float]
    max: typing.Optional[float]


@record
class Stress(codec.Record):
    """The load condition a Wine's runs were made under (kit.stress) and how it
    was applied: the CPUs, the quota, the crowd, chaos's seed; applied False
    when it never was (the Wine did not get as far as its runs)."""
    condition: str = field(metadata=codec.rule(stress.is_one, "is no load condition"))
    cpus: typing.Optional[str] = None
    quota_percent: typing.Optional[int] = None
    crowd: typing.Optional[int] = None
    seed: typing.Optional[int] = None
    applied: bool = False


@record
class WineEntry(codec.Record):
    """A Wine of a machine: its runs' records (runs: the runs asked for, or
    with until-sure those made), its own problems (its version, its prefix,
    its server), its decisions when the matrix ran until sure, and seconds:
    the matrix's whole time for its runs; build: the name the run gave the Wine's build (--build),
    which the history goes by in place of its version. skipped: why it could not run."""
    machine: str = field(metadata=A_NAME)
    label: str = field(metadata=A_NAME)
    launcher: str
    where: str = field(metadata=_one_of(("host", "tree", "runner")))
    version: typing.Optional[str]
    runs: int = field(metadata=A_COUNT)
    problems: list[str]
    run_results: list[RunRecord] = field(metadata=_at_most(RUNS_A_WINE, "runs"))
    skipped: typing.Optional[str]
    decisions: dict[str, Decision] = field(default_factory=dict, metadata=_keys_in(ROWS, "row of the grid"))
    seconds: typing.Optional[float] = field(default=None, metadata=NOT_NEGATIVE)
    stress: typing.Optional[Stress] = None
    build: typing.Optional[str] = field(default=None, metadata=A_NAME)

    @property
    def column(self):
        """Its column in every reader: machine/label."""
        return "%s/%s" % (self.machine, self.label)

    def checks(self):
        """Per check, the runs that passed it (a run the matrix cut short passed nothing)."""
        return {name: sum(1 for r in self.run_results if not r.cut and name not in r.failures and
                          name not in r.missing) for name in CHECKS}

    def probes(self):
        """Per probe, the runs that passed it; every probe 0 where no run made the probes."""
        return {name: sum(1 for r in self.run_results if not r.cut and r.probes is not None and
                          name not in r.probes.failures and name not in r.probes.missing) for name in PROBES}

    def made_probes(self):
        """Whether any of its runs made the probes (a Wine's runs before format 6, or a
        runner's without them, made none)."""
        return any(r.probes is not None for r in self.run_results)

    def figures(self):
        """Per figure, its spread over the runs that gave it."""
        return {key: _spread(self.values(key)) for key in FIGURES}

    def values(self, key):
        """A figure's values over the runs that gave it."""
        return [r.figures[key] for r in self.run_results if key in r.figures]

    @property
    def loaded(self):
        """Whether its runs were made under a load condition."""
        return self.stress is not None

    def observing(self, row):
        """Its runs that observed the row (RunRecord.observed), under its load condition if any."""
        return [r for r in self.run_results if r.observed(row, self.loaded)]

    def awaited(self, row):
        """Whether until sure waits for the row to be decided: not a check that
        measures the machine's time under a load condition, whose runs the
        load may leave all excused, nor a probe's row where no run made the
        probes."""
        if is_probe_row(row) and not self.made_probes():
            return False
        return not self.loaded or row not in MEASURES_THE_MACHINE

    def right(self):
        """Every run of the Wine ended by itself, passed every check with a
        whole file (but for a failure the load excuses), and every probe where
        it made them, and the Wine had no problem of its own; a run the matrix
        cut short (its deadline) counts for nothing either way."""
        return not self.problems and len(self.run_results) == self.runs and all(
            not r.problems and not r.missing and not r.unproved and r.status is not None and
            all(r.excused(row, self.loaded) for row in r.failures) and
            (r.probes is None or r.probes.whole_and_right()) for r in self.run_results if not r.cut)

    def runs_per_minute(self):
        return len(self.run_results) * 60.0 / self.seconds if self.seconds else None

    def median_seconds(self):
        """The median of the seconds its runs took, each from its start to its end."""
        seconds = [r.seconds for r in self.run_results if r.seconds is not None]
        return statistics.median(seconds) if seconds else None

    def to_json(self):
        # What tools read beside the records: worked out here, never read back.
        return dict(super().to_json(), exit_statuses=[r.status for r in self.run_results], checks=self.checks(),
                    probes=self.probes(), figures={k: v.to_json() for k, v in self.figures().items()},
                    runs_per_minute=self.runs_per_minute())


def _spread(values):
    if not values:
        return Spread(min=None, median=None, max=None)
    return Spread(min=min(values), median=statistics.median(values), max=max(values))


@record
class Cell(codec.Record):
    """One PipeWire pairing of a machine: client and daemon releases with the
    upstream versions their packages carry (daemon None: client mode), what
    tessolin did, what it had to print, and whether that was exact; problem:
    why it has no result (it hung, its daemon did not come up); skipped: why
    it could not run."""
    machine: str = field(metadata=A_NAME)
    client_release: str = field(metadata=A_NAME)
    client: typing.Optional[str]
    daemon_release: typing.Optional[str] = field(metadata=A_NAME)
    daemon: typing.Optional[str]
    mode: str = field(metadata=_one_of(("full", "client")))
    status: typing.Optional[int]
    stdout: typing.Optional[str]
    stderr: typing.Optional[str]
    expected: typing.Optional[str]
    problem: typing.Optional[str]
    exact: typing.Optional[bool]
    skipped: typing.Optional[str]

    @property
    def name(self):
        client = "client %s %s" % (self.client_release, self.client or "?")
        if self.mode == "client":
            return "%s, client mode" % client
        return "%s, daemon %s %s" % (client, self.daemon_release, self.daemon or "?")


@record
class UntilSure(codec.Record):
    """How a machine ran until sure: the target rate, the runs a Wine may take
    at most, the pair compared (labels) and the margin within which two rates
    are the same."""
    target: float = field(metadata=A_RATE)
    max_runs: int = field(metadata=SOME_RUNS)
    compare: typing.Optional[list[str]] = field(default=None, metadata=codec.rule(_all_names, "breaks the name rule"))
    margin: float = field(default=0.1, metadata=A_RATE)


@record
class Machine(codec.Record):
    """Where a part of the report was made, and how."""
    name: str = field(metadata=A_NAME)
    kernel: str
    cpu: str
    cores: typing.Optional[int]
    kit_version: str
    dravlet_sha256: typing.Optional[str]
    made: str
    command: str
    runs: int = field(metadata=SOME_RUNS)
    jobs: int = field(metadata=SOME_RUNS)
    run_timeout: int = field(metadata=POSITIVE)
    pipewire_releases: list[str] = field(metadata=codec.rule(_all_names, "names a release that breaks the name rule"))
    unavailable: list[str]
    notes: list[str]
    source: str
    problems: list[str] = field(default_factory=list)
    deadline: typing.Optional[int] = field(default=None, metadata=POSITIVE)
    until_sure: typing.Optional[UntilSure] = None
    probes_sha256: typing.Optional[str] = None


@record
class Absent(codec.Record):
    """A builder without a report: its name, the folder it had (or would have
    had) and why it has none."""
    name: str
    source: str
    reason: str


@record
class Totals(codec.Record):
    tests: int
    failures: int
    skipped: int


@record
class Report(codec.Record):
    kind: str
    format: int
    catalogue: list[list[typing.Any]]
    machines: list[Machine] = field(metadata=_at_most(MACHINES_A_REPORT, "machines"))
    wine: list[WineEntry] = field(metadata=_at_most(WINES_A_REPORT, "Wines"))
    pipewire: list[Cell] = field(metadata=_at_most(CELLS_A_REPORT, "PipeWire cells"))
    absent: list[Absent] = field(metadata=_at_most(MACHINES_A_REPORT, "absent builders"))
    comparisons: list[Comparison] = field(default_factory=list)
    totals: typing.Optional[Totals] = None
    probe_catalogue: list[list[typing.Any]] = field(default_factory=lambda: [list(p) for p in PROBE_CATALOGUE])

    @classmethod
    def from_json(cls, data, where=None):
        """A report as report.json holds it, each field as its type wants it; its totals worked
        out anew. Whether it holds together as a whole, trusted.report_of() asks."""
        if not isinstance(data, dict) or data.get("kind") != KIND:
            raise BadReport("not a report of the matrix")
        if data.get("format") not in FORMATS:
            raise BadReport("of format %s, not %s" % (data.get("format"), FORMAT))
        if data.get("catalogue") != [list(c) for c in CATALOGUE]:
            raise BadReport("made with another catalogue of checks")
        if data.get("format") == FORMAT and data.get("probe_catalogue") != [list(p) for p in PROBE_CATALOGUE]:
            raise BadReport("made with another catalogue of probes")
        report = super().from_json(dict(data, totals=None), "report")
        report.format = FORMAT
        return report

    def nobody(self):
        """No builder reported, nor was one named absent."""
        return not self.machines and not self.absent

    def ran(self):
        """The Wines that ran."""
        return [w for w in self.wine if not w.skipped]

    def machine(self, name):
        return next((m for m in self.machines if m.name == name), None)

    def notes(self):
        """(machine, note) for every machine: what was unavailable, then its notes."""
        return ([(m.name, "unavailable: %s" % u) for m in self.machines for u in m.unavailable] +
                [(m.name, n) for m in self.machines for n in m.notes])


def new_report(machines):
    return Report(kind=KIND, format=FORMAT, catalogue=[list(c) for c in CATALOGUE], machines=list(machines), wine=[],
                  pipewire=[], absent=[])


# ---- report.json ----

def dump(report, f):
    """report.json's text, written to f a Wine at a time, so that a report at
    its caps is never held whole as JSON and as text at once."""
    names = [field.name for field in dataclasses.fields(report)]
    f.write("{\n")
    for i, name in enumerate(names):
        f.write(" %s: " % json.dumps(name))
        if name == "wine":
            f.write("[")
            for j, w in enumerate(report.wine):
                f.write("%s\n  %s" % ("," if j else "", json.dumps(w.to_json(), ensure_ascii=False)))
            f.write("\n ]" if report.wine else "]")
        else:
            f.write(json.dumps(codec.encode(getattr(report, name)), indent=1, ensure_ascii=False))
        f.write(",\n" if i < len(names) - 1 else "\n")
    f.write("}\n")
