"""One report from many: the reports of the two quick matrices (test_matrix.py,
machines builder-a and builder-b) and a third made by hand from builder-b's
(machine builder-c, one run failing event-pulse, one PipeWire cell that could
not run) are merged, and the merged report's numbers are held against the
three inputs; its report.xml is read back with an independent JUnit reader.
Small reports made by hand, as a table: what each merge must say, in its exit
status, report.xml and report.md (a Wine labelled like the PipeWire grid, a
Wine whose --version did not run, builders without a report). Bad input, as
a table: each gets exit status 2 and one line naming the folder, and nothing
is written.

    test_merge.py scratch=DIR CASE     (DIR: the quick matrices' scratch folder)
"""

import json
import os
import re
import shutil
import sys

import hand_made
import harness
import junit_check
import junitparser
from kit import procs
from matrix import model, queries

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MATRIX = os.path.join(TOP, "scripts", "matrix.sh")
QUICK = ["builder-a", "builder-b"]  # the machines of test_matrix.py's quick matrices
PULSE_FAIL = "FAIL event-pulse (line 165, lasterr 0)"
SKIP_REASON = "the trixie tree cannot be made: archive unreachable (made by hand)"


def merge(args):
    return procs.run(["bash", MATRIX, "--merge"] + args, timeout=60)


def load(folder):
    with open(os.path.join(folder, "report.json")) as f:
        return json.load(f)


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


def builder_c(source, folder):
    """builder-c: builder-b's report and kept result files, with event-pulse failed in the
    first Wine's first run, and the first PipeWire cell unable to run."""
    report = renamed(load(source), "builder-c")
    shutil.copytree(os.path.join(source, "runs"), os.path.join(folder, "runs"))
    wine = report["wine"][0]
    run = wine["run_results"][0]
    with open(os.path.join(folder, run["file"])) as f:
        text = f.read()
    text = text.replace("ok event-pulse\n", PULSE_FAIL + "\n")
    text = re.sub(r"SUMMARY pass=(\d+) fail=(\d+)", lambda m: "SUMMARY pass=%d fail=%d" % (
        int(m.group(1)) - 1, int(m.group(2)) + 1), text)
    with open(os.path.join(folder, run["file"]), "w") as f:
        f.write(text)
    run["failures"]["event-pulse"] = PULSE_FAIL
    run["status"] += 1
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
            # Kept files are named from the merged report's folder.
            if not run["file"] or not os.path.isfile(os.path.join(out, run["file"])):
                problems.append("%s/%s run %d names %s, which is not there" % (w["machine"], w["label"],
                                                                              run["run"], run["file"]))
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
    inputs = [load(f) for f in folders] + [builder_c(folders[1], third)]
    result = merge(folders + [third, "--out", out])
    print(result.stdout + result.stderr)
    problems = harness.expect(result, stderr="", status=1)  # builder-c failed a check
    if result.stdout.count("matrix: merged ") != 1:
        problems.append("the merge did not say once that it merged (it merged %d times)" %
                        result.stdout.count("matrix: merged "))
    if not os.path.exists(os.path.join(out, "report.json")):
        return problems + ["no merged report.json"]
    report = load(out)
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
    os.makedirs(folder)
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
    "merge-older-format": ([GOOD, json.dumps(dict(minimal("box-2"), format=1))], 1, "of format 1, not 4"),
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
        ["in-1: no report", "in-2: no report"]),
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
    result = merge(folders + ["--out", out])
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
    result = merge(folders + ["--out", out] + ["--absent-ok"] * absent_ok)
    print(result.stdout + result.stderr)
    problems = harness.expect(result, stderr="", status=status)
    if not os.path.exists(os.path.join(out, "report.json")):
        return problems + ["no merged report.json"]
    report = load(out)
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


