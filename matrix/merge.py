"""One report from many: the reports that earlier runs of the matrix left in
their folders (on several builders, say), read and put together. Nothing is
run: no Wine, no trees.

Each Wine keeps its own column (machine/label); the figures, comparisons and
the PipeWire grid stay per machine. The runs' kept result files are copied
into the merged folder, which holds all its reader needs. A merged report is
a report like any other, so merged reports can be merged again.

A builder's folder comes from elsewhere (another runner, a merge request
from a fork) and is trusted in nothing: report.json must be a regular file
of a sane size holding a report of this model (model.Report.from_json checks
every field, name and run number); a kept file is copied only when it is a
regular file inside the builder's folder, reached through no symbolic link,
and no larger than a result file can be (untrusted.KEPT_LARGEST); a folder that two
builders claim (files named CLAIM*, one per builder) is refused. Any breach
refuses the folder with one line naming it and what was wrong (BadInput);
with absent_ok the folder counts as an absent builder with that reason, and
nothing of it is copied. Builders that were expected but left no folder at
all are named absent too.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys

from kit import results

from . import cases, manifest, model, untrusted, view, writers

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

REPORT_LARGEST = 64 * 1024 * 1024  # bytes of a report.json: far above a merge of hundreds of machines
CLAIM = "builder-"  # a file a builder leaves in its folder, one per builder (its CI job)
NO_ARTIFACTS = ("its job left no folder: it hit its time limit, or its runner failed before the job's script "
                "ran (GitLab uploads no artifacts then)")


class BadInput(Exception):
    """A folder that cannot be merged; the message names it."""


def _read_report(folder):
    """The report in folder, or None when there is no report.json."""
    try:
        fd = untrusted.open_inside(folder, "report.json")
    except untrusted.Refused:
        if not os.path.lexists(os.path.join(folder, "report.json")):
            return None
        raise
    try:
        data = untrusted.read_bounded(fd, REPORT_LARGEST)
    finally:
        os.close(fd)
    try:
        return model.Report.from_json(json.loads(data.decode("utf-8")))
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        if isinstance(e, model.BadReport):
            raise untrusted.Refused("report.json is %s" % e if str(e).startswith(("not ", "of format", "made with"))
                           else "report.json: %s" % e)
        raise untrusted.Refused("report.json cannot be read (%s)" % e)


def _kept_files(folder, report):
    """Each kept result file's bytes, by (machine, label, run), all read before
    anything is written."""
    kept = {}
    for w in report.wine:
        for r in w.run_results:
            if r.file is None:
                continue
            fd = untrusted.open_inside(folder, r.file)
            try:
                kept[(w.machine, w.label, r.run)] = untrusted.read_bounded(fd, untrusted.KEPT_LARGEST)
            except untrusted.Refused as e:
                raise untrusted.Refused("%s %s" % (r.file, e))
            finally:
                os.close(fd)
    return kept


def _claims(folder):
    try:
        return sorted(name for name in os.listdir(folder) if name.startswith(CLAIM))
    except OSError as e:
        raise untrusted.Refused("cannot be read (%s)" % e.strerror)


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


def builder_name(folder):
    return os.path.basename(os.path.normpath(folder))


def _absent(folder, reason):
    report = model.new_report([])
    report.absent = [model.Absent(name=model.shown(builder_name(folder)), source=model.shown(os.path.normpath(folder)),
                                  reason=reason)]
    return report, {}


def _one(folder, absent_ok, found):
    """(report, kept files) of one folder, or BadInput. found: the folder was
    found under a root of builders' folders, not named by the user."""
    try:
        if found and os.path.islink(folder):
            raise untrusted.Refused("is a symbolic link: a builder's folder is a folder of its own")
        claims = _claims(folder) if os.path.isdir(folder) else []
        if len(claims) > 1:
            raise untrusted.Refused("is claimed by %d builders (%s): each needs a name of its own" % (
                len(claims), ", ".join(model.shown(c[len(CLAIM):]) for c in claims[:4])))
        report = _read_report(folder) if os.path.isdir(folder) else None
        if report is None and os.path.isdir(folder) and manifest.is_there(folder):
            return manifest.read(folder)  # a Windows runner's
        if report is None and not model.is_name(builder_name(folder)):
            raise untrusted.Refused("no report.json there: its name breaks the name rule (letters, digits, '.', '_' and "
                           "'-'), and a builder of such a name stops before it runs anything")
        if report is None:
            if not absent_ok:
                raise untrusted.Refused("no report.json there")
            return _absent(folder, "no report.json: the builder failed or was cancelled before it reported")
        return report, _kept_files(folder, report)
    except untrusted.Refused as e:
        if absent_ok:
            return _absent(folder, "refused: %s" % e)
        raise BadInput("%s: %s" % (model.shown(folder), e))


