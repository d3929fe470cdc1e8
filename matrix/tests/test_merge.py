"""One report from many: the reports of the two quick matrices (test_matrix.py,
machines builder-a and builder-b) and a third made by hand from builder-b's
(machine builder-c, one run failing event-pulse, one PipeWire cell that could
not run) are merged, and the merged report's numbers are held against the
three inputs; its report.xml is read back with an independent JUnit reader.
Small reports made by hand, as a table: what each merge must say, in its exit
status, report.xml and report.md (a Wine labelled like the PipeWire grid, a
Wine whose --version did not run, builders without a report, Windows
runners' folders, roots holding strangers, a run that hung in a check, a
large merge in a CI's test view). Bad input, as a table: each gets exit
status 2 and one line naming the folder, and nothing is written. Folders made
to harm the merge are test_hostile.py's.

    test_merge.py scratch=DIR CASE     (DIR: the quick matrices' scratch folder)
"""

import dataclasses
import json
import os
import re
import shutil
import sys

from kit import hand_made
import harness
import junit_check
import junitparser
from kit import paths, procs, results
from matrix.records import builders, model, queries, untrusted

QUICK = ["builder-a", "builder-b"]  # the machines of test_matrix.py's quick matrices
PROBE = "wfmo-any-takes-winner-only"
PROBE_FAIL = "FAIL %s (line %d, lasterr 0)" % (PROBE, dict(results.PROBE_CATALOGUE)[PROBE])
PULSE_FAIL = "FAIL event-pulse (line 165, lasterr 0)"
SKIP_REASON = "the trixie tree cannot be made: archive unreachable (made by hand)"


def save(folder, report):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "report.json"), "w") as f:
        json.dump(report, f)


def renamed(report, name):
    """The report as if made on the machine name."""
    report = json.loads(json.dumps(report))
    for entry in report["machines"]:
        entry["name"] = name
    for entry in report["wine"] + report["pipewire"]:
        entry["machine"] = name
    return report


def _failed_in(path, line, name):
    """The kept result file at path with name's ok line replaced by line, its summary counted again."""
    with open(path) as f:
        text = f.read()
    text = text.replace("ok %s\n" % name, line + "\n")
    text = re.sub(r"SUMMARY pass=(\d+) fail=(\d+)", lambda m: "SUMMARY pass=%d fail=%d" % (
        int(m.group(1)) - 1, int(m.group(2)) + 1), text)
    with open(path, "w") as f:
        f.write(text)


def builder_c(source, folder):
    """builder-c: builder-b's report and kept result files, with event-pulse failed in the
    first Wine's first run, and its probe PROBE too, and the first PipeWire cell unable to run."""
    report = renamed(hand_made.load(source), "builder-c")
    shutil.copytree(os.path.join(source, "runs"), os.path.join(folder, "runs"))
    wine = report["wine"][0]
    run = wine["run_results"][0]
    _failed_in(os.path.join(folder, run["file"]), PULSE_FAIL, "event-pulse")
    run["failures"]["event-pulse"] = PULSE_FAIL
    run["status"] += 1
    _failed_in(os.path.join(folder, run["probes"]["file"]), PROBE_FAIL, PROBE)
    run["probes"]["failures"][PROBE] = PROBE_FAIL
    run["probes"]["status"] += 1
    cell = report["pipewire"][0]
    cell.update(status=None, stdout=None, stderr=None, expected=None, exact=None, skipped=SKIP_REASON)
    report["totals"] = None
    save(folder, report)
    return report


def case_counts(report):
    """(tests, failures, skipped) counted from a report's own data."""
    cases = junit_check.expected(report)
    return (len(cases), sum(o == "failed" for o, _ in cases.values()),
            sum(o == "skipped" for o, _ in cases.values()))


def merged_numbers(inputs, folders, merged, out):
    """The merged report against its inputs."""
    problems = []
    machines = [m["name"] for m in merged["machines"]]
    if machines != [r["machines"][0]["name"] for r in inputs]:
        problems.append("machines %s" % machines)
    if [m["source"] for m in merged["machines"]] != folders:
        problems.append("sources %s, expected %s" % ([m["source"] for m in merged["machines"]], folders))
    for key in ("wine", "pipewire"):
        if len(merged[key]) != sum(len(r[key]) for r in inputs):
            problems.append("%d %s entries, the inputs have %s" % (len(merged[key]), key,
                                                                   [len(r[key]) for r in inputs]))
    want = tuple(sum(n) for n in zip(*(case_counts(r) for r in inputs)))
    got = tuple(merged["totals"][k] for k in ("tests", "failures", "skipped"))
    if got != want:
        problems.append("totals %s, the inputs add up to %s" % (got, want))
    columns = ["%s/%s" % (w["machine"], w["label"]) for w in merged["wine"]]
    if len(set(columns)) != len(columns):
        problems.append("columns %s" % columns)
    for w in merged["wine"]:
        for run in w["run_results"]:
            # Kept files are named from the merged report's folder, the probes' too.
            for kept in (run["file"], run["probes"]["file"]):
                if not kept or not os.path.isfile(os.path.join(out, kept)):
                    problems.append("%s/%s run %d names %s, which is not there" % (w["machine"], w["label"],
                                                                                  run["run"], kept))
    return problems