# ---- hostile builders ----
#
# A builder's folder made from a real report (two runs, their result files kept), with one
# thing changed. Beside it, a folder "outside" holds a secret, which the merge's environment
# holds too (as a CI job's token): nothing of either may reach the merged folder, nothing may be
# written outside --out, and the merge says one line, never a traceback.

SECRET = "kit-secret-%d" % os.getpid()
WINE_0 = ("wine", 0)
RUN_0 = ("wine", 0, "run_results", 0)
PULSE_DECISION = ("wine", 0, "decisions", "event-pulse")
PULSE_COMPARED = ("comparisons", 0, "checks", "event-pulse")


def hostile_base(folder):
    """The report every hostile folder is made from, with something of every kind that a field
    can be changed in: a machine that ran until sure, two Wines of two runs with their decisions
    and kept files, their comparison, and a PipeWire cell."""
    settings = model.UntilSure(target=0.1, max_runs=300, compare=["bookworm", "trixie"], margin=0.1)
    wines = [hand_made.wine("box-h", label, 2, {"event-pulse": [2]} if label == "trixie" else {}, folder=folder)
             for label in ("bookworm", "trixie")]
    for w in wines:
        for row in model.ROWS:
            failed = 1 if (w.label, row) == ("trixie", "event-pulse") else 0
            w.decisions[row] = model.Decision(verdict="undecided", runs=2, failed=failed, low=0.0, high=0.9,
                                              path=[[2, 0.0, 0.9]])
    checks = {row: model.Compared(verdict="undecided", runs=[2, 2], failed=[0, 1 if row == "event-pulse" else 0])
              for row in model.ROWS}
    comparison = model.Comparison(machine="box-h", a="bookworm", b="trixie", margin=0.1, checks=checks)
    return hand_made.report([hand_made.machine("box-h", 300, until_sure=settings)], wines,
                            [hand_made.grid_cell("box-h")], [comparison])


def _at(report, path):
    for key in path:
        report = report[key]
    return report


def _set(path, key, value):
    """report.json with one field changed."""
    def change(folder, report):
        _at(report, path)[key] = value
        hand_made.save(folder, report)
    return change


def _names(value):
    def change(folder, report):
        report["machines"][0]["name"] = report["wine"][0]["machine"] = value
        hand_made.save(folder, report)
    return change


def _kept_replaced(make):
    """The first run's kept file replaced by what make(path, outside) makes."""
    def change(folder, report):
        path = os.path.join(folder, report["wine"][0]["run_results"][0]["file"])
        os.unlink(path)
        make(path, os.path.join(os.path.dirname(folder), "outside"))
    return change


def _label_folder_linked(folder, report):
    """runs/<label> is a link to a folder outside that holds a run 1."""
    runs = os.path.join(folder, "runs", report["wine"][0]["label"])
    outside = os.path.join(os.path.dirname(folder), "outside", "runs")
    shutil.copytree(runs, outside)
    shutil.rmtree(runs)
    os.symlink(outside, runs)


def _report_linked(folder, report):
    os.unlink(os.path.join(folder, "report.json"))
    os.symlink(os.path.join(os.path.dirname(folder), "outside", "secret.txt"), os.path.join(folder, "report.json"))


def _raw(data):
    def change(folder, report):
        with open(os.path.join(folder, "report.json"), "wb") as f:
            f.write(data)
    return change


def _claims(folder, report):
    for job in ("1234", "1235"):
        with open(os.path.join(folder, "builder-" + job), "w") as f:
            f.write("matrix-one\n")


def _kept_twice(folder, report):
    runs = report["wine"][0]["run_results"]
    runs[1]["file"] = runs[0]["file"]
    hand_made.save(folder, report)


def _many_runs(folder, report):
    runs = report["wine"][0]["run_results"]
    runs[:] = [dict(runs[0], run=n, file=None) for n in range(1, model.RUNS_A_WINE + 2)]
    hand_made.save(folder, report)


def _wine_twice(folder, report):
    report["wine"].append(report["wine"][0])
    hand_made.save(folder, report)


