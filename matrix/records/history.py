"""The history's model: the points of each Wine's lineage across the reports
of past pipelines, each row's counts at each point, the changes of its
failure rate that were found, and what was left out, as named records; and
history.json, their one form on disk, read back as the report's records
are (codec.py: every field checked as it is read).

    History    the folders read, their order, the level and correction, the
               families of tests, each lineage, each change, what was left out
    Lineage    one Wine across the reports: machine/label, how its runs were
               made (what a bisection's decide.sh needs) and its points
    Point      one report's part of a lineage: its folder, when it was made,
               the Wine's build (its version, or the label given at the run),
               the commit the build names, and each row's counts
    Change     a row's rate that changed between two points of a lineage
    Family     the tests of one direction, as Tarone's method held them
    LeftOut    a folder, a Wine or a lineage the history went on without
"""

import calendar
import dataclasses
import functools
import json
import re
import typing
from dataclasses import field

from . import codec, model
from .codec import BadReport
from ..statistics import stats

KIND = "dravlet-tessolin history"
FORMAT = 1
ORDERS = ("made", "given")
# What a history holds at most: 1,000 nightly reports of a few Wines each, with room; its counts
# are a few hundred bytes a point.
POINTS_LARGEST = 20000
FOLDERS_LARGEST = 5000

# When a report was made: to the second (this kit), to the minute (before it, and a Windows
# runner's manifest of then).
_MADE = re.compile(r"(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d)(?::(\d\d))? UTC")
# A developer build's version names its commit (git describe: wine-10.0-123-gabcdef12); a build
# label given at the run may be one.
_COMMIT_IN_VERSION = re.compile(r"-g([0-9a-f]{7,40})(?![0-9a-zA-Z])")
_COMMIT = re.compile(r"[0-9a-f]{7,40}")


def made_seconds(text):
    """(seconds since 1970 of a report's made time, whether it gives its seconds), or None when
    it is no such time."""
    found = _MADE.fullmatch(text or "")
    if not found:
        return None
    year, month, day, hour, minute, second = (int(g) if g else 0 for g in found.groups())
    if not (1 <= month <= 12 and 1 <= day <= 31 and hour < 24 and minute < 60 and second < 60):
        return None
    return calendar.timegm((year, month, day, hour, minute, second)), found.group(6) is not None


def commit_of(build):
    """The commit a build names, or None: a version's -gHASH, or a label that is a hash."""
    if build is None:
        return None
    if _COMMIT.fullmatch(build):
        return build
    found = _COMMIT_IN_VERSION.search(build)
    return found.group(1) if found else None


record = functools.partial(dataclasses.dataclass, kw_only=True)

A_NAME = model.A_NAME
A_ROW = codec.rule(lambda v: v in model.ROWS, "is no row of the grid")
NOT_NEGATIVE = model.NOT_NEGATIVE
A_RATE = model.A_RATE
POSITIVE = model.POSITIVE


def _one_of(values):
    return codec.rule(lambda v: v in values, "must be one of %s" % ", ".join(values))


def _at_most(count, what):
    return codec.rule(lambda v: len(v) <= count, "holds more than %d %s" % (count, what))


def _counts_hold(v):
    return all(k in model.ROWS and len(c) == 2 and 0 <= c[0] <= c[1] <= model.RUNS_A_WINE for k, c in v.items())


@record
class Point(codec.Record):
    """A report's part of a lineage: the folder it came from (as given), when its machine made it,
    its place in the lineage (from 1), the Wine's version and build (the label given at the
    run, else its version), the commit the build names, and per row [failed, runs that
    observed it]."""
    index: int = field(metadata=POSITIVE)
    folder: str
    made: str
    version: typing.Optional[str]
    build: typing.Optional[str]
    commit: typing.Optional[str] = field(metadata=codec.rule(lambda v: _COMMIT.fullmatch(v) is not None,
                                                             "is no commit"))
    runs: int = field(metadata=NOT_NEGATIVE)
    counts: dict[str, list[int]] = field(metadata=codec.rule(_counts_hold, "holds a count that is none of a row"))

    def count(self, row):
        """(failed, runs that observed the row), (0, 0) where it observed none."""
        found = self.counts.get(row)
        return (found[0], found[1]) if found else (0, 0)