def merged_markdown(inputs, md):
    problems = []
    machines = md.split("## Machines\n\n", 1)[-1].split("\n\n")[0]
    rows = [line for line in machines.splitlines()[2:]]
    if [row.split(" | ")[0].lstrip("| ") for row in rows] != [r["machines"][0]["name"] for r in inputs]:
        problems.append("report.md's table of the machines: %r" % machines)
    found = md.split("## What was found\n\n", 1)[-1].split("\n\n")[0]
    if "builder-c/%s" % inputs[2]["wine"][0]["label"] not in found or "event-pulse" not in found:
        problems.append("report.md does not open with builder-c's failed event-pulse: %r" % found)
    runs = sum(w["runs"] for r in inputs for w in r["wine"] if not w["skipped"])
    row = "| event-pulse | **1 of %d** ✗ | builder-c/%s run 1 |" % (runs, inputs[2]["wine"][0]["label"])
    if row not in md:
        problems.append("report.md has no row %r" % row)
    if "| sem-starts-empty | 0 of %d | - |" % runs not in md:
        problems.append("report.md does not count sem-starts-empty over all %d runs" % runs)
    # The probes in a table of their own, after the checks'.
    row = "| %s | **1 of %d** ✗ | builder-c/%s run 1 |" % (PROBE, runs, inputs[2]["wine"][0]["label"])
    if row not in md.split("## Failures by probe, over all runs", 1)[-1]:
        problems.append("report.md's failures by probe have no row %r" % row)
    for r in inputs:
        name = r["machines"][0]["name"]
        for w in r["wine"]:
            if "%s/%s<br>" % (name, w["label"]) not in md:
                problems.append("report.md has no column %s/%s" % (name, w["label"]))
        for part in ("## %s: figures" % name, "## %s: PipeWire" % name):
            if part not in md:
                problems.append("report.md has no section %r" % part)
    if "unavailable" not in md:
        problems.append("report.md does not show builder-c's cell that could not run")
    return problems


def merged(opts):
    folders = [os.path.join(opts["scratch"], "quick-%s" % name) for name in QUICK]
    missing = [f for f in folders if not os.path.exists(os.path.join(f, "report.json"))]
    if missing:
        print("no quick matrix report in %s (the archive was unreachable?): skipped" % missing)
        return None
    third = os.path.join(opts["scratch"], "hand-made")
    out = os.path.join(opts["scratch"], "merged")
    for folder in (third, out):
        shutil.rmtree(folder, ignore_errors=True)
    inputs = [hand_made.load(f) for f in folders] + [builder_c(folders[1], third)]
    result = hand_made.merge(["--merge"] + folders + [third, "--out", out])
    print(result.stdout + result.stderr)
    problems = harness.expect(result, stderr="", status=1)  # builder-c failed a check
    if result.stdout.count("matrix: merged ") != 1:
        problems.append("the merge did not say once that it merged (it merged %d times)" %
                        result.stdout.count("matrix: merged "))
    if not os.path.exists(os.path.join(out, "report.json")):
        return problems + ["no merged report.json"]
    report = hand_made.load(out)
    problems += merged_numbers(inputs, folders + [third], report, out)
    with open(os.path.join(out, "report.md")) as f:
        problems += merged_markdown(inputs, f.read())
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    got, _ = junit_check.read(os.path.join(out, "report.xml"))
    failed = {key: value for key, value in got.items() if value[0] != "passed"}
    label = inputs[2]["wine"][0]["label"]
    suite = "builder-c/%s" % label
    if failed.get((suite, "event-pulse"), ("?",))[0] != "failed":
        problems.append("report.xml: event-pulse of builder-c is %s" % (failed.get((suite, "event-pulse")),))
    # The failing run's line, in the case's output.
    xml = junitparser.JUnitXml.fromfile(os.path.join(out, "report.xml"))
    outputs = [case.system_out or "" for s in xml if s.name == suite for case in s if case.name == "event-pulse"]
    if outputs != ["run 1: %s (kept: runs/builder-c/%s/1/dravlet.txt)" % (PULSE_FAIL, label)]:
        problems.append("report.xml: builder-c's event-pulse says %s" % outputs)
    # The probe's failure in the probes' own class, its kept file the probes'.
    probe = [(case.classname, case.system_out) for s in xml if s.name == suite for case in s if case.name == PROBE]
    if probe != [("%s/probes" % suite, "run 1: %s (kept: runs/builder-c/%s/1/%s)" % (
            PROBE_FAIL, label, results.PROBES_FILE))]:
        problems.append("report.xml: builder-c's %s says %s" % (PROBE, probe))
    if sorted(v for v in failed.values() if v[0] == "skipped") != [("skipped", SKIP_REASON)]:
        problems.append("report.xml's skipped cases: %s" % [v for v in failed.values() if v[0] == "skipped"])
    with open(os.path.join(out, "report.svg")) as f:
        svg = f.read()
    for w in report["wine"]:
        if "%s/%s" % (w["machine"], w["label"]) not in svg:
            problems.append("report.svg has no column %s/%s" % (w["machine"], w["label"]))
    return problems


# ---- bad input ----

