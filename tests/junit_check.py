"""Reads a matrix's report.xml with an independent JUnit reader (Debian's
python3-junitparser) and holds it against report.json, case for case.

What the XML must hold is worked out here from report.json's own data: one
suite per machine and Wine ("machine/label version"), with one case for the
Wine itself ("wine LABEL", failing with its first problem), one per check and
run ("event-pulse (run 7)") failing with the run's FAIL line or skipped when
the run did not observe the check (it hung), one per run's result file
(failing with its first problem, "hung: ..." for a run that hung), and one
per decision when the matrix ran until sure; one suite per comparison; one
per machine's PipeWire grid ("machine: PipeWire grid") with a case per cell;
one for the matrix's own problems; one for builders without a report. A Wine
or a cell that could not run is a skipped case with its reason.
"""

import junitparser

from kit import results


def _run_cases(suite, run):
    n = run["run"]
    if run.get("cut"):
        return {(suite, "%s (run %d)" % (name, n)): ("skipped", run["cut"]) for name in results.CHECKS + ["result-file"]}
    cases = {}
    for name in results.CHECKS:
        if name in run["failures"]:
            outcome = ("failed", run["failures"][name])
        elif name in run["missing"]:
            outcome = ("skipped", "not observed: " + ("the run hung" if run["hung"] else "no line for this check"))
        else:
            outcome = ("passed", None)
        cases[(suite, "%s (run %d)" % (name, n))] = outcome
    cases[(suite, "result-file (run %d)" % n)] = ("failed", run["problems"][0]) if run["problems"] else ("passed", None)
    return cases


def expected(report):
    """{(suite, case): (outcome, message)} as report.json says they must be (message
    None: not held against the XML's)."""
    cases = {}
    for m in report["machines"]:
        if m.get("problems"):
            cases[("%s: the matrix" % m["name"], "the matrix")] = ("failed", m["problems"][0])
    for w in report["wine"]:
        where = "%s/%s" % (w["machine"], w["label"])
        if w.get("skipped"):
            cases[("%s (unavailable)" % where, "wine %s" % w["label"])] = ("skipped", w["skipped"])
            continue
        suite = "%s %s" % (where, w["version"] or "(no version)")
        cases[(suite, "wine %s" % w["label"])] = ("failed", w["problems"][0]) if w["problems"] else ("passed", None)
        for run in w["run_results"]:
            cases.update(_run_cases(suite, run))
        for row, d in (w.get("decisions") or {}).items():
            name = "decision: %s" % ("result-file" if row == "result file" else row)
            cases[(suite, name)] = ({"below": "passed", "above": "failed", "undecided": "skipped"}[d["verdict"]], None)
    for c in report.get("comparisons", []):
        suite = "%s: %s against %s" % (c["machine"], c["a"], c["b"])
        for row, v in c["checks"].items():
            outcome = {"same": "passed", "differs": "failed", "undecided": "skipped"}[v["verdict"]]
            cases[(suite, "result-file" if row == "result file" else row)] = (outcome, None)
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
