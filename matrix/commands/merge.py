"""One report from many: the reports that earlier runs of the matrix left in
their folders (on several builders, say), read and put together. Nothing is
run: no Wine, no trees.

Each Wine keeps its own column (machine/label); the figures, comparisons and
the PipeWire grid stay per machine. The runs' kept result files are copied
into the merged folder, which holds all its reader needs. A merged report is
a report like any other, so merged reports can be merged again.

A builder's folder comes from elsewhere (another runner, a merge request
from a fork) and is trusted in nothing: report.json must be a regular file
of a sane size, holding no more objects, lists and values than a report at
the caps does (counted in its bytes before they are decoded, so that no
input costs more memory than such a report), and a report of this model
(trusted.report_of checks every field, name and run number, and every
count against the runs it counts); each decision must be what its runs make
of it along its path, each comparison what the runs allow. A kept file is
copied only when it is a regular file inside the builder's folder, reached
through no symbolic link, no larger than a result file can be
(untrusted.KEPT_LARGEST), and says what the run's record says of it; a
folder that two builders claim (files named CLAIM*, one per builder) is
refused. Any breach refuses the folder with one line naming it and what was
wrong (BadInput); with absent_ok the folder counts as an absent builder with
that reason, and nothing of it is copied. Builders that were expected but
left no folder at all are named absent too.

Every folder is read and checked before anything is written, the merged
caps before any kept file is read: the reports' bytes together before each
is decoded, the merged report's caps as soon as each is; a kept file is read
once to be checked (its digest kept, its bytes not) and once to be copied,
and must not have changed in between. What a merge holds at once is the
reports' records, one kept file and the merged writers' text:
docs/reports.md gives the cost. The merged folder is written under the
lock of a run of the kit (kit.folders.held): another run writing it makes
the merge refuse.
"""

import hashlib
import os
import shutil
import sys

from kit import folders, results

from ..writers import reports
from ..records import builders, cases, model, trusted, untrusted, view


NO_ARTIFACTS = ("its job left no folder: it hit its time limit, or its runner failed before the job's script "
                "ran (GitLab uploads no artifacts then)")


class BadInput(Exception):
    """A folder that cannot be merged; the message names it."""