def minimal(name, label="bookworm", **wine):
    """A small report of one machine with one Wine of one passing run, as report.json holds
    it; wine: fields of the Wine's entry to change."""
    made = hand_made.report([hand_made.machine(name, 1)], [hand_made.wine(name, label, 1)]).to_json()
    made["wine"][0].update(wine)
    return made


def write(folder, text):
    """folder/report.json with text; when the text is a report, the result files of its runs kept
    beside it (hand_made.keep)."""
    os.makedirs(folder)
    try:
        text = json.dumps(hand_made.keep(folder, json.loads(text)))
    except ValueError:
        pass  # not JSON: as it is
    with open(os.path.join(folder, "report.json"), "w") as f:
        f.write(text)


# case: (what each input folder holds: a report, a text, or None for no report.json; the folder
# the one line must name, by index; what it must say)
GOOD = json.dumps(minimal("box-1"))
BAD = {
    "merge-folder-without-report": ([GOOD, None], 1, "no report.json"),
    "merge-folder-missing": ([GOOD, "missing"], 1, "no report.json"),
    "merge-not-json": (["{not json", GOOD], 0, "cannot be read"),
    "merge-other-kind": ([json.dumps({"kind": "something else", "tests": 3}), GOOD], 0, "not a report of the matrix"),
    "merge-json-list": ([json.dumps([1, 2]), GOOD], 0, "not a report of the matrix"),
    "merge-other-catalogue": ([GOOD, json.dumps(dict(minimal("box-2"), catalogue=[["sem-starts-empty", 106]]))], 1,
                              "another catalogue of checks"),
    "merge-same-machine-and-label": ([GOOD, json.dumps(minimal("box-1"))], 1, "the machine box-1 is in"),
    "merge-same-machine-other-label": ([GOOD, json.dumps(minimal("box-1", "trixie"))], 1, "the machine box-1 is in"),
    "merge-same-folder-twice": ([GOOD, "again"], 1, "the machine box-1 is in"),
    "merge-older-format": ([GOOD, json.dumps(dict(minimal("box-2"), format=1))], 1, "of format 1, not %d" % model.FORMAT),
}


ABSENT = "no report.json: the builder failed or was cancelled before it reported"


def format_2(report):
    """A report as format 2 wrote it: none of the fields format 3 brought."""
    old = dict(report, format=2)
    old.pop("comparisons")
    for w in old["wine"]:
        for key in ("decisions", "seconds", "runs_per_minute"):
            w.pop(key)
        for r in w["run_results"]:
            r.pop("seconds")
            r.pop("cut")
    for m in old["machines"]:
        for key in ("problems", "deadline", "until_sure"):
            m.pop(key)
    return old


FORMAT_2 = format_2(minimal("box-1"))
LABELLED_PIPEWIRE = dict(minimal("box-1", "pipewire"), pipewire=[hand_made.grid_cell("box-1").to_json()])
VERSION_DID_NOT_RUN = minimal("box-2", version=None, problems=["/opt/wine/bin/wine --version did not run (exit "
                                                                "status 1)"])
# case: (what each input folder holds, as BAD's; --absent-ok or not; the merge's exit status;
# the failed cases of report.xml as (suite, case): message; what report.md must say)
GOOD_INPUT = {
    # A Wine labelled like the PipeWire grid stands beside the grid, in the merge and in JUnit.
    "merge-wine-labelled-pipewire": ([json.dumps(LABELLED_PIPEWIRE)], False, 0, {}, ["box-1/pipewire<br>"]),
    # A problem that makes the exit status 1 is a failed case too.
    "merge-version-did-not-run": ([json.dumps(VERSION_DID_NOT_RUN), GOOD], False, 1, {
        ("box-2/bookworm", "wine bookworm"): VERSION_DID_NOT_RUN["wine"][0]["problems"][0]},
        ["--version did not run"]),
    # Builders that failed or were cancelled before they reported: named, and failed.
    "merge-absent-builders": ([GOOD, None, "missing"], True, 1, {
        ("builders without a report", "in-1"): ABSENT, ("builders without a report", "in-2"): ABSENT},
        ["**in-1**: no report", "**in-2**: no report"]),
    # A report of the format before (no decisions, no run times, no comparisons) still merges.
    "merge-format-2": ([json.dumps(FORMAT_2)], False, 0, {}, ["box-1/bookworm<br>"]),
}


def inputs(base, holds):
    """The input folders under base, in-0, in-1...: each holds a report.json with the text,
    none (None), is not there ("missing") or is the one before it ("again")."""
    shutil.rmtree(base, ignore_errors=True)
    made = []
    for n, text in enumerate(holds):
        folder = os.path.join(base, "in-%d" % n)
        if text == "again":
            folder = made[-1]
        elif text is None:
            os.makedirs(folder)
        elif text != "missing":
            write(folder, text)
        made.append(folder)
    return made


def bad_input(holds, named, fragment, opts, name):
    base = os.path.join(opts["scratch"], name)
    folders = inputs(base, holds)
    out = os.path.join(base, "out")
    result = hand_made.merge(["--merge"] + folders + ["--out", out])
    problems = harness.expect(result, stdout="", status=2)
    lines = result.stderr.splitlines()
    if len(lines) != 1 or not lines[0].startswith("matrix: %s: " % folders[named]) or fragment not in lines[0]:
        problems.append("stderr %r: expected one line naming %s and saying %r" % (result.stderr, folders[named],
                                                                                fragment))
    if os.path.exists(out):
        problems.append("the output folder was made")
    return problems