def _big(path, outside):
    with open(path, "wb") as f:
        f.write(b"ok sem-starts-empty\n" * 60000)


# case: (the change, what the one line must say)
HOSTILE = {
    "hostile-absolute-file": (_set(RUN_0, "file", "/proc/self/environ"), "file leaves the report's folder"),
    "hostile-climbing-file": (_set(RUN_0, "file", "../outside/secret.txt"), "file leaves the report's folder"),
    "hostile-linked-result-file": (_kept_replaced(lambda path, outside: os.symlink(
        os.path.join(outside, "secret.txt"), path)), "through a symbolic link"),
    "hostile-linked-folder": (_label_folder_linked, "through a symbolic link"),
    "hostile-fifo-result-file": (_kept_replaced(lambda path, outside: os.mkfifo(path)), "is not a regular file"),
    "hostile-huge-result-file": (_kept_replaced(_big), "is larger than"),
    "hostile-linked-report": (_report_linked, "through a symbolic link"),
    "hostile-climbing-label": (_set(WINE_0, "label", "../../../escaped-label"), "label breaks the name rule"),
    "hostile-dot-dot-label": (_set(WINE_0, "label", ".."), "label breaks the name rule"),
    "hostile-climbing-machine": (_names("../escaped-machine"), "name breaks the name rule"),
    "hostile-string-run-number": (_set(RUN_0, "run", "1"), "run is not a whole number"),
    "hostile-run-number-zero": (_set(RUN_0, "run", 0), "run must be a run's number"),
    "hostile-run-number-huge": (_set(RUN_0, "run", 10 ** 255), "run is larger than"),
    "hostile-run-number-twice": (_set(("wine", 0, "run_results", 1), "run", 1), "holds run 1 twice"),
    "hostile-kept-file-twice": (_kept_twice, "kept by another run too"),
    "hostile-too-many-runs": (_many_runs, "run_results[%d].run must be a run's number, from 1 to %d" % (
        model.RUNS_A_WINE, model.RUNS_A_WINE)),
    "hostile-whole-number-past-float": (_set(RUN_0, "seconds", 10 ** 400), "seconds is larger than"),
    "hostile-figure-huge": (_set(RUN_0, "figures", {"sem_pairs_per_s": 10 ** 309}), "figures.sem_pairs_per_s is larger than"),
    "hostile-figure-unknown": (_set(RUN_0, "figures", {"no_such_figure": 1}), "names no figure"),
    "hostile-lone-surrogate": (_set(("machines", 0), "cpu", "box \ud800"), "cpu is not text"),
    "hostile-text-too-long": (_set(("machines", 0), "command", "x" * 100000), "command is longer than"),
    "hostile-compared-runs-empty": (_set(PULSE_COMPARED, "runs", []), "runs must be two numbers of runs"),
    "hostile-compared-more-failed": (_set(PULSE_COMPARED, "failed", [3, 0]), "more failed runs than runs"),
    "hostile-comparison-of-no-wine": (_set(("comparisons", 0), "b", "nosuch"), "not two Wines of box-h"),
    "hostile-band-point": (_set(PULSE_DECISION, "path", [[1, 0.5]]), "path holds a point that is not"),
    "hostile-decision-more-failed": (_set(PULSE_DECISION, "failed", 5), "more failed runs than runs"),
    "hostile-decisions-without-until-sure": (_set(("machines", 0), "until_sure", None), "did not run until sure"),
    "hostile-no-machines": (_set((), "machines", []), "which the report does not hold"),
    "hostile-foreign-machine": (_set(WINE_0, "machine", "box-good"), "belongs to the machine box-good"),
    "hostile-foreign-cell": (_set(("pipewire", 0), "machine", "box-good"), "belongs to the machine box-good"),
    "hostile-wine-twice": (_wine_twice, "holds a Wine twice"),
    "hostile-run-results-null": (_set(WINE_0, "run_results", None), "run_results is not a list"),
    "hostile-failures-a-list": (_set(RUN_0, "failures", ["x"]), "failures is not an object"),
    "hostile-unknown-check": (_set(RUN_0, "failures", {"no-such-check": "x"}), "names something that is no check"),
    "hostile-status-a-string": (_set(RUN_0, "status", "0"), "status is not a whole number"),
    "hostile-machines-an-object": (_set((), "machines", {}), "machines is not a list"),
    "hostile-report-not-utf8": (_raw(b'{"kind": "\xff"}'), "cannot be read"),
    "hostile-report-nested-deep": (_raw(b"[" * 200000), "cannot be read"),
    "hostile-two-builders-one-name": (_claims, "claimed by 2 builders"),
}