class _Budget:
    """What the folders' reports may hold together, counted as they are read:
    their report.json files' bytes (checked before a report is decoded), and
    the merged report's caps (trusted.within_caps, checked once each is),
    so that a merge of many folders holds no more than two reports at the
    caps in memory before it refuses."""

    def __init__(self):
        self.bytes = 0
        self.merged = model.new_report([])

    def take_bytes(self, size):
        self.bytes += size
        if self.bytes > builders.REPORT_LARGEST:
            raise BadInput("the folders together: their report.json files hold more than %d MiB, more than one "
                           "report may: merge fewer at once" % (builders.REPORT_LARGEST // 1024 // 1024))

    def take(self, report):
        self.merged.machines += report.machines
        self.merged.wine += report.wine
        self.merged.pipewire += report.pipewire
        self.merged.absent += report.absent
        try:
            trusted.within_caps(self.merged)
        except model.BadReport as e:
            raise BadInput("the folders together: the merged report %s: merge fewer at once" % e)


def _parts(report):
    """What a report holds that must stand once in a merge: each machine, each
    Wine of each machine, each machine's PipeWire grid, each absent builder."""
    parts = [("machine", m.name) for m in report.machines]
    parts += [("wine", e.machine, e.label) for e in report.wine]
    parts += sorted({("pipewire", c.machine) for c in report.pipewire})
    return parts + [("absent", a.name) for a in report.absent]


def _named(part):
    if part[0] == "machine":
        return "the machine %s" % part[1]
    if part[0] == "wine":
        return "the Wine %s/%s" % part[1:]
    if part[0] == "pipewire":
        return "the PipeWire grid of %s" % part[1]
    return "the absent builder %s" % part[1]


def _absent(folder, reason):
    report = model.new_report([])
    report.absent = [model.Absent(name=model.shown(builders.builder_name(folder)), source=model.shown(os.path.normpath(folder)),
                                  reason=reason)]
    return report, {}


def _one(folder, absent_ok, found, budget):
    """(report, kept files or None: not read yet) of one folder, or BadInput."""
    try:
        read = builders.read_folder(folder, found, budget.take_bytes)
        if read is not None:
            return read
        if not model.is_name(builders.builder_name(folder)):
            raise untrusted.Refused("no report.json there: its name breaks the name rule (letters, digits, '.', '_' and "
                                    "'-'), and a builder of such a name stops before it runs anything")
        if not absent_ok:
            raise untrusted.Refused("no report.json there")
        return _absent(folder, "no report.json: the builder failed or was cancelled before it reported")
    except untrusted.Refused as e:
        return _refused(folder, e, absent_ok)


def _refused(folder, e, absent_ok):
    """A folder refused: an absent builder with the reason, with absent_ok; else BadInput."""
    if absent_ok:
        return _absent(folder, "refused: %s" % e)
    raise BadInput("%s: %s" % (model.shown(folder), e))


def _read_all(folders, absent_ok, expected, found):
    """Each folder's report, then (the merged caps checked) its kept files,
    all read and checked before anything is written; the expected builders
    without a folder as absent ones."""
    reports, seen = [], {}  # seen: part -> the folder it came from
    budget = _Budget()
    for folder in folders:
        report, kept = _one(folder, absent_ok, found, budget)
        twice = next((part for part in _parts(report) if part in seen), None)
        if twice is not None:
            refused = untrusted.Refused("%s is in %s too: give each machine a name of its own (--name)" % (
                _named(twice), model.shown(seen[twice])))
            report, kept = _refused(folder, refused, absent_ok)
        budget.take(report)
        for part in _parts(report):
            seen[part] = folder
        reports.append([folder, report, kept])
    given = {builders.builder_name(f) for f in folders}
    for name in expected:
        if name not in given:
            report = model.new_report([])
            report.absent = [model.Absent(name=name, source="(no folder)", reason=NO_ARTIFACTS)]
            reports.append([None, report, {}])
            budget.take(report)
    for entry in reports:
        folder, report, kept = entry
        if kept is None:
            try:
                entry[2] = builders.kept_files(folder, report)
            except untrusted.Refused as e:
                entry[1:] = _refused(folder, e, absent_ok)
    return reports


def gathered(folders, absent_ok=False, expected=(), found=False):
    """The merged report of all the folders' reports and what each of them
    kept, every one read and checked, nothing written; BadInput when a folder
    cannot be merged. found: the folders were found under a root, and a
    symbolic link among them is refused, never followed."""
    reports = _read_all(folders, absent_ok, expected, found)
    merged = model.new_report([])
    for folder, report, _kept in reports:
        for m in report.machines:
            # Where the machine's part came from, for the reader of the merged report.
            m.source = model.shown(os.path.normpath(os.path.join(folder, m.source)))
        merged.machines += report.machines
        merged.wine += report.wine
        merged.pipewire += report.pipewire
        merged.comparisons += report.comparisons
        merged.absent += report.absent
    return merged, reports


def written(out, merged, reports):
    """The merged report, with the runs' kept result files copied into out;
    BadInput when a kept file changed since it was checked."""
    shutil.rmtree(os.path.join(out, "runs"), ignore_errors=True)  # an earlier merge's
    made = set()  # the folders made so far
    try:
        with untrusted.walking():
            for _folder, report, kept in reports:
                for w in report.wine:
                    for r in w.run_results:
                        r.file = _copy(out, w, r.run, results.FILE,
                                       kept.get((w.machine, w.label, r.run, results.FILE)), made)
                        if r.probes is not None:
                            r.probes.file = _copy(out, w, r.run, results.PROBES_FILE,
                                                  kept.get((w.machine, w.label, r.run, results.PROBES_FILE)), made)
    except untrusted.Refused as e:
        shutil.rmtree(os.path.join(out, "runs"), ignore_errors=True)
        raise BadInput(str(e))
    return merged


def _copy(out, w, n, name, kept, made):
    """A run's kept result file of the name (its folder, its path there and
    its digest), written into the merged folder (runs/<machine>/<label>/<n>/),
    so that the folder holds what its reader needs wherever it is copied; its
    name there. Refused when the file changed since it was checked."""
    if kept is None:
        return None
    folder, relative, digest = kept
    data = untrusted.read(folder, relative, untrusted.KEPT_LARGEST)
    if hashlib.sha256(data).digest() != digest:
        raise untrusted.Refused("%s: %s changed while the merge read it" % (model.shown(folder), relative))
    path = os.path.join(results.RUNS_FOLDER, w.machine, w.label, str(n), name)
    into = os.path.dirname(os.path.join(out, path))
    if into not in made:
        os.makedirs(into, exist_ok=True)
        made.add(into)
    with open(os.path.join(out, path), "wb") as f:
        f.write(data)
    return path


def main(options):
    """The merge as a command (options.MergeOptions): the reports written to
    options.out; exit status 0 when every case passed, 1 when one failed, 2
    for a folder that cannot be merged."""
    say = view.sayer("matrix")
    inside = folders.holding(options.out, options.folders)
    if inside is not None:
        sys.stderr.write("matrix: --out %s is in a folder merged (%s): give the merge a folder of its own\n" % (
            view.plain(model.shown(options.out)), view.plain(model.shown(inside))))
        return 2
    try:
        merged, kept = gathered(options.folders, options.absent_ok, options.expect, options.found)
        with folders.held(options.out):
            report = written(options.out, merged, kept)
            reports.write_all(options.out, report)
    except folders.Held as e:
        sys.stderr.write("matrix: %s\n" % view.held_text(e))
        return 2
    except BadInput as e:
        sys.stderr.write("matrix: %s\n" % view.plain(model.shown(str(e))))
        return 2
    say("merged %d folders: %d machines%s: %s/report.html (also %s)" % (
        len(options.folders), len(report.machines), ", %d absent" % len(report.absent) if report.absent else "",
        options.out, ", ".join(reports.REPORTS[:-1])))
    print("test cases: %d, %d failed, %d skipped" % (report.totals.tests, report.totals.failures,
                                                    report.totals.skipped))
    return 0 if cases.came_out_right(report) else 1