def good_input(holds, absent_ok, status, failed, says, opts, name):
    base = os.path.join(opts["scratch"], name)
    folders = inputs(base, holds)
    out = os.path.join(base, "out")
    result = hand_made.merge(["--merge"] + folders + ["--out", out] + ["--absent-ok"] * absent_ok)
    print(result.stdout + result.stderr)
    problems = harness.expect(result, stderr="", status=status)
    if not os.path.exists(os.path.join(out, "report.json")):
        return problems + ["no merged report.json"]
    report = hand_made.load(out)
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    got, _ = junit_check.read(os.path.join(out, "report.xml"))
    got_failed = {key: message for key, (outcome, message) in got.items() if outcome == "failed"}
    if got_failed != failed:
        problems.append("report.xml's failed cases: %s, expected %s" % (got_failed, failed))
    # Every case stands once under its class name: no Wine's cases mix with the grid's.
    xml = junitparser.JUnitXml.fromfile(os.path.join(out, "report.xml"))
    names = [(case.classname, case.name) for suite in xml for case in suite]
    if len(names) != len(set(names)):
        problems.append("report.xml has cases of the same class and name twice")
    with open(os.path.join(out, "report.md"), encoding="utf-8") as f:
        md = f.read()
    problems += ["report.md does not say %r" % words for words in says if words not in md]
    return problems


def windows_column(opts, name, wine, label, version, probes):
    """A Wine builder's folder and a runner's merged: the runner's one column, labelled as what ran
    (Windows, or Wine taken for Windows), its counts from its runs (run 2 fails event-pulse, and,
    where its runs made the probes, PROBE; run 4 hung at its limit and left no file), its result
    files kept, report.xml agreeing."""
    base = os.path.join(opts["scratch"], name)
    shutil.rmtree(base, ignore_errors=True)
    wine_folder, runner, out = (os.path.join(base, n) for n in ("wine", "runner", "out"))
    hand_made.save(wine_folder, hand_made.report([hand_made.machine("box-1", 4)], [
        hand_made.wine("box-1", "bookworm", 4, folder=wine_folder, probes=True)]))
    hand_made.runner_folder(runner, "box-w", 4, {"event-pulse": [2], PROBE: [2]}, hung=[4], wine=wine, probes=probes)
    result = hand_made.merge(["--merge", wine_folder, runner, "--out", out])
    print(result.stdout + result.stderr)
    problems = harness.expect(result, stderr="", status=1)
    if not os.path.exists(os.path.join(out, "report.json")):
        return problems + ["no merged report"]
    report = hand_made.load(out)
    columns = {w["label"]: w for w in report["wine"] if w["machine"] == "box-w"}
    if sorted(columns) != [label]:
        return problems + ["the runner's columns are %s, not %s" % (sorted(columns), label)]
    w = columns[label]
    if (w["version"], w["where"]) != (version, "runner"):
        problems.append("the runner's column says %s, %s" % (w["version"], w["where"]))
    checks = {name: w["checks"][name] for name in ("event-pulse", "sem-starts-empty")}
    if checks != {"event-pulse": 2, "sem-starts-empty": 3}:
        problems.append("the runner's checks passed %s, expected 2 and 3 of the 3 that observed them" % checks)
    hung = [r["run"] for r in w["run_results"] if r["hung"]]
    if hung != [4] or w["run_results"][3]["problems"] != ["hung: ended after 600 s"]:
        problems.append("hung runs %s: %s" % (hung, w["run_results"][3]["problems"]))
    for r in w["run_results"][:3]:
        if not os.path.isfile(os.path.join(out, r["file"] or "none")):
            problems.append("run %d's result file was not kept: %s" % (r["run"], r["file"]))
        if probes and not os.path.isfile(os.path.join(out, (r["probes"] or {}).get("file") or "none")):
            problems.append("run %d's probes' result file was not kept: %s" % (r["run"], r["probes"]))
    if (w["probes"][PROBE], w["probes"]["wfmo-count-zero-fails"]) != \
            ((2, 3) if probes else (0, 0)):
        problems.append("the runner's probes passed %s" % w["probes"])
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    with open(os.path.join(out, "report.md"), encoding="utf-8") as f:
        md = f.read()
    if "box-w/%s<br>%s" % (label, version) not in md:
        problems.append("report.md has no column box-w/%s with %s" % (label, version))
    return problems


RUNNERS = {
    "merge-windows-runner": (None, "windows-10.0.20348", "Windows 10.0.20348", True),
    "merge-runner-under-wine": ("8.0", "wine-8.0", "wine-8.0 (as Windows)", True),
    # A runner of format 1: its checker alone.
    "merge-runner-without-probes": (None, "windows-10.0.20348", "Windows 10.0.20348", False),
}


