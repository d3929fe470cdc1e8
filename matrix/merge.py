"""One report from many: the reports that earlier runs of the matrix left in
their folders (on several builders, say), read and put together. Nothing is
run: no Wine, no trees.

Each Wine keeps its own column (machine/label); the figures and the PipeWire
grid stay per machine. A merged report is a report like any other, so merged
reports can be merged again.
"""

import json
import os

from kit import results

import report as report_files


class BadInput(Exception):
    """A folder that cannot be merged; the message names it."""


def _is_report(data):
    """Whether data has the shape of a report of the matrix (report.py)."""
    if not isinstance(data, dict) or data.get("kind") != report_files.KIND:
        return False
    lists = all(isinstance(data.get(key), list) for key in ("catalogue", "machines", "wine", "pipewire"))
    return lists and all(isinstance(m, dict) and isinstance(m.get("name"), str) for m in data["machines"]) and \
        all(isinstance(e, dict) and isinstance(e.get("machine"), str) for e in data["wine"] + data["pipewire"])


def load(folder):
    """The report in folder, or BadInput saying what is wrong with it."""
    path = os.path.join(folder, "report.json")
    if not os.path.isfile(path):
        raise BadInput("%s: no report.json there" % folder)
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        raise BadInput("%s: report.json cannot be read (%s)" % (folder, e))
    if not _is_report(data):
        raise BadInput("%s: report.json is not a report of the matrix" % folder)
    if data.get("format") != report_files.FORMAT:
        raise BadInput("%s: report.json is of format %s, not %s" % (folder, data.get("format"), report_files.FORMAT))
    if data["catalogue"] != [list(c) for c in results.CATALOGUE]:
        raise BadInput("%s: report.json was made with another catalogue of checks" % folder)
    return data


def merge(folders, out):
    """The report of all the folders' reports, to be written to out."""
    merged = report_files.new([], results.CATALOGUE)
    seen = {}  # (machine, label or "pipewire") -> the folder it came from
    for folder in folders:
        data = load(folder)
        parts = [(e["machine"], e["label"]) for e in data["wine"]]
        parts += sorted({(c["machine"], "pipewire") for c in data["pipewire"]})
        for part in parts:
            if part in seen:
                raise BadInput("%s: %s/%s is in %s too" % (folder, part[0], part[1], seen[part]))
            seen[part] = folder
        for m in data["machines"]:
            # Where the machine's part came from, for the reader of the merged report.
            merged["machines"].append(dict(m, source=os.path.normpath(os.path.join(folder, m.get("source", ".")))))
        for w in data["wine"]:
            runs = [dict(r, file=os.path.relpath(os.path.join(folder, r["file"]), out) if r.get("file") else None)
                    for r in w["run_results"]]
            merged["wine"].append(dict(w, run_results=runs))
        merged["pipewire"] += data["pipewire"]
    merged["totals"] = report_files.totals(merged)
    return merged
