"""A builder's folder read as the matrix's reader of what came from
elsewhere must (the merge, the history): its report.json a regular file of a
sane size, holding no more objects, lists and values than a report at the
caps does (counted in its bytes before they are decoded, so that no input
costs more memory than such a report), and a report of this model
(trusted.report_of checks every field, name and run number, and every count
against the runs it counts); each decision what its runs make of it along
its path, each comparison what the runs allow; a Windows runner's folder
(its manifest) read as one; every kept result file read inside the folder,
through no link, and held to its run's record. A folder two builders claim
is refused. Any breach is untrusted.Refused, saying what, without the
folder's name.
"""

import hashlib
import json
import os

from kit import results

from . import manifest, model, trusted, untrusted
from ..statistics import stats


# What a report.json may be, in bytes, and in objects, lists, values and
# strings (counted as its '{', '[', ',' and '"' bytes, those inside strings
# among them: an upper bound): above what a report at the caps of model.py
# holds (its until-sure paths and hung runs' lists of checks included), and
# low enough that no input costs the merge more memory than docs/reports.md
# says (bench/merge measures both).
REPORT_LARGEST = 32 * 1024 * 1024
OBJECTS_LARGEST = 400 * 1000
LISTS_LARGEST = 1000 * 1000
VALUES_LARGEST = 3 * 1000 * 1000
QUOTES_LARGEST = 3 * 1000 * 1000
CLAIM = "builder-"  # a file a builder leaves in its folder, one per builder (its CI job)


def read_report(folder, take_bytes=None):
    """The report in folder, or None when there is no report.json; take_bytes(size), where
    given, is told its report.json's size before it is read (the merge's budget)."""
    try:
        fd = untrusted.open_inside(folder, "report.json")
    except untrusted.Refused:
        if not os.path.lexists(os.path.join(folder, "report.json")):
            return None
        raise
    try:
        if take_bytes is not None:
            take_bytes(os.fstat(fd).st_size)
        data = untrusted.read_bounded(fd, REPORT_LARGEST)
    finally:
        os.close(fd)
    for what, byte, largest in (("objects", b"{", OBJECTS_LARGEST), ("lists", b"[", LISTS_LARGEST),
                                ("values", b",", VALUES_LARGEST), ("strings", b'"', QUOTES_LARGEST)):
        if data.count(byte) > largest:
            raise untrusted.Refused("report.json holds more %s than a report may (%d)" % (what, largest))
    try:
        report = trusted.report_of(json.loads(data.decode("utf-8")))
        manifest.runner_columns_hold(report)
        return report
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        if isinstance(e, model.BadReport):
            raise untrusted.Refused("report.json is %s" % e if str(e).startswith(("not ", "of format", "made with"))
                           else "report.json: %s" % e)
        raise untrusted.Refused("report.json cannot be read (%s)" % e)


def kept_files(folder, report):
    """Each kept result file, checked against its run's record, by (machine,
    label, run, program): (the folder, its path there, its digest). Each is
    read and let go: no more than one is held at once."""
    kept = {}
    with untrusted.walking():
        for w in report.wine:
            for r in w.run_results:
                data = untrusted.kept_file(folder, r)
                if data is not None:
                    kept[(w.machine, w.label, r.run, results.FILE)] = (folder, r.file, hashlib.sha256(data).digest())
                data = untrusted.kept_probes_file(folder, r)
                if data is not None:
                    kept[(w.machine, w.label, r.run, results.PROBES_FILE)] = (folder, r.probes.file,
                                                                              hashlib.sha256(data).digest())
    return kept


def decisions_hold(report):
    """Untrusted.Refused unless each decision is what its runs make of it: the
    running intersection of the row's sequences at each point of its path
    (stats.narrowed), from the runs in their order; and unless no comparison
    calls the same two rates whose sequences no longer meet."""
    for w in report.wine:
        for row, d in w.decisions.items():
            observed = sorted(w.observing(row), key=lambda r: r.run)
            failed = [0]
            for r in observed:
                failed.append(failed[-1] + r.failed(row))
            bounds = (0.0, 1.0)
            for point in d.path or [[d.runs, d.low, d.high]]:
                runs = int(point[0])
                if runs != point[0] or runs > len(observed):
                    raise untrusted.Refused("report.json: the path of %s's %s passes the runs" % (w.column, row))
                bounds = stats.narrowed(bounds, stats.decision_bounds(failed[runs], runs))
                if any(abs(a - b) > 2e-6 for a, b in zip(stats.path_point(runs, bounds)[1:], point[1:])):
                    raise untrusted.Refused("report.json: %s's decision of %s after %d runs is not what its runs "
                                            "show" % (w.column, row, runs))
    for c in report.comparisons:
        for row, v in c.checks.items():
            told = stats.compare((v.failed[0], v.runs[0]), (v.failed[1], v.runs[1]), c.margin)
            if told == "differs" and v.verdict != "differs":
                raise untrusted.Refused("report.json: the comparison of %s and %s calls %s %s, but its runs differ" % (
                    c.a, c.b, row, v.verdict))


def claims(folder):
    try:
        return sorted(name for name in os.listdir(folder) if name.startswith(CLAIM))
    except OSError as e:
        raise untrusted.Refused("cannot be read (%s)" % e.strerror)


def builder_name(folder):
    return os.path.basename(os.path.normpath(folder))




def read_folder(folder, found=False, take_bytes=None):
    """(report, its kept files, or None where the caller reads them later with kept_files()) of
    one builder's folder, or None when it holds no report; untrusted.Refused otherwise. found:
    the folder was found under a root of builders' folders, not named by the user. A runner's
    folder comes with its kept files, which its records are made of."""
    if found and os.path.islink(folder):
        raise untrusted.Refused("is a symbolic link: a builder's folder is a folder of its own")
    claimed = claims(folder) if os.path.isdir(folder) else []
    if len(claimed) > 1:
        raise untrusted.Refused("is claimed by %d builders (%s): each needs a name of its own" % (
            len(claimed), ", ".join(model.shown(c[len(CLAIM):]) for c in claimed[:4])))
    report = read_report(folder, take_bytes) if os.path.isdir(folder) else None
    if report is None and os.path.isdir(folder) and manifest.is_there(folder):
        return manifest.read(folder)  # a Windows runner's
    if report is None:
        return None
    decisions_hold(report)
    return report, None