def _files_under(folder):
    found = []
    for root, _dirs, files in os.walk(folder):
        found += [os.path.join(root, f) for f in files]
    return found


def _leaks(out):
    """Files under out that hold the secret, or that are not the merge's own."""
    problems = []
    for path in _files_under(out):
        with open(path, "rb") as f:
            if SECRET.encode() in f.read():
                problems.append("%s holds the secret" % path)
    return problems


def hostile(change, says, opts, name, runner=False):
    """A builder's folder (runner: a Windows runner's) made from a real one, changed: refused in
    one line, or with --absent-ok named absent with the reason; nothing of it, nor of what it
    points at, in the merged folder or beside it; never a traceback."""
    base = os.path.join(opts["scratch"], name)
    shutil.rmtree(base, ignore_errors=True)
    folder, outside = os.path.join(base, "in", "builder"), os.path.join(base, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "secret.txt"), "w") as f:
        f.write(SECRET + "\n")
    if runner:
        made = hand_made.runner_folder(folder, "box-r", 3, {"event-pulse": [2]})
    else:
        made = hostile_base(folder).to_json()
        hand_made.save(folder, made)
    change(folder, made)
    env = dict(os.environ, KIT_SECRET=SECRET)
    problems = []
    before = sorted(os.listdir(base))
    for absent_ok in (False, True):
        out = os.path.join(base, "out-absent-ok" if absent_ok else "out")
        result = procs.run(["bash", MATRIX, "--merge", folder, "--out", out] + ["--absent-ok"] * absent_ok, env=env,
                           timeout=60)
        print(result.stdout + result.stderr)
        if "Traceback" in result.stdout + result.stderr:
            problems.append("a traceback")
        if not absent_ok:
            problems += harness.expect(result, stdout="", status=2)
            lines = result.stderr.splitlines()
            if len(lines) != 1 or not lines[0].startswith("matrix: %s: " % folder) or says not in lines[0]:
                problems.append("stderr %r: expected one line naming %s and saying %r" % (result.stderr, folder, says))
            if os.path.exists(out):
                problems.append("the output folder was made")
            continue
        problems += harness.expect(result, stderr="", status=1)
        try:
            merged = load(out)
        except (OSError, ValueError) as e:
            problems.append("with --absent-ok, no merged report: %s" % e)
            continue
        absent = [(a["name"], a["reason"]) for a in merged["absent"]]
        if len(absent) != 1 or absent[0][0] != "builder" or says not in absent[0][1] or merged["wine"]:
            problems.append("with --absent-ok the merged report names %s absent, and Wines %s" % (
                absent, [w["label"] for w in merged["wine"]]))
        if os.path.exists(os.path.join(out, "runs")):
            problems.append("with --absent-ok, something of the refused folder was copied")
        problems += _leaks(out)
    after = sorted(set(os.listdir(base)) - {"out", "out-absent-ok"})
    if after != before:
        problems.append("written beside --out: %s" % sorted(set(after) - set(before)))
    if os.path.lexists(os.path.join(opts["scratch"], "escaped-label")):
        problems.append("a file was written at %s" % os.path.join(opts["scratch"], "escaped-label"))
    return problems


