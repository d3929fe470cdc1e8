"""The matrix's model: the report as named types, made by the runners
(wine_side, pipewire_side, machine) and read by the writers (report_md,
report_xml, report_html, report_svg) and the merge. It runs nothing and
imports no runner.

A report holds one or more machines; a run of the matrix makes a report of
one, a merge one of several, in the same form (report.json):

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

Each type has one to_json and one from_json. from_json takes what came from
outside as untrusted: a field of the wrong type, a name that breaks the
name rule, a run number that is not a positive whole number or a kept file's
path that leaves its folder raises BadReport, saying where.

The grid that every reader shows has a row per check and one for each run's
result file as a whole (ROWS). A run observes a check when its file has the
check's line; a run that hung, or whose file stops early, fails its result
file's row and observes none of the checks it has no line for: counts() of
a check are of the runs that observed it, with the rest told apart (hung, no
line).

Every verdict is a test case (suites()): each check of each run (not
observed: skipped), each run's result file, each Wine's and machine's own
problems, each decision and comparison, each PipeWire cell, each absent
builder. The totals, report.xml and the exit status all come from them.
"""

import dataclasses
import json
import math
import os
import re
import statistics
import typing
from dataclasses import dataclass, field
from typing import NamedTuple

from kit import folders, results

KIND = "dravlet-tessolin version matrix"
FORMAT = 3
FORMATS = (2, 3)  # what from_json reads: format 2 lacks the fields that came with 3
TITLE = "dravlet and tessolin across releases"
CATALOGUE = results.CATALOGUE
CHECKS = results.CHECKS
FIGURES = results.FIGURES
RESULT_FILE = "result file"
ROWS = CHECKS + [RESULT_FILE]
# The result file's row as a JUnit case and a command-line name.
RESULT_FILE_CASE = "result-file"
# A merge that found nothing to merge: the one case of its report.
NO_BUILDER = "no builder reported"

# The kit's name rule, for a machine and a Wine's label: they name folders.
NAME = r"[A-Za-z0-9._-]{1,100}"
VERDICTS = ("below", "above", "undecided")
COMPARED = ("differs", "same", "undecided")

# What one report may hold at most: far above a merge of 20 builders x 3 Wines
# x 300 runs (18,000 runs), and low enough that a report made to be large
# costs a reader seconds, not minutes or gigabytes. A run of the matrix is
# held to RUNS_A_WINE (--runs, --max-runs); a merge whose reports together
# pass a cap is refused.
RUNS_A_WINE = 10000
RUNS_A_REPORT = 50000
WINES_A_REPORT = 500
MACHINES_A_REPORT = 200
CELLS_A_REPORT = 5000
# What one field may hold at most: a whole number within what a float holds
# exactly, a number of ordinary size, and a text of a few lines' length (a
# FAIL line, a version, a command line, a problem, what tessolin printed).
LARGEST_WHOLE = 2 ** 53
LARGEST_NUMBER = 1e15
LONGEST_TEXT = 16384


class BadReport(ValueError):
    """What came in is not a report of this model; the message says where."""