def empty_root(opts):
    """No builder left a folder under the root: said in one line (exit 2), not merged as a
    builder of the name '*'; with the builders expected, each is named absent instead."""
    base = os.path.join(opts["scratch"], "merge-all-empty-root")
    shutil.rmtree(base, ignore_errors=True)
    root, out = os.path.join(base, "builders"), os.path.join(base, "out")
    os.makedirs(root)
    result = hand_made.merge(["--merge-all", root, "--out", out])
    problems = harness.expect(result, stdout="", status=2)
    if result.stderr.count("\n") != 1 or "no builder left a folder under %s" % root not in result.stderr:
        problems.append("stderr %r: expected the one line that no builder left a folder" % result.stderr)
    # The builders expected (blanks after the commas, as a user types them) are each named absent.
    result = hand_made.merge(["--merge-all", root, "--out", out, "--absent-ok", "--expect", "a, b"])
    print(result.stdout + result.stderr)
    problems += harness.expect(result, stderr="", status=1)
    if os.path.exists(os.path.join(out, "report.json")):
        absent = {a["name"]: a["reason"] for a in hand_made.load(out)["absent"]}
        if sorted(absent) != ["a", "b"] or not all("its job left no folder" in r for r in absent.values()):
            problems.append("the merged report names absent %s" % absent)
    else:
        problems.append("no merged report.json with the builders expected")
    # None expected, none there, absent ones allowed: every report says that no builder reported, and
    # report.xml fails for it (a CI's test view then shows why, rather than nothing).
    shutil.rmtree(out)
    result = hand_made.merge(["--merge-all", root, "--out", out, "--absent-ok"])
    problems += harness.expect(result, stderr="", status=1)
    for name in ("report.md", "report.html", "report.xml"):
        try:
            with open(os.path.join(out, name), encoding="utf-8") as f:
                if "no builder reported" not in f.read():
                    problems.append("%s does not say that no builder reported" % name)
        except OSError as e:
            problems.append("with no builder: %s" % e)
    if os.path.exists(os.path.join(out, "report.xml")):
        got, counts = junit_check.read(os.path.join(out, "report.xml"))
        if counts["failures"] != 1:
            problems.append("with no builder, report.xml has %d failures, not 1" % counts["failures"])
    return problems


def root_with_strangers(opts):
    """Under --merge-all's ROOT, a builder folder that is a symbolic link (to a real report
    elsewhere) is refused, never followed, and a folder whose name breaks the name rule (a
    MATRIX_NAME with a blank) is absent for that reason, not for want of a report."""
    base = os.path.join(opts["scratch"], "merge-all-strangers")
    shutil.rmtree(base, ignore_errors=True)
    root, out, elsewhere = (os.path.join(base, n) for n in ("builders", "out", "elsewhere"))
    good = os.path.join(root, "good")
    hand_made.save(good, hand_made.report([hand_made.machine("box-good", 1)], [hand_made.wine("box-good", "bookworm",
                                                                                              1, folder=good)]))
    hand_made.save(elsewhere, hand_made.report([hand_made.machine("box-else", 1)], [
        hand_made.wine("box-else", "bookworm", 1, folder=elsewhere)]))
    os.symlink(elsewhere, os.path.join(root, "linked"))
    os.makedirs(os.path.join(root, "my box"))
    problems = []
    result = hand_made.merge(["--merge-all", root, "--out", out])
    problems += harness.expect(result, stdout="", status=2)
    if "linked: is a symbolic link" not in result.stderr:
        problems.append("without --absent-ok: %r does not refuse the link" % result.stderr)
    result = hand_made.merge(["--merge-all", root, "--out", out, "--absent-ok"])
    print(result.stdout + result.stderr)
    problems += harness.expect(result, stderr="", status=1)
    merged = hand_made.load(out) if os.path.exists(os.path.join(out, "report.json")) else {"machines": [], "absent": []}
    absent = {a["name"]: a["reason"] for a in merged["absent"]}
    if [m["name"] for m in merged["machines"]] != ["box-good"]:
        problems.append("merged machines %s, expected box-good alone" % [m["name"] for m in merged["machines"]])
    if "symbolic link" not in absent.get("linked", "") or "name rule" not in absent.get("my box", ""):
        problems.append("absent builders %s" % absent)
    if os.path.exists(os.path.join(out, "runs", "box-else")):
        problems.append("the linked folder's runs were copied")
    return problems


# ---- a run that hung in a check ----

def hang_in_a_check(opts):
    """A run that hung in event-pulse (its file ends before that check's line) fails event-pulse,
    once, and observes none of the checks after it: a check that deadlocks in some runs is never
    passed over as not observed."""
    base = os.path.join(opts["scratch"], "merge-hang-in-a-check")
    shutil.rmtree(base, ignore_errors=True)
    folder, out = os.path.join(base, "in"), os.path.join(base, "out")
    hand_made.save(folder, hand_made.report([hand_made.machine("box-1", 3)], [
        hand_made.wine("box-1", "bookworm", 3, hung_in={2: "event-pulse"}, folder=folder)]))
    result = hand_made.merge(["--merge", folder, "--out", out])
    problems = harness.expect(result, stderr="", status=1)
    with open(os.path.join(out, "report.md"), encoding="utf-8") as f:
        md = f.read()
    for row, count in (("event-pulse", "**1/3 "), ("wfmo-any-hits-signaled", "0/2, 1 hung"),
                       ("event-reset", "0/3 ")):
        if not re.search(r"^\| %s \| %s" % (re.escape(row), re.escape(count)), md, re.M):
            problems.append("report.md does not count %s as %s" % (row, count))
    got, _ = junit_check.read(os.path.join(out, "report.xml"))
    if got.get(("box-1/bookworm", "event-pulse"), ("?",))[0] != "failed":
        problems.append("report.xml: event-pulse is %s" % (got.get(("box-1/bookworm", "event-pulse")),))
    problems += junit_check.agrees(os.path.join(out, "report.xml"), hand_made.load(out))
    return problems