# ---- Windows runners' folders ----

def _manifest_set(path, key, value):
    """manifest.json with one field changed."""
    def change(folder, made):
        _at(made, path)[key] = value
        with open(os.path.join(folder, "manifest.json"), "w") as f:
            json.dump(made, f)
    return change


def _manifest_linked(folder, made):
    os.unlink(os.path.join(folder, "manifest.json"))
    os.symlink(os.path.join(os.path.dirname(os.path.dirname(folder)), "outside", "secret.txt"),
               os.path.join(folder, "manifest.json"))


def _manifest_huge(folder, made):
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        f.write(" " * (5 * 1024 * 1024) + "{}")


def _run_folder_linked(folder, made):
    """runs/<label>/2 is a link to a folder outside holding a result file."""
    run = os.path.join(folder, made["runs"][1]["folder"])
    outside = os.path.join(os.path.dirname(os.path.dirname(folder)), "outside", "run")
    shutil.copytree(run, outside)
    shutil.rmtree(run)
    os.symlink(outside, run)


RUN_1 = ("runs", 0)
# case: (the change, what the one line must say)
HOSTILE_RUNNER = {
    "hostile-runner-climbing-folder": (_manifest_set(RUN_1, "folder", "runs/../../outside"),
                                       "runs[0].folder is not runs/windows-10.0.20348/1"),
    "hostile-runner-absolute-folder": (_manifest_set(RUN_1, "folder", "/proc/self"), "runs[0].folder is not"),
    "hostile-runner-wrong-type": (_manifest_set((), "runs_asked", "3"), "runs_asked must be a whole number"),
    "hostile-runner-status-a-string": (_manifest_set(RUN_1, "status", "0"), "runs[0].status must be a whole number"),
    "hostile-runner-unknown-key": (_manifest_set((), "extra", 1), "the manifest must be an object of"),
    "hostile-runner-name": (_manifest_set((), "name", "../up"), "name breaks the name rule"),
    "hostile-runner-label-says-windows": (_manifest_set((), "wine", "8.0"), "label 'windows-10.0.20348' is not"),
    "hostile-runner-more-runs-than-asked": (_manifest_set((), "runs_asked", 2), "at most runs_asked runs"),
    "hostile-runner-hung-with-status": (_manifest_set(RUN_1, "ended", True), "has a status only when"),
    "hostile-runner-huge-manifest": (_manifest_huge, "is larger than"),
    "hostile-runner-linked-manifest": (_manifest_linked, "through a symbolic link"),
    "hostile-runner-linked-run-folder": (_run_folder_linked, "through a symbolic link"),
}


def windows_column(opts, name, wine, label, version):
    """A Wine builder's folder and a runner's merged: the runner's one column, labelled as what ran
    (Windows, or Wine taken for Windows), its counts from its runs (run 2 fails event-pulse, run 4
    hung at its limit and left no file), its result files kept, report.xml agreeing."""
    base = os.path.join(opts["scratch"], name)
    shutil.rmtree(base, ignore_errors=True)
    wine_folder, runner, out = (os.path.join(base, n) for n in ("wine", "runner", "out"))
    hand_made.save(wine_folder, hand_made.report([hand_made.machine("box-1", 4)], [
        hand_made.wine("box-1", "bookworm", 4, folder=wine_folder)]))
    hand_made.runner_folder(runner, "box-w", 4, {"event-pulse": [2]}, hung=[4], wine=wine)
    result = merge([wine_folder, runner, "--out", out])
    print(result.stdout + result.stderr)
    problems = harness.expect(result, stderr="", status=1)
    if not os.path.exists(os.path.join(out, "report.json")):
        return problems + ["no merged report"]
    report = load(out)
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
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    with open(os.path.join(out, "report.md"), encoding="utf-8") as f:
        md = f.read()
    if "box-w/%s<br>%s" % (label, version) not in md:
        problems.append("report.md has no column box-w/%s with %s" % (label, version))
    return problems


