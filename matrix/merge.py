"""One report from many: the reports that earlier runs of the matrix left in
their folders (on several builders, say), read and put together. Nothing is
run: no Wine, no trees.

Each Wine keeps its own column (machine/label); the figures and the PipeWire
grid stay per machine. The runs' kept result files are copied into the
merged folder, which holds all its reader needs. A merged report is a report
like any other, so merged reports can be merged again. With absent_ok, a
folder that holds no report (a builder that failed or was cancelled before
it reported) is named in the merged report as absent, a failed test case,
instead of ending the merge.
"""

import os
import shutil

import model


class BadInput(Exception):
    """A folder that cannot be merged; the message names it."""


class _Absent(Exception):
    """A folder without a report."""


def _is_report(data):
    """Whether data has the shape of a report of the matrix (model.py)."""
    if not isinstance(data, dict) or data.get("kind") != model.KIND:
        return False
    lists = all(isinstance(data.get(key), list) for key in ("catalogue", "machines", "wine", "pipewire", "absent"))
    return lists and all(isinstance(m, dict) and isinstance(m.get("name"), str) for m in data["machines"]) and \
        all(isinstance(e, dict) and isinstance(e.get("machine"), str) for e in data["wine"] + data["pipewire"])


def load(folder):
    """The report in folder, or BadInput saying what is wrong with it."""
    path = os.path.join(folder, "report.json")
    if not os.path.isfile(path):
        raise _Absent("%s: no report.json there" % folder)
    try:
        data = model.load(path)
    except (OSError, ValueError) as e:
        raise BadInput("%s: report.json cannot be read (%s)" % (folder, e))
    if isinstance(data, dict) and data.get("kind") == model.KIND and data.get("format") != model.FORMAT:
        raise BadInput("%s: report.json is of format %s, not %s" % (folder, data.get("format"), model.FORMAT))
    if not _is_report(data):
        raise BadInput("%s: report.json is not a report of the matrix" % folder)
    if data["catalogue"] != [list(c) for c in model.CATALOGUE]:
        raise BadInput("%s: report.json was made with another catalogue of checks" % folder)
    return data


def _parts(data):
    """What a report holds that must stand once in a merge: each machine, each
    Wine of each machine, each machine's PipeWire grid, each absent builder."""
    parts = [("machine", m["name"]) for m in data["machines"]]
    parts += [("wine", e["machine"], e["label"]) for e in data["wine"]]
    parts += sorted({("pipewire", c["machine"]) for c in data["pipewire"]})
    return parts + [("absent", a["name"]) for a in data["absent"]]


def _named(part):
    if part[0] == "machine":
        return "the machine %s" % part[1]
    if part[0] == "wine":
        return "the Wine %s/%s" % part[1:]
    if part[0] == "pipewire":
        return "the PipeWire grid of %s" % part[1]
    return "the absent builder %s" % part[1]


def _kept(folder, file, out, w, n):
    """A run's kept result file, copied into the merged folder (runs/<machine>/<label>/<n>/),
    so that the folder holds what its reader needs wherever it is copied; its name there."""
    if not file or not os.path.isfile(os.path.join(folder, file)):
        return None
    kept = os.path.join("runs", w["machine"], w["label"], str(n), "dravlet.txt")
    os.makedirs(os.path.dirname(os.path.join(out, kept)), exist_ok=True)
    shutil.copyfile(os.path.join(folder, file), os.path.join(out, kept))
    return kept


def _read_all(folders, absent_ok):
    """Each folder's report, all read and checked before anything is written."""
    reports, seen = [], {}  # seen: part -> the folder it came from
    for folder in folders:
        try:
            data = load(folder)
        except _Absent as e:
            if not absent_ok:
                raise BadInput(str(e))
            data = dict(model.new_report([]), absent=[{
                "name": os.path.basename(os.path.normpath(folder)), "source": os.path.normpath(folder),
                "reason": "no report.json: the builder failed or was cancelled before it reported"}])
        for part in _parts(data):
            if part in seen:
                raise BadInput("%s: %s is in %s too" % (folder, _named(part), seen[part]))
            seen[part] = folder
        reports.append((folder, data))
    return reports


def merge(folders, out, absent_ok=False):
    """The report of all the folders' reports, written to out (which takes the
    runs' kept result files too); BadInput, with nothing written, when a folder
    cannot be merged."""
    reports = _read_all(folders, absent_ok)
    merged = model.new_report([])
    shutil.rmtree(os.path.join(out, "runs"), ignore_errors=True)  # an earlier merge's
    for folder, data in reports:
        for m in data["machines"]:
            # Where the machine's part came from, for the reader of the merged report.
            merged["machines"].append(dict(m, source=os.path.normpath(os.path.join(folder, m.get("source", ".")))))
        for w in data["wine"]:
            runs = [dict(r, file=_kept(folder, r.get("file"), out, w, r["run"])) for r in w["run_results"]]
            merged["wine"].append(dict(w, run_results=runs))
        merged["pipewire"] += data["pipewire"]
        merged["absent"] += data["absent"]
    return model.finish(merged)
