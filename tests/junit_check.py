"""Reads a matrix's report.xml with an independent JUnit reader (Debian's
python3-junitparser) and holds it against report.json, case for case.

What the XML must hold is worked out here from report.json's own data: one
suite per column ("machine/label"), with one case for the Wine itself ("wine
LABEL", failing with its first problem), one per check ("event-pulse") and
one for the runs' result files ("result-file"), and, where its runs made the
probes, one per probe and one for their result files ("probes-result-file"):
failing when a run failed it
(a FAIL line; a run that hung, or whose file stops early, fails the check it
stopped in), whatever a decision says; skipped when no run observed it, or,
until sure, when no run failed it and it is not yet decided; one suite per
comparison; one per machine's PipeWire grid ("machine: PipeWire grid") with
a case per cell; one for the matrix's own problems; one for builders without
a report ("no builder reported" when there is none). A Wine or a cell that
could not run is a skipped case with its reason.
"""

import junitparser

from kit import results


def _stopped_in(run, names):
    """The check (or probe) a run stopped in: the first without a line in a file that stops early."""
    if run.get("cut") or run.get("file") is None or not run["missing"]:
        return None
    return next(name for name in names if name in run["missing"])


def _row_outcome(w, row, until_sure):
    """A row's case under a Wine: (outcome, message or None)."""
    decision = (w.get("decisions") or {}).get(row)
    seen = failed = 0
    probe = row in results.PROBES or row == "probes' result file"
    for run in w["run_results"]:
        if run.get("cut"):
            continue
        if probe:
            run = run.get("probes")
            if run is None:
                continue
        if row in ("result file", "probes' result file"):
            seen, failed = seen + 1, failed + bool(run["problems"])
            continue
        if row in run.get("unproved", []):
            continue
        stopped = _stopped_in(run, results.PROBES if probe else results.CHECKS)
        if row not in run["missing"] or row == stopped:
            seen += 1
            failed += row in run["failures"] or row == stopped
    if failed:
        return "failed", None
    if not seen or (until_sure and decision is not None and decision["verdict"] != "below"):
        return "skipped", None
    return "passed", None


def expected(report):
    """{(suite, case): (outcome, message)} as report.json says they must be (message
    None: not held against the XML's)."""
    cases = {}
    until_sure = {m["name"]: bool(m.get("until_sure")) for m in report["machines"]}
    for m in report["machines"]:
        if m.get("problems"):
            cases[("%s: the matrix" % m["name"], "the matrix")] = ("failed", m["problems"][0])
    for w in report["wine"]:
        suite = "%s/%s" % (w["machine"], w["label"])
        if w.get("skipped"):
            cases[(suite, "wine %s" % w["label"])] = ("skipped", w["skipped"])
            continue
        cases[(suite, "wine %s" % w["label"])] = ("failed", w["problems"][0]) if w["problems"] else ("passed", None)
        probed = any(run.get("probes") is not None for run in w["run_results"])
        for row in results.CHECKS + ["result file"] + (results.PROBES + ["probes' result file"] if probed else []):
            name = {"result file": "result-file", "probes' result file": "probes-result-file"}.get(row, row)
            cases[(suite, name)] = _row_outcome(w, row, until_sure[w["machine"]])
    for c in report.get("comparisons", []):
        suite = "%s: %s against %s" % (c["machine"], c["a"], c["b"])
        for row, v in c["checks"].items():
            outcome = {"same": "passed", "differs": "failed", "undecided": "skipped"}[v["verdict"]]
            cases[(suite, {"result file": "result-file", "probes' result file": "probes-result-file"}.get(row, row))] = \
                (outcome, None)
    for c in report["pipewire"]:
        client = "client %s %s" % (c["client_release"], c["client"] or "?")
        name = "%s, client mode" % client if c["mode"] == "client" else \
            "%s, daemon %s %s" % (client, c["daemon_release"], c["daemon"] or "?")
        if c.get("skipped"):
            outcome = ("skipped", c["skipped"])
        elif c["exact"]:
            outcome = ("passed", None)
        else:
            # A cell without output says why; else the message quotes both outputs in the XML's own form.
            outcome = ("failed", c["problem"])
        cases[("%s: PipeWire grid" % c["machine"], name)] = outcome
    for a in report.get("absent", []):
        cases[("builders without a report", a["name"])] = ("failed", a["reason"])
    if not report["machines"] and not report.get("absent"):
        cases[("builders without a report", "no builder reported")] = ("failed", "no builder reported")
    return cases


def read(path):
    """{(suite, case): (outcome, message)} and the totals, as the XML says."""
    with open(path, "rb") as f:  # a path that is not UTF-8 is opened here, as the bytes it is
        xml = junitparser.JUnitXml.fromstring(f.read())
    cases = {}
    for suite in xml:
        for case in suite:
            outcome, message = "passed", None
            for result in case.result:
                if isinstance(result, junitparser.Failure):
                    outcome, message = "failed", result.message
                elif isinstance(result, junitparser.Skipped):
                    outcome, message = "skipped", result.message
            key = (suite.name, case.name)
            if key in cases:
                raise ValueError("the case %s stands twice in %s" % (key, path))
            cases[key] = (outcome, message)
    return cases, {"tests": xml.tests, "failures": xml.failures, "skipped": xml.skipped, "errors": xml.errors}


def agrees(path, report):
    """Problems where report.xml at path and the report disagree."""
    try:
        got, counts = read(path)
    except (OSError, ValueError, junitparser.JUnitXmlError) as e:
        return ["report.xml cannot be read: %s" % e]
    want = expected(report)
    problems = []
    for key in sorted(set(want) | set(got), key=str):
        if key not in got:
            problems.append("report.xml lacks the case %s" % (key,))
        elif key not in want:
            problems.append("report.xml has a case report.json does not: %s" % (key,))
        elif got[key][0] != want[key][0] or (want[key][1] is not None and got[key][1] != want[key][1]):
            problems.append("case %s: report.xml says %s, report.json %s" % (key, got[key], want[key]))
    totals = {"tests": len(want), "failures": sum(o == "failed" for o, _ in want.values()),
              "skipped": sum(o == "skipped" for o, _ in want.values())}
    if dict(counts, errors=0) != dict(totals, errors=0) or counts["errors"]:
        problems.append("report.xml counts %s, the cases %s" % (counts, totals))
    if report.get("totals") != totals:
        problems.append("report.json's totals %s, its cases %s" % (report.get("totals"), totals))
    return problems[:20]