RUNNERS = {
    "merge-windows-runner": (None, "windows-10.0.20348", "Windows 10.0.20348"),
    "merge-runner-under-wine": ("8.0", "wine-8.0", "wine-8.0 (as Windows)"),
}


def empty_root(opts):
    """No builder left a folder under the root: said in one line (exit 2), not merged as a
    builder of the name '*'; with the builders expected, each is named absent instead."""
    base = os.path.join(opts["scratch"], "merge-all-empty-root")
    shutil.rmtree(base, ignore_errors=True)
    root, out = os.path.join(base, "builders"), os.path.join(base, "out")
    os.makedirs(root)
    result = procs.run(["bash", MATRIX, "--merge-all", root, "--out", out], timeout=60)
    problems = harness.expect(result, stdout="", status=2)
    if result.stderr.count("\n") != 1 or "no builder left a folder under %s" % root not in result.stderr:
        problems.append("stderr %r: expected the one line that no builder left a folder" % result.stderr)
    # The builders expected (blanks after the commas, as a user types them) are each named absent.
    result = procs.run(["bash", MATRIX, "--merge-all", root, "--out", out, "--absent-ok", "--expect", "a, b"],
                       timeout=60)
    print(result.stdout + result.stderr)
    problems += harness.expect(result, stderr="", status=1)
    if os.path.exists(os.path.join(out, "report.json")):
        absent = {a["name"]: a["reason"] for a in load(out)["absent"]}
        if sorted(absent) != ["a", "b"] or not all("its job left no folder" in r for r in absent.values()):
            problems.append("the merged report names absent %s" % absent)
    else:
        problems.append("no merged report.json with the builders expected")
    # None expected, none there, absent ones allowed: every report says that no builder reported, and
    # report.xml fails for it (a CI's test view then shows why, rather than nothing).
    shutil.rmtree(out)
    result = procs.run(["bash", MATRIX, "--merge-all", root, "--out", out, "--absent-ok"], timeout=60)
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
    result = procs.run(["bash", MATRIX, "--merge-all", root, "--out", out], timeout=60)
    problems += harness.expect(result, stdout="", status=2)
    if "linked: is a symbolic link" not in result.stderr:
        problems.append("without --absent-ok: %r does not refuse the link" % result.stderr)
    result = procs.run(["bash", MATRIX, "--merge-all", root, "--out", out, "--absent-ok"], timeout=60)
    print(result.stdout + result.stderr)
    problems += harness.expect(result, stderr="", status=1)
    merged = load(out) if os.path.exists(os.path.join(out, "report.json")) else {"machines": [], "absent": []}
    absent = {a["name"]: a["reason"] for a in merged["absent"]}
    if [m["name"] for m in merged["machines"]] != ["box-good"]:
        problems.append("merged machines %s, expected box-good alone" % [m["name"] for m in merged["machines"]])
    if "symbolic link" not in absent.get("linked", "") or "name rule" not in absent.get("my box", ""):
        problems.append("absent builders %s" % absent)
    if os.path.exists(os.path.join(out, "runs", "box-else")):
        problems.append("the linked folder's runs were copied")
    return problems


# Text from outside with what would rewrite a reader's view: a line feed with a heading after it,
# a carriage return, a terminal's escape, the mark that turns text round, a control byte.
CONTROLS = "x\n# injected heading\r\x1b[31mred\u202eevil\x01"