def _read_all(folders, absent_ok, expected, found):
    """Each folder's report and kept files, all read and checked before anything
    is written; the expected builders without a folder as absent ones."""
    reports, seen = [], {}  # seen: part -> the folder it came from
    for folder in folders:
        report, kept = _one(folder, absent_ok, found)
        for part in _parts(report):
            if part in seen:
                raise BadInput("%s: %s is in %s too" % (model.shown(folder), _named(part), model.shown(seen[part])))
            seen[part] = folder
        reports.append((folder, report, kept))
    given = {builder_name(f) for f in folders}
    for name in expected:
        if name not in given:
            report = model.new_report([])
            report.absent = [model.Absent(name=name, source="(no folder)", reason=NO_ARTIFACTS)]
            reports.append((None, report, {}))
    return reports


def merge(folders, out, absent_ok=False, expected=(), found=False):
    """The report of all the folders' reports, written to out (which takes the
    runs' kept result files too); BadInput, with nothing written, when a folder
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
    try:
        merged.within_caps()
    except model.BadReport as e:
        raise BadInput("the folders together: the merged report %s: merge fewer at once" % e)
    shutil.rmtree(os.path.join(out, "runs"), ignore_errors=True)  # an earlier merge's
    for _folder, report, kept in reports:
        for w in report.wine:
            for r in w.run_results:
                r.file = _copy(out, w, r.run, kept.get((w.machine, w.label, r.run)))
    return cases.finish(merged)


def _copy(out, w, n, data):
    """A run's kept result file, written into the merged folder
    (runs/<machine>/<label>/<n>/), so that the folder holds what its reader
    needs wherever it is copied; its name there."""
    if data is None:
        return None
    kept = os.path.join("runs", w.machine, w.label, str(n), results.FILE)
    os.makedirs(os.path.dirname(os.path.join(out, kept)), exist_ok=True)
    with open(os.path.join(out, kept), "wb") as f:
        f.write(data)
    return kept


def _needs():
    """What a merge needs installed, where it is not: Python's jinja2 and scipy."""
    if all(importlib.util.find_spec(name) for name in ("jinja2", "scipy")):
        return True
    step = ["bash", os.path.join(TOP, "scripts", "setup.sh"), "--for", "merge"]
    return subprocess.run(step, stdin=subprocess.DEVNULL, stdout=sys.stderr).returncode == 0


def command(options, say):
    """The merge as a command (options.MergeOptions): the reports written to
    options.out; exit status 0 when every case passed, 1 when one failed, 2
    for a folder that cannot be merged."""
    if not _needs():
        sys.stderr.write("matrix: installing what the merge needs failed\n")
        return 1
    try:
        report = merge(options.folders, options.out, options.absent_ok, options.expect, options.found)
    except BadInput as e:
        sys.stderr.write("matrix: %s\n" % view.plain(model.shown(str(e))))
        return 2
    os.makedirs(options.out, exist_ok=True)
    writers.write_all(options.out, report)
    say("merged %d folders: %d machines%s: %s/report.html (also %s)" % (
        len(options.folders), len(report.machines), ", %d absent" % len(report.absent) if report.absent else "",
        options.out, ", ".join(writers.REPORTS[:-1])))
    print("test cases: %d, %d failed, %d skipped" % (report.totals.tests, report.totals.failures,
                                                    report.totals.skipped))
    return 0 if cases.came_out_right(report) else 1