@record
class Lineage(codec.Record):
    """One Wine across the reports, machine/label, with what a bisection of it needs: its
    launcher, runs at once, time limit and load condition (its last point's)."""
    machine: str = field(metadata=A_NAME)
    label: str = field(metadata=A_NAME)
    launcher: str
    jobs: int = field(metadata=POSITIVE)
    run_timeout: int = field(metadata=POSITIVE)
    stress: typing.Optional[str] = None
    seed: typing.Optional[int] = None
    points: list[Point] = field(default_factory=list, metadata=_at_most(POINTS_LARGEST, "points"))

    @property
    def name(self):
        return "%s/%s" % (self.machine, self.label)

    def series(self, row):
        """(failed, runs, places) of the row over its points that observed it: what the history
        tests."""
        failed, runs, places = [], [], []
        for p in self.points:
            x, n = p.count(row)
            if n:
                failed.append(x)
                runs.append(n)
                places.append(p.index)
        return failed, runs, places


@record
class Segment(codec.Record):
    """The points from first to last (places in the lineage, both in) of one rate: its
    failures, the runs that observed the row, and the rate's 95 % interval (Clopper-Pearson)."""
    first: int = field(metadata=POSITIVE)
    last: int = field(metadata=POSITIVE)
    failed: int = field(metadata=NOT_NEGATIVE)
    runs: int = field(metadata=NOT_NEGATIVE)
    low: float = field(metadata=A_RATE)
    high: float = field(metadata=A_RATE)

    @property
    def rate(self):
        return self.failed / self.runs if self.runs else 0.0


def stretch(failed, runs, places, first, last):
    """The Segment of a series (Lineage.series) from its first to its last point (indexes)."""
    x, n = sum(failed[first:last + 1]), sum(runs[first:last + 1])
    low, high = stats.interval(x, n)
    return Segment(first=places[first], last=places[last], failed=x, runs=n, low=low, high=high)


@record
class Change(codec.Record):
    """A row's rate in a lineage changed between two points (after: the place of the last
    point before it): to worse (it fails more often after) or to better; the rates on each
    side, the builds on each side, the test's p-value, the level it was held to and how p
    was found; the commands of a bisection, or why there are none."""
    lineage: str
    row: str = field(metadata=A_ROW)
    direction: str = field(metadata=_one_of(("worse", "better")))
    after: int = field(metadata=POSITIVE)
    before: Segment
    later: Segment
    build_before: typing.Optional[str]
    build_after: typing.Optional[str]
    p: float = field(metadata=A_RATE)
    level: float = field(metadata=A_RATE)
    method: str = field(metadata=_one_of(("exact", "draws")))
    bisect: list[str] = field(default_factory=list)
    no_bisect: typing.Optional[str] = None


@record
class Family(codec.Record):
    """The tests of one direction: the series that could show a change, k and the level of
    each test (Tarone's), and how many took part (the rest cannot reach it)."""
    direction: str = field(metadata=_one_of(("worse", "better")))
    testable: int = field(metadata=NOT_NEGATIVE)
    k: int = field(metadata=POSITIVE)
    level: float = field(metadata=A_RATE)
    tested: int = field(metadata=NOT_NEGATIVE)


@record
class LeftOut(codec.Record):
    """What the history went on without: a folder, a Wine of a report, a lineage, and why."""
    what: str
    why: str


@record
class History(codec.Record):
    kind: str
    format: int
    order: str = field(metadata=_one_of(ORDERS))
    alpha: float = field(metadata=A_RATE)
    correction: str
    folders: int = field(metadata=NOT_NEGATIVE)
    families: list[Family]
    lineages: list[Lineage] = field(metadata=_at_most(POINTS_LARGEST, "lineages"))
    changes: list[Change]
    left_out: list[LeftOut]

    @classmethod
    def from_json(cls, data, where=None):
        if not isinstance(data, dict) or data.get("kind") != KIND:
            raise BadReport("not a history of the matrix")
        if data.get("format") != FORMAT:
            raise BadReport("of format %s, not %s" % (data.get("format"), FORMAT))
        return super().from_json(data, "history")

    def lineage(self, name):
        return next((w for w in self.lineages if w.name == name), None)

    def worse(self):
        return [c for c in self.changes if c.direction == "worse"]


CORRECTION = "Tarone's modified Bonferroni method (Tarone 1990), each direction a family"


def load(path):
    """The history at path (history.json): OSError, ValueError or BadReport."""
    with open(path, encoding="utf-8") as f:
        return History.from_json(json.load(f))


def dump(history, f):
    json.dump(history.to_json(), f, indent=1, ensure_ascii=False)
    f.write("\n")