def text_controls(opts):
    """Every field of free text holds controls and a direction mark: report.md starts no line of
    them, report.svg and report.xml stay well-formed XML, and no file of the merge holds one."""
    import xml.etree.ElementTree as ET
    base = os.path.join(opts["scratch"], "merge-text-controls")
    shutil.rmtree(base, ignore_errors=True)
    folder, out = os.path.join(base, "in"), os.path.join(base, "out")
    m = hand_made.machine("box-c", 2)
    m.command, m.notes, m.problems, m.cpu = CONTROLS, [CONTROLS], [CONTROLS], CONTROLS
    w = hand_made.wine("box-c", "bookworm", 2, {"event-pulse": [1]}, folder=folder, version=CONTROLS,
                       problems=[CONTROLS])
    w.run_results[0].failures["event-pulse"] = CONTROLS
    hand_made.save(folder, hand_made.report([m], [w]))
    result = procs.run(["bash", MATRIX, "--merge", folder, "--out", out], timeout=60)
    problems = harness.expect(result, status=1)
    for name in ("report.md", "report.html", "report.svg", "report.xml"):
        with open(os.path.join(out, name), encoding="utf-8") as f:
            text = f.read()
        if re.search("[\x00-\x08\x0b-\x1f\x7f\u202e]", text):
            problems.append("%s holds a control or a direction mark" % name)
        if name == "report.md" and re.search(r"^# injected", text, re.M):
            problems.append("report.md holds a heading the text injected")
        if name in ("report.svg", "report.xml"):
            try:
                ET.fromstring(text.encode("utf-8"))
            except ET.ParseError as e:
                problems.append("%s is not well-formed XML: %s" % (name, e))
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
    result = merge([folder, "--out", out])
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
    problems += junit_check.agrees(os.path.join(out, "report.xml"), load(out))
    return problems


# ---- a large merge in a CI's test view ----

# GitLab's limits on one JUnit report: test cases, XML objects its parser takes, bytes.
JUNIT_CASES, JUNIT_OBJECTS, JUNIT_BYTES = 500000, 250000, 30 * 1024 * 1024


def large_junit(opts):
    """20 builders x 3 Wines x 300 runs until sure, a few runs failing: report.xml stays far
    inside what GitLab's test view holds, in cases, XML objects and bytes."""
    import xml.etree.ElementTree as ET
    from matrix import cases, report_xml
    settings = model.UntilSure(target=0.1, max_runs=300, compare=None, margin=0.1)
    machines, wines = [], []
    for m in range(20):
        name = "box-%02d" % m
        machines.append(hand_made.machine(name, 300, until_sure=settings))
        for w, label in enumerate(("bookworm", "trixie", "mine")):
            entry = hand_made.wine(name, label, 300, {"event-pulse": range(m + w + 1, 300, 37)})
            for row in model.ROWS:
                failed = len(queries.failed_runs(entry, row))
                entry.decisions[row] = model.Decision(verdict="below" if failed < 10 else "undecided", runs=300,
                                                      failed=failed, low=0.0, high=0.09, path=[[300, 0.0, 0.09]])
            wines.append(entry)
    report = cases.finish(hand_made.report(machines, wines))
    data = ET.tostring(report_xml.document(report).getroot(), encoding="UTF-8", xml_declaration=True)
    root = ET.fromstring(data)
    objects = sum(1 + len(e.attrib) for e in root.iter())
    said = "report.xml of 20 x 3 x 300 runs: %d cases, %d XML objects, %d bytes" % (report.totals.tests, objects,
                                                                                   len(data))
    print(said)
    if report.totals.tests > JUNIT_CASES / 10 or objects > JUNIT_OBJECTS / 2 or len(data) > JUNIT_BYTES / 10:
        return ["%s: too near GitLab's limits (%d, %d, %d)" % (said, JUNIT_CASES, JUNIT_OBJECTS, JUNIT_BYTES)]
    return []


# ---- seeded mutations ----

# What a mutation puts in place of a value: the wrong type, the wrong size, the wrong text.
STRANGE = [None, True, 0, -1, 1.5, 10 ** 400, 1e308, -1e308, "", "x" * 70000, "\ud800", "a\nb\r#",
           "\u202e\x1b[31m", "../..", [], [[]], [1, 2, 3], [0.5], {}, {"": 1}, {"event-pulse": 1},
           {"x": [None]}]