def shown(text):
    """Text for a reader: bytes of a command line or a path that are not UTF-8
    (kept by Python as lone surrogates) shown as \\xNN."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def is_name(text):
    """Whether text is a name by the kit's rule: letters, digits, '.', '_'
    and '-', and not '.' or '..'."""
    return isinstance(text, str) and re.fullmatch(NAME, text) is not None and text not in (".", "..")


def is_kept_path(text):
    """Whether a kept file's path stays inside its report folder: relative,
    no '..', no empty or '.' part."""
    parts = text.split("/")
    return not text.startswith("/") and "\\" not in text and all(p not in ("", ".", "..") for p in parts)


# ---- reading JSON into the types, once, with every field checked ----

def _rule(check, words):
    return {"check": check, "words": words}


POSITIVE = _rule(lambda v: v >= 1, "must be a positive whole number")
NOT_NEGATIVE = _rule(lambda v: v >= 0, "must not be negative")
A_RUN = _rule(lambda v: 1 <= v <= RUNS_A_WINE, "must be a run's number, from 1 to %d" % RUNS_A_WINE)
A_COUNT = _rule(lambda v: 0 <= v <= RUNS_A_WINE, "must be a number of runs, from 0 to %d" % RUNS_A_WINE)
SOME_RUNS = _rule(lambda v: 1 <= v <= RUNS_A_WINE, "must be a number of runs, from 1 to %d" % RUNS_A_WINE)
FIGURE_VALUES = _rule(lambda v: all(k in FIGURES and 0 <= n < 2 ** 32 for k, n in v.items()),
                      "names no figure, or holds a value that is none (a whole number from 0 below 2^32)")
A_NAME = _rule(is_name, "breaks the name rule (letters, digits, '.', '_', '-'; not '.' or '..')")
KEPT_PATH = _rule(is_kept_path, "leaves the report's folder")
A_RATE = _rule(lambda v: 0.0 <= v <= 1.0, "must be a rate from 0 to 1")


def _one_of(values):
    return _rule(lambda v: v in values, "must be one of %s" % ", ".join(values))


def _keys_in(names, what):
    return _rule(lambda v: all(k in names for k in v), "names something that is no %s" % what)


def _all_names(v):
    return all(is_name(n) for n in v)


def _at_most(count, what):
    return _rule(lambda v: len(v) <= count, "holds more than %d %s" % (count, what))


def _band_point(point):
    return len(point) == 3 and 0 <= point[0] <= RUNS_A_WINE and 0 <= point[1] <= point[2] <= 1


def _pair_of_counts(v):
    return len(v) == 2 and all(0 <= n <= RUNS_A_WINE for n in v)


def _decode(kind, value, where):
    """value as the type kind (an annotation), or BadReport."""
    if kind is typing.Any:
        return value
    origin, args = typing.get_origin(kind), typing.get_args(kind)
    if origin is typing.Union:
        if value is None and type(None) in args:
            return None
        kind = next(a for a in args if a is not type(None))
        origin, args = typing.get_origin(kind), typing.get_args(kind)
    if origin is list:
        if not isinstance(value, list):
            raise BadReport("%s is not a list" % where)
        return [_decode(args[0], v, "%s[%d]" % (where, i)) for i, v in enumerate(value)]
    if origin is dict:
        if not isinstance(value, dict):
            raise BadReport("%s is not an object" % where)
        for k in value:
            _decode(str, k, "%s's key" % where)
        return {k: _decode(args[1], v, "%s.%s" % (where, k)) for k, v in value.items()}
    if dataclasses.is_dataclass(kind):
        return kind.from_json(value, where)
    wrong = {
        bool: not isinstance(value, bool),
        int: not isinstance(value, int) or isinstance(value, bool),
        float: not isinstance(value, (int, float)) or isinstance(value, bool) or
        (isinstance(value, float) and not math.isfinite(value)),
        str: not isinstance(value, str),
    }[kind]
    if wrong:
        raise BadReport("%s is not a %s" % (where, {bool: "true or false", int: "whole number", float: "number",
                                                    str: "string"}[kind]))
    if kind is int and abs(value) > LARGEST_WHOLE:
        raise BadReport("%s is larger than %d" % (where, LARGEST_WHOLE))
    if kind is float and abs(value) > LARGEST_NUMBER:
        raise BadReport("%s is larger than %g" % (where, LARGEST_NUMBER))
    if kind is str:
        if len(value) > LONGEST_TEXT:
            raise BadReport("%s is longer than %d characters" % (where, LONGEST_TEXT))
        if _SURROGATE.search(value):
            raise BadReport("%s is not text (it holds a lone surrogate)" % where)
    return float(value) if kind is float else value


_SURROGATE = re.compile("[\ud800-\udfff]")


class _Record:
    """to_json and from_json for a dataclass of this model. A field's
    metadata may hold a rule its value must keep ("check", "words")."""

    def to_json(self):
        return {f.name: _encode(getattr(self, f.name)) for f in dataclasses.fields(self)}

    @classmethod
    def from_json(cls, data, where=None):
        where = where or cls.__name__
        if not isinstance(data, dict):
            raise BadReport("%s is not an object" % where)
        hints = typing.get_type_hints(cls)
        values = {}
        for f in dataclasses.fields(cls):
            if f.name not in data:
                if f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING:
                    raise BadReport("%s has no %s" % (where, f.name))
                continue
            value = _decode(hints[f.name], data[f.name], "%s.%s" % (where, f.name))
            rule = f.metadata.get("check")
            if rule is not None and value is not None and not rule(value):
                raise BadReport("%s.%s %s" % (where, f.name, f.metadata["words"]))
            values[f.name] = value
        return cls(**values)


def _encode(value):
    if isinstance(value, _Record):
        return value.to_json()
    if isinstance(value, list):
        return [_encode(v) for v in value]
    if isinstance(value, dict):
        return {k: _encode(v) for k, v in value.items()}
    return value


# ---- the records ----

@dataclass
class RunRecord(_Record):
    """One run of the checker: its number, exit status (None: it did not end
    by itself), how it was ended when it hung, its kept result file
    (relative to the report's folder), each FAIL line by check, the checks
    with no line, its figures and what is wrong with its file; seconds: how
    long it ran, from its start to its end."""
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

    def stopped_in(self):
        """The check the run stopped in: the first with no line in a result
        file that stops early (the run hung in it, or ended in it); None for a
        whole file, for a run that left none (it never got as far as its
        checks) and for a run the matrix cut short."""
        if self.cut or self.file is None or not self.missing:
            return None
        return next(name for name in CHECKS if name in self.missing)

    def observed(self, row):
        """Whether the run says anything of the row: every run of its result
        file; of a check, a run whose file has the check's line, or that
        stopped in it. A run that the matrix cut short or never ran (its
        deadline, cut) says nothing."""
        if self.cut:
            return False
        return row == RESULT_FILE or row not in self.missing or row == self.stopped_in()

    def failed(self, row):
        """Whether the run failed the row: a check with a FAIL line, or the
        one the run stopped in (a hang in a check counts against it), or the
        result file with a problem (it hung, was cut short, is not whole)."""
        if row == RESULT_FILE:
            return bool(self.problems)
        return row in self.failures or row == self.stopped_in()

    def failure(self, row):
        """What the run says of a check it failed: its FAIL line, or where it stopped."""
        if row in self.failures:
            return self.failures[row]
        return "%s in this check: %s" % ("hung" if self.hung else "stopped", self.hung or "its result file ends "
                                         "before this check's line")

    def whole_and_right(self):
        return not self.problems and not self.failures and not self.missing and self.status == 0

    def passed(self):
        return len(CHECKS) - len(self.failures) - len(self.missing)


@dataclass
class Decision(_Record):
    """A row's decision when the matrix ran until sure: its failure rate's
    95 % confidence sequence (low, high) after runs observations, failed of
    them, lies wholly below the target, wholly above it, or neither (the runs
    ran out); path: (runs, low, high) after each wave, for the page's band."""
    verdict: str = field(metadata=_one_of(VERDICTS))
    runs: int = field(metadata=A_COUNT)
    failed: int = field(metadata=A_COUNT)
    low: float = field(metadata=A_RATE)
    high: float = field(metadata=A_RATE)
    path: list[list[float]] = field(default_factory=list, metadata=_rule(
        lambda v: len(v) <= RUNS_A_WINE and all(_band_point(p) for p in v),
        "holds a point that is not [runs, low, high] (0 <= low <= high <= 1), or too many"))


@dataclass
class Compared(_Record):
    """One check of two Wines compared: their rates shown to differ, to be
    within the margin of each other, or neither; runs and failed per Wine."""
    verdict: str = field(metadata=_one_of(COMPARED))
    runs: list[int] = field(metadata=_rule(_pair_of_counts, "must be two numbers of runs"))
    failed: list[int] = field(metadata=_rule(_pair_of_counts, "must be two numbers of runs"))


@dataclass
class Comparison(_Record):
    """Two Wines of a machine (labels a and b) compared row by row, until each
    row's rates were shown to differ or to lie within margin (a rate) of each
    other."""
    machine: str = field(metadata=A_NAME)
    a: str = field(metadata=A_NAME)
    b: str = field(metadata=A_NAME)
    margin: float = field(metadata=A_RATE)
    checks: dict[str, Compared] = field(metadata=_keys_in(ROWS, "row of the grid"))


@dataclass
class Spread(_Record):
    min: typing.Optional[float]
    median: typing.Optional[float]
    max: typing.Optional[float]


@dataclass
class WineEntry(_Record):
    """A Wine of a machine: its runs' records (runs: the runs asked for, or
    with until-sure those made), its own problems (its version, its prefix,
    its server), its decisions when the matrix ran until sure, and seconds:
    the matrix's whole time for its runs. skipped: why it could not run."""
    machine: str = field(metadata=A_NAME)
    label: str = field(metadata=A_NAME)
    launcher: str
    where: str = field(metadata=_one_of(("host", "tree")))
    version: typing.Optional[str]
    runs: int = field(metadata=A_COUNT)
    problems: list[str]
    run_results: list[RunRecord] = field(metadata=_at_most(RUNS_A_WINE, "runs"))
    skipped: typing.Optional[str]
    decisions: dict[str, Decision] = field(default_factory=dict, metadata=_keys_in(ROWS, "row of the grid"))
    seconds: typing.Optional[float] = field(default=None, metadata=NOT_NEGATIVE)

    @property
    def column(self):
        """Its column in every reader: machine/label."""
        return "%s/%s" % (self.machine, self.label)

    def checks(self):
        """Per check, the runs that passed it (a run the matrix cut short passed nothing)."""
        return {name: sum(1 for r in self.run_results if not r.cut and name not in r.failures and
                          name not in r.missing) for name in CHECKS}

    def figures(self):
        return {key: _spread(per_run(self.run_results, key)) for key in FIGURES}

    def right(self):
        """Every run of the Wine ended by itself, passed every check with a
        whole file, and the Wine had no problem of its own."""
        return not self.problems and len(self.run_results) == self.runs and all(
            r.whole_and_right() for r in self.run_results)

    def runs_per_minute(self):
        return len(self.run_results) * 60.0 / self.seconds if self.seconds else None

    def to_json(self):
        # What tools read beside the records: worked out here, never read back.
        return dict(super().to_json(), exit_statuses=[r.status for r in self.run_results], checks=self.checks(),
                    figures={k: v.to_json() for k, v in self.figures().items()},
                    runs_per_minute=self.runs_per_minute())


def per_run(records, key):
    """A figure's values over the runs that gave it."""
    return [r.figures[key] for r in records if key in r.figures]


def _spread(values):
    if not values:
        return Spread(None, None, None)
    return Spread(min(values), statistics.median(values), max(values))


@dataclass
class Cell(_Record):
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


@dataclass
class UntilSure(_Record):
    """How a machine ran until sure: the target rate, the runs a Wine may take
    at most, the pair compared (labels) and the margin within which two rates
    are the same."""
    target: float = field(metadata=A_RATE)
    max_runs: int = field(metadata=SOME_RUNS)
    compare: typing.Optional[list[str]] = field(default=None, metadata=_rule(_all_names, "breaks the name rule"))
    margin: float = field(default=0.1, metadata=A_RATE)


@dataclass
class Machine(_Record):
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
    pipewire_releases: list[str] = field(metadata=_rule(_all_names, "names a release that breaks the name rule"))
    unavailable: list[str]
    notes: list[str]
    source: str
    problems: list[str] = field(default_factory=list)
    deadline: typing.Optional[int] = field(default=None, metadata=POSITIVE)
    until_sure: typing.Optional[UntilSure] = None


@dataclass
class Absent(_Record):
    """A builder without a report: its name, the folder it had (or would have
    had) and why it has none."""
    name: str
    source: str
    reason: str


@dataclass
class Totals(_Record):
    tests: int
    failures: int
    skipped: int


@dataclass
class Report(_Record):
    kind: str
    format: int
    catalogue: list[list[typing.Any]]
    machines: list[Machine] = field(metadata=_at_most(MACHINES_A_REPORT, "machines"))
    wine: list[WineEntry] = field(metadata=_at_most(WINES_A_REPORT, "Wines"))
    pipewire: list[Cell] = field(metadata=_at_most(CELLS_A_REPORT, "PipeWire cells"))
    absent: list[Absent] = field(metadata=_at_most(MACHINES_A_REPORT, "absent builders"))
    comparisons: list[Comparison] = field(default_factory=list)
    totals: typing.Optional[Totals] = None

    @classmethod
    def from_json(cls, data, where=None):
        """A report as report.json holds it; its totals worked out anew."""
        if not isinstance(data, dict) or data.get("kind") != KIND:
            raise BadReport("not a report of the matrix")
        if data.get("format") not in FORMATS:
            raise BadReport("of format %s, not %s" % (data.get("format"), FORMAT))
        if data.get("catalogue") != [list(c) for c in CATALOGUE]:
            raise BadReport("made with another catalogue of checks")
        report = super().from_json(dict(data, totals=None), "report")
        report.format = FORMAT
        report.consistent()
        return report.finish()

    def consistent(self):
        """BadReport unless the report holds together: every Wine, cell and
        comparison belongs to a machine of this report, each stands once,
        decisions belong to a machine that ran until sure, comparisons to
        Wines of their machine, counts within their runs, and the whole
        within the caps."""
        names = [m.name for m in self.machines]
        if len(set(names)) != len(names):
            raise BadReport("holds a machine twice")
        machines = {m.name: m for m in self.machines}
        entries = [("report.wine[%d]" % i, e) for i, e in enumerate(self.wine)] + \
            [("report.pipewire[%d]" % i, c) for i, c in enumerate(self.pipewire)] + \
            [("report.comparisons[%d]" % i, c) for i, c in enumerate(self.comparisons)]
        for where, e in entries:
            if e.machine not in machines:
                raise BadReport("%s belongs to the machine %s, which the report does not hold" % (where, e.machine))
        columns = [w.column for w in self.wine]
        if len(set(columns)) != len(columns):
            raise BadReport("holds a Wine twice")
        self.within_caps()
        kept = set()
        for i, w in enumerate(self.wine):
            _consistent_wine("report.wine[%d]" % i, w, machines[w.machine], kept)
        for i, c in enumerate(self.comparisons):
            labels = {w.label for w in self.wine if w.machine == c.machine}
            if c.a not in labels or c.b not in labels or c.a == c.b:
                raise BadReport("report.comparisons[%d] compares what are not two Wines of %s" % (i, c.machine))
            for row, v in c.checks.items():
                if v.failed[0] > v.runs[0] or v.failed[1] > v.runs[1]:
                    raise BadReport("report.comparisons[%d].checks.%s counts more failed runs than runs" % (i, row))

    def within_caps(self):
        """BadReport when the report holds more than a report may."""
        for what, count, cap in (("machines", len(self.machines), MACHINES_A_REPORT),
                                  ("Wines", len(self.wine), WINES_A_REPORT),
                                  ("PipeWire cells", len(self.pipewire), CELLS_A_REPORT),
                                  ("absent builders", len(self.absent), MACHINES_A_REPORT),
                                  ("runs", sum(len(w.run_results) for w in self.wine), RUNS_A_REPORT)):
            if count > cap:
                raise BadReport("holds more than %d %s" % (cap, what))

    def nobody(self):
        """No builder reported, nor was one named absent."""
        return not self.machines and not self.absent

    def finish(self):
        """The report with its totals, counted once before anything is written."""
        self.totals = Totals(**counts([case for suite in suites(self) for case in suite.cases]))
        return self

    def ran(self):
        """The Wines that ran."""
        return [w for w in self.wine if not w.skipped]

    def machine(self, name):
        return next((m for m in self.machines if m.name == name), None)

    def notes(self):
        """(machine, note) for every machine: what was unavailable, then its notes."""
        return ([(m.name, "unavailable: %s" % u) for m in self.machines for u in m.unavailable] +
                [(m.name, n) for m in self.machines for n in m.notes])

    def came_out_right(self):
        """No test case failed: every Wine, run and PipeWire cell that could run
        came out right, and every builder reported."""
        return self.totals.failures == 0


def _consistent_wine(where, w, machine, kept):
    """BadReport unless the Wine's runs and decisions hold together; kept: the
    kept files of the report's runs so far (each run keeps its own)."""
    numbers = set()
    for j, r in enumerate(w.run_results):
        if r.run in numbers:
            raise BadReport("%s holds run %d twice" % (where, r.run))
        numbers.add(r.run)
        if set(r.failures) & set(r.missing):
            raise BadReport("%s.run_results[%d] has a check both failed and missing" % (where, j))
        if r.file is not None:
            if r.file in kept:
                raise BadReport("%s.run_results[%d].file is kept by another run too" % (where, j))
            kept.add(r.file)
    if w.decisions and machine.until_sure is None:
        raise BadReport("%s has decisions, but its machine did not run until sure" % where)
    for row, d in w.decisions.items():
        if d.failed > d.runs or d.low > d.high:
            raise BadReport("%s.decisions.%s counts more failed runs than runs, or its bounds cross" % (where, row))


def new_report(machines):
    return Report(KIND, FORMAT, [list(c) for c in CATALOGUE], machines, [], [], [])


# ---- the Wine side ----

def run_record(n, path, out, status, hung=None, started=True, seconds=None, cut=None):
    """Run n's record, from its result file at path (read once) and its exit
    status: None when it did not end by itself, because it hung (hung says
    how it was ended), it was under way when its Wine's sandbox ended, or it
    never started (started False); cut says why the matrix itself stopped it
    or never ran it (its deadline): such a run counts for nothing."""
    run = results.read(path, status)
    if cut is not None:
        problems = []
    elif hung is not None:
        problems = [hung]
    elif not started:
        problems = ["never started: the Wine had stopped (see its own problems)"]
    elif status is None:
        problems = ["the run did not finish"]
    else:
        problems = run.problems
    return RunRecord(n, status, hung, os.path.relpath(path, out) if os.path.exists(path) else None,
                     run.failures, run.missing, run.figures, problems, seconds, cut)


def wine_entry(machine, label, launcher, where, version, runs, records, problems, decisions=None, seconds=None):
    return WineEntry(machine, label, launcher, where, version, runs, list(problems), list(records), None,
                     dict(decisions or {}), seconds)


def skipped_wine(machine, label, launcher, where, reason):
    """The entry of a Wine that could not run."""
    return WineEntry(machine, label, launcher, where, None, 0, [], [], reason)


class Count(NamedTuple):
    """A row of the grid under a Wine: the runs that failed it, of the runs
    that observed it; the runs that did not, told apart: hung, or with no
    line for the check."""
    failed: int
    runs: int
    hung: int
    no_line: int

    def said(self):
        """"3 of 20 runs failed", "0 of 3 runs failed; 1 hung, not observed"."""
        unseen = ["%d hung" % self.hung] * bool(self.hung) + ["%d with no line" % self.no_line] * bool(self.no_line)
        return "%d of %d runs failed%s" % (self.failed, self.runs, "; %s, not observed" % ", ".join(unseen)
                                          if unseen else "")

    def text(self):
        """"3/20", "0/3, 1 hung", "2/9, 1 with no line"."""
        said = "%d/%d" % (self.failed, self.runs)
        if self.hung:
            said += ", %d hung" % self.hung
        if self.no_line:
            said += ", %d with no line" % self.no_line
        return said


def count(entry, row):
    records = [r for r in entry.run_results if not r.cut]
    seen = [r for r in records if r.observed(row)]
    unseen = [r for r in records if not r.observed(row)]
    hung = sum(1 for r in unseen if r.hung)
    return Count(sum(1 for r in seen if r.failed(row)), len(seen), hung, len(unseen) - hung)


def failed_runs(entry, row):
    """The numbers of a Wine's runs that failed a row of the grid."""
    return [r.run for r in entry.run_results if r.observed(row) and r.failed(row)]


# ---- the PipeWire side ----

def cell(machine, client, daemon, result=None, problem=None):
    """One pairing's cell. client and daemon are (release, upstream version)
    pairs, daemon None for client mode; result is what tessolin did
    (procs.Result), or problem says why it has none."""
    expected = "client=%s\n" % client[1]
    if daemon is not None:
        expected += "daemon=%s\n" % daemon[1]
    exact = result is not None and result.status == 0 and result.stdout == expected and not result.stderr
    return Cell(machine, client[0], client[1], daemon[0] if daemon else None, daemon[1] if daemon else None,
                "full" if daemon else "client", result.status if result else None,
                result.stdout if result else "", result.stderr if result else "", expected, problem, exact, None)


def skipped_cell(machine, client, daemon, reason):
    """A pairing that could not run; client and daemon are (release, version or None)."""
    return dataclasses.replace(cell(machine, client, daemon, problem=reason), expected=None, exact=None,
                               skipped=reason)


class GridRow(NamedTuple):
    """A client release's row of a machine's PipeWire grid: its cells against each
    daemon release, then client mode, in the order the grid was run."""
    release: str
    version: typing.Optional[str]
    cells: list


def grid_rows(report, machine):
    """The machine's PipeWire grid as rows, in the order pipewire_side ran it (each
    client release's pairings, then its client mode); and the daemons' (release,
    version) heads."""
    rows = []
    for c in (c for c in report.pipewire if c.machine == machine):
        if not rows or rows[-1].release != c.client_release:
            rows.append(GridRow(c.client_release, c.client, []))
        rows[-1].cells.append(c)
    heads = [(c.daemon_release, c.daemon) for c in rows[0].cells if c.mode == "full"] if rows else []
    versions = {}
    for row in rows:
        for c in row.cells:
            if c.daemon:
                versions[c.daemon_release] = c.daemon
    return rows, [(release, versions.get(release)) for release, _ in heads]


def not_run(report):
    """(where, why) of every Wine that could not run, and of each machine's PipeWire
    cells that could not, grouped by the reason: never a silent absence."""
    found = [(w.column, w.skipped) for w in report.wine if w.skipped]
    counts = {}
    for c in report.pipewire:
        if c.skipped:
            counts[(c.machine, c.skipped)] = counts.get((c.machine, c.skipped), 0) + 1
    return found + [("%s: %d PipeWire cell%s" % (m, n, "s" if n > 1 else ""), why)
                    for (m, why), n in counts.items()]


# ---- test cases ----

class Case(NamedTuple):
    """One test case: outcome "passed", "failed" or "skipped"; message: the
    failure's or the skip's one line; details: more, for a failure."""
    classname: str
    name: str
    outcome: str
    message: typing.Optional[str] = None
    details: typing.Optional[str] = None


class Suite(NamedTuple):
    hostname: str
    made: typing.Optional[str]
    name: str
    properties: list
    cases: list


def _failed(classname, name, problems):
    return Case(classname, name, "failed", problems[0], "\n".join(problems))


def _run_cases(classname, w):
    for run in w.run_results:
        n = run.run
        if run.cut:
            for name in CHECKS + [RESULT_FILE_CASE]:
                yield Case(classname, "%s (run %d)" % (name, n), "skipped", run.cut)
            continue
        kept = "kept: %s" % (run.file or "no result file was kept")
        for name in CHECKS:
            case = "%s (run %d)" % (name, n)
            if run.failed(name):
                yield Case(classname, case, "failed", run.failure(name), kept)
            elif name in run.missing:
                yield Case(classname, case, "skipped", "not observed: " + (
                    "the run hung" if run.hung else "no line for this check"))
            else:
                yield Case(classname, case, "passed")
        case = "%s (run %d)" % (RESULT_FILE_CASE, n)
        if run.problems:
            yield Case(classname, case, "failed", run.problems[0], "%s\n%s" % (kept, "\n".join(run.problems)))
        else:
            yield Case(classname, case, "passed")


def decision_text(d, target):
    """"below 10 % after 74 runs", "above 10 % after 12 runs", "undecided after 300 runs"."""
    if d.verdict == "undecided":
        return "undecided after %d runs" % d.runs
    return "%s %s %% after %d runs" % (d.verdict, _percent(target), d.runs)


def _percent(rate):
    return "%g" % round(rate * 100, 2)


def _decision_cases(classname, w, target):
    for row, d in w.decisions.items():
        name = "decision: %s" % (RESULT_FILE_CASE if row == RESULT_FILE else row)
        said = "%s (%d of %d failed; 95 %% sequence %s %%–%s %%)" % (
            decision_text(d, target), d.failed, d.runs, _percent(d.low), _percent(d.high))
        outcome = {"below": "passed", "above": "failed", "undecided": "skipped"}[d.verdict]
        yield Case(classname, name, outcome, said if outcome != "passed" else None,
                   said if outcome == "failed" else None)


def compared_text(c, margin):
    return {"differs": "differs", "same": "same within %s points" % _percent(margin),
            "undecided": "undecided"}[c.verdict]


def _comparison_cases(comparison):
    classname = "%s/compare/%s-%s" % (comparison.machine, comparison.a, comparison.b)
    for row, c in comparison.checks.items():
        said = "%s: %s %d/%d, %s %d/%d" % (compared_text(c, comparison.margin), comparison.a, c.failed[0],
                                           c.runs[0], comparison.b, c.failed[1], c.runs[1])
        outcome = {"same": "passed", "differs": "failed", "undecided": "skipped"}[c.verdict]
        yield Case(classname, RESULT_FILE_CASE if row == RESULT_FILE else row, outcome,
                   said if outcome != "passed" else None, said if outcome == "failed" else None)


def wine_suite_name(w):
    return "%s %s" % (w.column, w.version or "(no version)")


def pipewire_suite_name(machine):
    """The PipeWire grid's suite: no Wine's label can make this name (a label
    holds no blank), nor its class name (a Wine's is machine/wine/label)."""
    return "%s: PipeWire grid" % machine


def _cell_case(classname, c):
    if c.skipped:
        return Case(classname, c.name, "skipped", c.skipped)
    if c.exact:
        return Case(classname, c.name, "passed")
    if c.problem:
        return Case(classname, c.name, "failed", c.problem, c.problem)
    details = "expected:\n%sprinted (exit status %s):\n%s%s" % (
        c.expected, c.status, c.stdout, ("standard error:\n" + c.stderr) if c.stderr else "")
    return Case(classname, c.name, "failed",
                "expected %r, printed %r (exit status %s)" % (c.expected, c.stdout, c.status), details)


PROPERTIES = ("kernel", "cpu", "cores", "kit_version", "dravlet_sha256", "made", "command", "runs", "jobs",
              "run_timeout", "deadline")


def _wine_suite(m, properties, w):
    classname = "%s/wine/%s" % (m.name, w.label)
    if w.skipped:
        return Suite(m.name, m.made, "%s (unavailable)" % w.column, properties,
                     [Case(classname, "wine %s" % w.label, "skipped", w.skipped)])
    cases = [_failed(classname, "wine %s" % w.label, w.problems) if w.problems else
             Case(classname, "wine %s" % w.label, "passed")]
    cases += _run_cases(classname, w)
    cases += _decision_cases(classname, w, m.until_sure.target if m.until_sure else 0.0)
    return Suite(m.name, m.made, wine_suite_name(w), properties, cases)


def suites(report):
    """The report as test suites, each with its cases."""
    for m in report.machines:
        properties = [(key, getattr(m, key)) for key in PROPERTIES if getattr(m, key) is not None]
        if m.problems:
            yield Suite(m.name, m.made, "%s: the matrix" % m.name, properties,
                        [_failed("%s/matrix" % m.name, "the matrix", m.problems)])
        for w in (w for w in report.wine if w.machine == m.name):
            yield _wine_suite(m, properties, w)
        for comparison in (c for c in report.comparisons if c.machine == m.name):
            yield Suite(m.name, m.made, "%s: %s against %s" % (m.name, comparison.a, comparison.b), properties,
                        list(_comparison_cases(comparison)))
        cells = [c for c in report.pipewire if c.machine == m.name]
        if cells:
            classname = "%s/pipewire" % m.name
            yield Suite(m.name, m.made, pipewire_suite_name(m.name), properties,
                        [_cell_case(classname, c) for c in cells])
    if report.absent:
        yield Suite("absent", None, "builders without a report", [],
                    [Case("absent", a.name, "failed", a.reason, "%s: %s" % (a.source, a.reason))
                     for a in report.absent])
    if report.nobody():
        yield Suite("absent", None, "builders without a report", [],
                    [Case("absent", NO_BUILDER, "failed", NO_BUILDER, NO_BUILDER)])


def counts(cases):
    """How many cases, how many failed and how many were skipped, under the names
    JUnit gives them."""
    return dict(tests=len(cases), failures=sum(1 for case in cases if case.outcome == "failed"),
                skipped=sum(1 for case in cases if case.outcome == "skipped"))


# ---- report.json ----

def save(path, report):
    folders.write_whole(path, json.dumps(report.to_json(), indent=1, ensure_ascii=False) + "\n")


def load(path):
    """The report at path: OSError when it cannot be read, ValueError when it
    is not JSON, BadReport when it is not such a report."""
    with open(path, encoding="utf-8") as f:
        return Report.from_json(json.load(f))