# ---- a large merge in a CI's test view ----

# GitLab's limits on one JUnit report: test cases, XML objects its parser takes, bytes.
JUNIT_CASES, JUNIT_OBJECTS, JUNIT_BYTES = 500000, 250000, 30 * 1024 * 1024


def large_junit(opts):
    """20 builders x 3 Wines x 300 runs until sure, a few runs failing: report.xml stays far
    inside what GitLab's test view holds, in cases, XML objects and bytes."""
    import xml.etree.ElementTree as ET
    from matrix.records import cases
    from matrix.writers import report_xml
    settings = model.UntilSure(target=0.1, max_runs=300, compare=None, margin=0.1)
    machines, wines = [], []
    for m in range(20):
        name = "box-%02d" % m
        machines.append(hand_made.machine(name, 300, until_sure=settings))
        for w, label in enumerate(("bookworm", "trixie", "mine")):
            entry = hand_made.wine(name, label, 300, {"event-pulse": range(m + w + 1, 300, 37)})
            for row in model.rows_for([entry]):
                failed = len(queries.failed_runs(entry, row))
                entry.decisions[row] = model.Decision(verdict="below" if failed < 10 else "undecided", runs=300,
                                                      failed=failed, low=0.0, high=0.09, path=[[300, 0.0, 0.09]])
            wines.append(entry)
    report = hand_made.report(machines, wines)
    made = cases.built(report)
    cases.finish(report, made)
    data = ET.tostring(report_xml.document(report, made).getroot(), encoding="UTF-8", xml_declaration=True)
    root = ET.fromstring(data)
    objects = sum(1 + len(e.attrib) for e in root.iter())
    said = "report.xml of 20 x 3 x 300 runs: %d cases, %d XML objects, %d bytes" % (report.totals.tests, objects,
                                                                                   len(data))
    print(said)
    if report.totals.tests > JUNIT_CASES / 10 or objects > JUNIT_OBJECTS / 2 or len(data) > JUNIT_BYTES / 10:
        return ["%s: too near GitLab's limits (%d, %d, %d)" % (said, JUNIT_CASES, JUNIT_OBJECTS, JUNIT_BYTES)]
    return []


# ---- the merge's edges ----

def _merged_runs(out):
    """The kept files under a merged folder, relative to it."""
    found = []
    for root, _dirs, files in os.walk(os.path.join(out, "runs")):
        found += [os.path.relpath(os.path.join(root, f), out) for f in files]
    return sorted(found)


def again_and_merged(opts):
    """A merge into the --out of an earlier one keeps nothing of it (its kept files go with it),
    and a merged folder merged again gives the same counts: a merged report is a report like any
    other."""
    base = os.path.join(opts["scratch"], "merge-again")
    shutil.rmtree(base, ignore_errors=True)
    one, two, out, again = (os.path.join(base, n) for n in ("one", "two", "out", "again"))
    hand_made.save(one, hand_made.report([hand_made.machine("box-1", 3)], [hand_made.wine("box-1", "bookworm", 3)]))
    hand_made.save(two, hand_made.report([hand_made.machine("box-2", 2)],
                                         [hand_made.wine("box-2", "trixie", 2, {"event-pulse": [2]})]))
    problems = []
    first = hand_made.merge(["--merge", one, two, "--out", out])
    second = hand_made.merge(["--merge", two, "--out", out])
    problems += ["the second merge: %s" % p for p in harness.expect(second, stderr="", status=1)]
    want = ["runs/box-2/trixie/1/dravlet.txt", "runs/box-2/trixie/2/dravlet.txt"]
    if first.status != 1 or _merged_runs(out) != want:
        problems.append("the folder of a merge into an earlier one's holds %s, expected %s" % (_merged_runs(out), want))
    third = hand_made.merge(["--merge", out, one, "--out", again])
    problems += ["the merge of a merged folder: %s" % p for p in harness.expect(third, stderr="", status=1)]
    merged, remerged = hand_made.load(out), hand_made.load(again)
    if [w["checks"] for w in merged["wine"]] != [w["checks"] for w in remerged["wine"]][:1] or \
            [w["column"] if "column" in w else w["label"] for w in remerged["wine"]] != ["trixie", "bookworm"]:
        problems.append("merged again, the counts are %s, expected %s first" % (
            [w["checks"] for w in remerged["wine"]], [w["checks"] for w in merged["wine"]]))
    if len(_merged_runs(again)) != 5:
        problems.append("merged again, the folder keeps %s" % _merged_runs(again))
    return problems


def out_inside_input(opts):
    """--out inside a folder merged would take its own output for a builder's next time, and
    remove the runs it reads: one line, exit status 2, nothing written."""
    base = os.path.join(opts["scratch"], "merge-out-inside")
    shutil.rmtree(base, ignore_errors=True)
    folder = os.path.join(base, "in")
    hand_made.save(folder, hand_made.report([hand_made.machine("box-1", 1)], [hand_made.wine("box-1", "bookworm", 1)]))
    result = hand_made.merge(["--merge", folder, "--out", os.path.join(folder, "merged")])
    problems = harness.expect(result, stdout="", status=2)
    if "is in a folder merged" not in result.stderr or len(result.stderr.splitlines()) != 1:
        problems.append("stderr %r" % result.stderr)
    if os.path.exists(os.path.join(folder, "merged")):
        problems.append("the output folder was made")
    return problems