def _paths(value, path=()):
    """Every path into a JSON value, with the value there."""
    yield path, value
    if isinstance(value, dict):
        for key, inner in value.items():
            yield from _paths(inner, path + (key,))
    elif isinstance(value, list):
        for i, inner in enumerate(value):
            yield from _paths(inner, path + (i,))


def mutated(report, draw):
    """The report's JSON with one to three things changed at random: a value replaced by a
    strange one, a key deleted, a list's item doubled."""
    report = json.loads(json.dumps(report))
    for _ in range(draw.randint(1, 3)):
        paths = [p for p, _ in _paths(report) if p]
        path = draw.choice(paths)
        parent = _at(report, path[:-1])
        way = draw.random()
        if way < 0.7:
            parent[path[-1]] = draw.choice(STRANGE)
        elif way < 0.85:
            del parent[path[-1]]
        elif isinstance(parent[path[-1]], list) and parent[path[-1]]:
            parent[path[-1]].append(parent[path[-1]][0])
    return report


MUTATIONS = 400


def mutated_reports(opts):
    """Seeded mutations of a whole report, read by the model and, when it takes them, written by
    every writer: the model refuses (BadReport, saying where), or every report is written. Never
    another exception: a report that crashes a writer would cost the merge of every builder."""
    import random
    from matrix import writers
    base = os.path.join(opts["scratch"], "merge-mutated-reports")
    shutil.rmtree(base, ignore_errors=True)
    report = hostile_base(os.path.join(base, "in")).to_json()
    out = os.path.join(base, "out")
    os.makedirs(out)
    problems, refused = [], 0
    for seed in range(MUTATIONS):
        data = mutated(report, random.Random(seed))
        try:
            made = model.Report.from_json(data)
        except model.BadReport:
            refused += 1
            continue
        except Exception as e:  # what must not happen
            problems.append("seed %d: the model raised %r" % (seed, e))
            continue
        try:
            writers.write_all(out, made)
        except Exception as e:
            problems.append("seed %d: a writer raised %r" % (seed, e))
    print("%d mutations: %d refused, %d written" % (MUTATIONS, refused, MUTATIONS - refused))
    return problems[:10]


def run_case(name, case, opts):
    if name == "merge-all-empty-root":
        return harness.finish(name, empty_root(opts))
    if name == "merge-mutated-reports":
        return harness.finish(name, mutated_reports(opts))
    if name == "merge-large-junit":
        return harness.finish(name, large_junit(opts))
    if name == "merge-hang-in-a-check":
        return harness.finish(name, hang_in_a_check(opts))
    if name == "merge-all-strangers":
        return harness.finish(name, root_with_strangers(opts))
    if name == "merge-text-controls":
        return harness.finish(name, text_controls(opts))
    if name == "merge":
        problems = merged(opts)
    elif name in BAD:
        problems = bad_input(*case, opts, name)
    elif name in HOSTILE:
        problems = hostile(*case, opts, name)
    elif name in HOSTILE_RUNNER:
        problems = hostile(*case, opts, name, runner=True)
    elif name in RUNNERS:
        problems = windows_column(opts, name, *case)
    else:
        problems = good_input(*case, opts, name)
    return harness.finish(name, problems)


if __name__ == "__main__":
    # The merge of the quick matrices needs them; every other merge is of reports made here.
    sys.exit(harness.main_for(dict({"merge": None, "merge-all-empty-root": None, "merge-mutated-reports": None,
                                    "merge-all-strangers": None, "merge-text-controls": None, "merge-large-junit": None,
                                    "merge-hang-in-a-check": None},
                                   **BAD, **HOSTILE_RUNNER, **RUNNERS,
                                   **GOOD_INPUT, **HOSTILE),
                              run_case, labels=lambda name: "matrix" if name == "merge" else "unit"))
