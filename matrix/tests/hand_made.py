"""Reports of the matrix made by hand, with the counts a test plants: machines,
Wines with chosen runs failing chosen checks (and hung runs), their result
files written as the checker writes them, and PipeWire cells.

    report = hand_made.report([hand_made.machine("box-1", runs=10)],
                              [hand_made.wine("box-1", "bookworm", 10, {"event-pulse": [3, 7]}, folder=out)])
    hand_made.save(out, report)
"""

import json
import os

from kit import results

HUNG = "hung: ended after 600 s"


def machine(name, runs, jobs=1):
    return {"name": name, "kernel": "6.1.0-made", "cpu": "made by hand", "cores": 2, "kit_version": "1.0.0",
            "dravlet_sha256": "0" * 64, "made": "2026-12-13 12:00 UTC", "command": "made by hand", "runs": runs,
            "jobs": jobs, "run_timeout": 600, "pipewire_releases": [], "unavailable": [], "notes": [], "source": "."}


def figures(n):
    """The figures of run n: made up, but not all alike."""
    return {"timeout_10x5ms_ms": 50 + n % 3, "pingpong_roundtrips_per_s": 10000 + 37 * n,
            "sem_pairs_per_s": 15000 + 53 * n}


def result_text(failing, n):
    """A whole result file of run n in which the checks failing fail."""
    lines = []
    for name, line in results.CATALOGUE:
        lines.append("FAIL %s (line %d, lasterr 0)" % (name, line) if name in failing else "ok %s" % name)
        if name in results.INFO_AFTER:
            key = results.INFO_AFTER[name]
            lines.append("info %s=%d" % (key, figures(n)[key]))
    lines.append("SUMMARY pass=%d fail=%d" % (len(results.CHECKS) - len(failing), len(failing)))
    return "".join(line + "\n" for line in lines)


def run(n, failing, hung, label, folder):
    """Run n's record; its result file is written under folder (when given)."""
    record = {"run": n, "status": None if hung else len(failing), "hung": HUNG if hung else None, "file": None,
              "failures": {}, "missing": list(results.CHECKS) if hung else [], "figures": {},
              "problems": [HUNG] if hung else []}
    if hung:
        return record
    record["failures"] = {name: "FAIL %s (line %d, lasterr 0)" % (name, results.LINES[name]) for name in failing}
    record["figures"] = figures(n)
    if folder is not None:
        record["file"] = os.path.join("runs", label, str(n), "dravlet.txt")
        os.makedirs(os.path.join(folder, os.path.dirname(record["file"])), exist_ok=True)
        with open(os.path.join(folder, record["file"]), "w") as f:
            f.write(result_text(failing, n))
    return record


def wine(machine_name, label, runs, failed=None, hung=(), folder=None, version="wine-8.0 (made by hand)",
         problems=()):
    """A Wine's entry: failed maps a check to the runs (numbers from 1) that fail it; hung
    lists the runs that hung; result files go under folder when given."""
    failed = failed or {}
    records = [run(n, {name for name, ns in failed.items() if n in ns}, n in hung, label, folder)
               for n in range(1, runs + 1)]
    values = {key: [r["figures"][key] for r in records if key in r["figures"]] for key in results.FIGURES}
    return {"machine": machine_name, "label": label, "launcher": "/usr/bin/wine", "where": "host",
            "version": version, "runs": runs, "exit_statuses": [r["status"] for r in records],
            "checks": {name: sum(1 for r in records if name not in r["failures"] and name not in r["missing"])
                       for name in results.CHECKS},
            "figures": {key: {"min": min(v), "median": sorted(v)[len(v) // 2], "max": max(v)} if v else
                        {"min": None, "median": None, "max": None} for key, v in values.items()},
            "problems": list(problems), "run_results": records, "skipped": None}


def grid_cell(machine_name):
    """One exact PipeWire cell of a machine."""
    return {"machine": machine_name, "client_release": "bookworm", "client": "0.3.65", "daemon_release": "bookworm",
            "daemon": "0.3.65", "mode": "full", "status": 0, "stdout": "client=0.3.65\ndaemon=0.3.65\n", "stderr": "",
            "expected": "client=0.3.65\ndaemon=0.3.65\n", "problem": None, "exact": True, "skipped": None}


def report(machines, wines, pipewire=()):
    return {"kind": "dravlet-tessolin version matrix", "format": 2,
            "catalogue": [list(c) for c in results.CATALOGUE], "machines": machines, "wine": wines,
            "pipewire": list(pipewire), "absent": [], "totals": None}


def save(folder, made):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "report.json"), "w") as f:
        json.dump(made, f)