def caps_together(opts):
    """Two reports, each within the caps, that together pass one (Wines a report holds): one
    line naming the cap, exit status 2, nothing written."""
    base = os.path.join(opts["scratch"], "merge-caps-together")
    shutil.rmtree(base, ignore_errors=True)
    half = model.WINES_A_REPORT // 2 + 1
    folders = []
    for m in range(2):
        name = "box-%d" % m
        wines = [dataclasses.replace(hand_made.wine(name, "w%d" % i, 0), skipped="made by hand")
                 for i in range(half)]
        folders.append(os.path.join(base, name))
        hand_made.save(folders[-1], hand_made.report([hand_made.machine(name, 1)], wines))
    out = os.path.join(base, "out")
    result = hand_made.merge(["--merge"] + folders + ["--out", out])
    problems = harness.expect(result, stdout="", status=2)
    if "the folders together: the merged report holds more than %d Wines" % model.WINES_A_REPORT not in result.stderr:
        problems.append("stderr %r" % result.stderr)
    if os.path.exists(out):
        problems.append("the output folder was made")
    return problems


def bytes_together(opts):
    """Three reports, each well within the bytes a report.json may hold, that together hold more:
    refused in one line once the third's size is known, before it is decoded; nothing written."""
    base = os.path.join(opts["scratch"], "merge-bytes-together")
    shutil.rmtree(base, ignore_errors=True)
    folders = []
    for m in range(3):
        name = "box-%d" % m
        folders.append(os.path.join(base, name))
        hand_made.save(folders[-1], hand_made.report([hand_made.machine(name, 1)], [hand_made.wine(name, "w", 1)]))
        with open(os.path.join(folders[-1], "report.json"), "a") as f:
            f.write(" " * (builders.REPORT_LARGEST // 3 + 1))  # whitespace: the same report, more bytes
    out = os.path.join(base, "out")
    result = hand_made.merge(["--merge"] + folders + ["--out", out])
    problems = harness.expect(result, stdout="", status=2)
    if "the folders together: their report.json files hold more than %d MiB" % (
            builders.REPORT_LARGEST // 1024 // 1024) not in result.stderr:
        problems.append("stderr %r" % result.stderr)
    if os.path.exists(out):
        problems.append("the output folder was made")
    return problems


def _padded_run(folder, size):
    """A report of one run whose kept file is size bytes long (a whole file, padded with lines of
    its own after the summary), its record made from the file."""
    report = hand_made.report([hand_made.machine("box-k", 1)], [hand_made.wine("box-k", "bookworm", 1, folder=folder)])
    record = report.wine[0].run_results[0]
    path = os.path.join(folder, record.file)
    with open(path, "rb") as f:
        data = f.read()
    data += b"x" * (size - len(data) - 1) + b"\n"
    with open(path, "wb") as f:
        f.write(data)
    said = results.Run(data, record.status)
    record.failures, record.missing, record.problems = said.failures, said.missing, said.problems
    hand_made.save(folder, report)
    return record


def kept_file_edges(opts):
    """A kept file of exactly untrusted.KEPT_LARGEST bytes is taken; one byte more refuses its
    folder; a kept file that is not there refuses its folder: each in one line."""
    base = os.path.join(opts["scratch"], "merge-kept-edges")
    shutil.rmtree(base, ignore_errors=True)
    problems = []
    for size, says in ((untrusted.KEPT_LARGEST, None), (untrusted.KEPT_LARGEST + 1, "is larger than %d bytes" %
                                                          untrusted.KEPT_LARGEST), (None, "cannot be opened")):
        folder = os.path.join(base, "in-%s" % size)
        record = _padded_run(folder, size or 3000)
        if size is None:
            os.unlink(os.path.join(folder, record.file))
        result = hand_made.merge(["--merge", folder, "--out", os.path.join(base, "out-%s" % size)])
        if says is None:
            problems += ["%d bytes: %s" % (size, p) for p in harness.expect(result, stderr="", status=1)]
        elif result.status != 2 or says not in result.stderr or len(result.stderr.splitlines()) != 1:
            problems.append("%s bytes: exit %d, stderr %r, expected one line saying %r" % (
                size, result.status, result.stderr, says))
    return problems


def machine_twice_absent_ok(opts):
    """With --absent-ok, a folder holding a machine that another folder holds too is named absent,
    saying so and how to mend it, and the merge goes on with the rest."""
    base = os.path.join(opts["scratch"], "merge-machine-twice-absent-ok")
    folders = inputs(base, [GOOD, json.dumps(minimal("box-1", "trixie")), json.dumps(minimal("box-3"))])
    out = os.path.join(base, "out")
    result = hand_made.merge(["--merge"] + folders + ["--out", out, "--absent-ok"])
    problems = harness.expect(result, stderr="", status=1)
    report = hand_made.load(out)
    absent = [(a["name"], a["reason"]) for a in report["absent"]]
    if [w["machine"] for w in report["wine"]] != ["box-1", "box-3"] or len(absent) != 1 or \
            absent[0][0] != "in-1" or "the machine box-1 is in" not in absent[0][1] or "--name" not in absent[0][1]:
        problems.append("merged %s, absent %s" % ([w["machine"] for w in report["wine"]], absent))
    return problems


def runner_run_too_large(opts):
    """A runner's folder whose run 2 left a result file larger than one can be: that run is not
    kept, and fails its result file, saying why; the runner's other runs are merged."""
    base = os.path.join(opts["scratch"], "merge-runner-run-too-large")
    shutil.rmtree(base, ignore_errors=True)
    runner, out = os.path.join(base, "runner"), os.path.join(base, "out")
    made = hand_made.runner_folder(runner, "box-w", 3)
    with open(os.path.join(runner, made["runs"][1]["folder"], results.FILE), "ab") as f:
        f.write(b"x" * untrusted.KEPT_LARGEST)
    result = hand_made.merge(["--merge", runner, "--out", out])
    problems = harness.expect(result, stderr="", status=1)
    w = hand_made.load(out)["wine"][0]
    kept = [r["file"] is not None for r in w["run_results"]]
    said = w["run_results"][1]["problems"] if len(w["run_results"]) > 1 else []
    if kept != [True, False, True] or not said or "is larger than" not in said[0]:
        problems.append("kept %s, run 2 says %s" % (kept, said))
    return problems


def python_without_modules(opts):
    """The merge run by a python3 that cannot import jinja2 and scipy (another Python first on
    PATH; here Debian's without its site packages): one line naming that python3 and the way
    out, exit status 1, never a traceback."""
    base = os.path.join(opts["scratch"], "merge-python-without-modules")
    folders = inputs(base, [GOOD])
    result = procs.run(["/usr/bin/python3", "-S", "-m", "matrix", "--merge"] + folders +
                       ["--out", os.path.join(base, "out")], env=dict(os.environ, PYTHONPATH=paths.TOP), timeout=300)
    problems = harness.expect(result, status=1)
    last = result.stderr.strip().splitlines()[-1:] or [""]
    if "Traceback" in result.stderr or "which /usr/bin/python3 cannot import" not in last[0] or \
            "bash scripts/matrix.sh" not in last[0]:
        problems.append("stderr ends %r" % last[0])
    return problems


RUNNERS_FLOOR = "matrix.runners"


def loads_no_runner(opts):
    """A merge, which a CI runs on a machine that has no Wine, imports none of the runners:
    the modules loaded by the end of a whole merge."""
    base = os.path.join(opts["scratch"], "merge-loads-no-runner")
    folders = inputs(base, [GOOD])
    out = os.path.join(base, "out")
    show = ("import atexit, runpy, sys\n"
            "atexit.register(lambda: sys.stderr.write('loaded: %s\\n' % ' '.join(sorted(sys.modules))))\n"
            "sys.argv = ['matrix'] + sys.argv[1:]\n"
            "runpy.run_module('matrix', run_name='__main__')\n")
    result = procs.run(["/usr/bin/python3", "-c", show, "--merge"] + folders + ["--out", out],
                       env=dict(os.environ, PYTHONPATH=paths.TOP), timeout=300)
    problems = [] if result.status in (0, 1) and os.path.isfile(os.path.join(out, "report.json")) else \
        ["the merge did not finish: status %d, %s" % (result.status, result.stderr.strip()[-300:])]
    said = [line for line in result.stderr.splitlines() if line.startswith("loaded: ")]
    loaded = set(said[-1].split()[1:]) if said else set()
    runners = [m for m in loaded if m == RUNNERS_FLOOR or m.startswith(RUNNERS_FLOOR + ".")]
    if "matrix.commands.merge" not in loaded or runners:
        problems.append("loaded %s" % " ".join(sorted(m for m in loaded if m.startswith("matrix"))))
    return problems


# The cases that are one function each.
ALONE = {"merge": merged, "merge-all-empty-root": empty_root, "merge-large-junit": large_junit,
         "merge-hang-in-a-check": hang_in_a_check, "merge-all-strangers": root_with_strangers,
         "merge-again-and-merged": again_and_merged, "merge-out-inside-input": out_inside_input,
         "merge-caps-together": caps_together, "merge-bytes-together": bytes_together, "merge-kept-file-edges": kept_file_edges,
         "merge-machine-twice-absent-ok": machine_twice_absent_ok, "merge-runner-run-too-large": runner_run_too_large,
         "merge-python-without-modules": python_without_modules, "merge-loads-no-runner": loads_no_runner}


def run_case(name, case, opts):
    if name in ALONE:
        problems = ALONE[name](opts)
    elif name in BAD:
        problems = bad_input(*case, opts, name)
    elif name in RUNNERS:
        problems = windows_column(opts, name, *case)
    else:
        problems = good_input(*case, opts, name)
    return harness.finish(name, problems)


if __name__ == "__main__":
    # The merge of the quick matrices needs them; every other merge is of reports made here.
    sys.exit(harness.main_for(dict(dict.fromkeys(ALONE), **BAD, **RUNNERS, **GOOD_INPUT), run_case,
                              labels=lambda name: "matrix" if name == "merge" else "unit"))
