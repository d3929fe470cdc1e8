"""Builders' folders made to harm the merge, which trusts nothing in them: a
real report with one thing changed (a kept file's path that climbs out, a
link on the way, a FIFO, a file too large, a name that climbs, a field of the
wrong type or past its cap), and Windows runners' manifests the same way,
each refused in one line (exit 2), or with --absent-ok named absent with the
reason, nothing of it copied, nothing written beside --out and never a
traceback; text from outside holding controls and direction marks, shown
plain by every report; and seeded mutations of a whole report, each refused
by the model or written by every writer. Every merge is the command's own,
run in a fork of this Python (hand_made.merge_forked).

    test_hostile.py scratch=DIR CASE    (hostile-folders: every hostile folder, one after another)
"""

import json
import os
import re
import shutil
import sys

from kit import hand_made
import harness
from kit import results
from matrix.records import model, trusted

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
PROBES_0 = ("wine", 0, "run_results", 0, "probes")
# The probe trixie's run 2 fails, as event-pulse.
PROBE = "wfmo-any-takes-winner-only"


def hostile_base(folder):
    """The report every hostile folder is made from, with something of every kind that a field
    can be changed in: a machine that ran until sure, two Wines of two runs with their decisions
    and kept files, their comparison, and a PipeWire cell."""
    settings = model.UntilSure(target=0.1, max_runs=300, compare=["bookworm", "trixie"], margin=0.1)
    wines = [hand_made.wine("box-h", label, 2, {"event-pulse": [2], PROBE: [2]} if label == "trixie" else {},
                            folder=folder, probes=True)
             for label in ("bookworm", "trixie")]
    for w in wines:
        hand_made.decide(w, settings.target, [2])
    checks = {row: model.Compared(verdict="undecided", runs=[2, 2],
                                  failed=[0, 1 if row in ("event-pulse", PROBE) else 0])
              for row in model.rows_for(wines)}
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
        hand_made.save(folder, report, kept=False)
    return change


def _names(value):
    def change(folder, report):
        report["machines"][0]["name"] = report["wine"][0]["machine"] = value
        hand_made.save(folder, report, kept=False)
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
    hand_made.save(folder, report, kept=False)


def _many_runs(folder, report):
    runs = report["wine"][0]["run_results"]
    runs[:] = [dict(runs[0], run=n, file=None) for n in range(1, model.RUNS_A_WINE + 2)]
    hand_made.save(folder, report, kept=False)


def _wine_twice(folder, report):
    report["wine"].append(report["wine"][0])
    hand_made.save(folder, report, kept=False)


def _claims_a_pass(folder, report):
    """Run 2 of trixie failed event-pulse, and its kept file says so; its record says it passed
    (in a report of fixed runs: no decision counts it)."""
    run = report["wine"][1]["run_results"][1]
    run["failures"], run["status"] = {}, 0
    report["comparisons"], report["machines"][0]["until_sure"] = [], None
    for w in report["wine"]:
        w["decisions"] = {}
    hand_made.save(folder, report, kept=False)


def _probe_claims_a_pass(folder, report):
    """Run 2 of trixie failed PROBE, and its probes' kept file says so; their record says it passed."""
    probes = report["wine"][1]["run_results"][1]["probes"]
    probes["failures"], probes["status"] = {}, 0
    report["comparisons"], report["machines"][0]["until_sure"] = [], None
    for w in report["wine"]:
        w["decisions"] = {}
    hand_made.save(folder, report, kept=False)


def _probes_kept_as_the_checkers(folder, report):
    run = report["wine"][0]["run_results"][0]
    run["probes"]["file"] = run["file"]
    hand_made.save(folder, report, kept=False)


def _claims_unproved(folder, report):
    """Run 2 of trixie failed event-pulse, and its kept file says so; its record says the check
    was unproved: a failure made to count for nothing."""
    run = report["wine"][1]["run_results"][1]
    del run["failures"]["event-pulse"]
    run["unproved"] = ["event-pulse"]
    report["comparisons"], report["machines"][0]["until_sure"] = [], None
    for w in report["wine"]:
        w["decisions"] = {}
    hand_made.save(folder, report, kept=False)


def _as_runner(strip_until_sure=False, jobs=None, command=False, alone=False, digest=True):
    """A Wine's column relabelled as a Windows runner's: its where, version and its machine's
    kernel and note made as a runner's folder makes them; strip_until_sure: the machine's
    until-sure settings, decisions and comparison gone too; jobs: its runs at once; command: its
    machine's command, label and runs a runner's; alone: its machine's other Wine and PipeWire
    cell gone too; digest False: its machine's checker digest gone."""
    def change(folder, report):
        w, m = report["wine"][0], report["machines"][0]
        w.update(where="runner", launcher="dravlet-runner", version="Windows 10.0.19045")
        m.update(kernel="Windows 10.0.19045",
                 notes=["a Windows runner's folder: the checker ran on Windows 10.0.19045, one run at a time."])
        if strip_until_sure:
            m["until_sure"], report["comparisons"] = None, []
            for e in report["wine"]:
                e["decisions"] = {}
        if jobs is not None:
            m["jobs"] = jobs
        if command:
            m.update(command="dravlet-runner --runs 2 --run-timeout 600", runs=2)
            w.update(label="windows-10.0.19045", runs=2)
        if alone:
            report["wine"], report["pipewire"] = [w], []
        if not digest:
            m["dravlet_sha256"] = None
        hand_made.save(folder, report, kept=False)
    return change


def _file_gone_record_stays(folder, report):
    """The first run's kept file gone, its record still claiming its checks passed."""
    run = report["wine"][0]["run_results"][0]
    os.unlink(os.path.join(folder, run["file"]))
    run["file"] = None
    hand_made.save(folder, report, kept=False)


def _decided_below(folder, report):
    """trixie's event-pulse decided below the target, its counts and bounds forged to match
    each other (0 of 2, 0 % to 5 %) though a run of its two failed it."""
    decision = _at(report, ("wine", 1, "decisions", "event-pulse"))
    decision.update(verdict="below", failed=0, low=0.0, high=0.05, path=[[2, 0.0, 0.05]])
    hand_made.save(folder, report, kept=False)


def _bounds_forged(folder, report):
    """bookworm's event-pulse: its counts are its runs', but its bounds (and its path's end) are
    narrower than two runs allow, and decided below the target."""
    decision = _at(report, ("wine", 0, "decisions", "event-pulse"))
    decision.update(verdict="below", low=0.0, high=0.05, path=[[2, 0.0, 0.05]])
    hand_made.save(folder, report, kept=False)


def _values_packed(folder, report):
    """report.json of a list of empty objects, far more than a report holds: refused before it is
    decoded (decoded, it would take gigabytes)."""
    with open(os.path.join(folder, "report.json"), "wb") as f:
        f.write(b"[" + b"{}," * 1000000 + b"{}]")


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
    "hostile-probes-kept-as-the-checkers": (_probes_kept_as_the_checkers, "kept by another run too"),
    "hostile-probes-climbing-file": (_set(PROBES_0, "file", "../outside/secret.txt"), "file leaves the report's folder"),
    "hostile-unknown-probe": (_set(PROBES_0, "failures", {"no-such-probe": "x"}), "names something that is no probe"),
    "hostile-probe-claims-a-pass": (_probe_claims_a_pass, "probes do not say what"),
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
    # What a report says must be what its runs show.
    "hostile-skipped-with-runs": (_set(WINE_0, "skipped", "said skipped"), "is skipped, yet holds 2 runs"),
    "hostile-run-claims-a-pass": (_claims_a_pass, "run 2's record does not say what runs/trixie/2/dravlet.txt says"),
    "hostile-run-claims-unproved": (_claims_unproved,
                                    "run 2's record does not say what runs/trixie/2/dravlet.txt says"),
    # A Wine's column relabelled as a Windows runner's: refused for what no runner's folder gives.
    "hostile-wine-as-runner-until-sure": (_as_runner(), "claims a Windows runner's column, yet its machine ran "
                                                        "until sure"),
    "hostile-wine-as-runner-jobs": (_as_runner(True, jobs=8), "yet its machine ran 8 runs at once"),
    "hostile-wine-as-runner-digest": (_as_runner(True, jobs=1, command=True, alone=True), "a checker's digest"),
    "hostile-wine-as-runner-command": (_as_runner(True, jobs=1, digest=False), "its machine's command is no "
                                                                              "runner's"),
    "hostile-wine-as-runner-beside-a-wine": (_as_runner(True, jobs=1, command=True, digest=False),
                                             "its machine holds more than the runner's one column"),
    "hostile-run-file-gone": (_file_gone_record_stays, "run 1's record does not say what its missing file says"),
    "hostile-decision-counts-forged": (_decided_below, "decisions.event-pulse counts 0 failed of 2 runs, its runs 1 "
                                                       "of 2"),
    "hostile-decision-bounds-forged": (_bounds_forged, "decision of event-pulse after 2 runs is not what its runs show"),
    "hostile-compared-counts-forged": (_set(PULSE_COMPARED, "failed", [0, 0]),
                                       "counts [0, 0] failed of [2, 2] runs, the Wines' runs [0, 1] of [2, 2]"),
    "hostile-decision-verdict-forged": (_set(PULSE_DECISION, "verdict", "below"), "says below, but its bounds lie"),
    "hostile-report-values-packed": (_values_packed, "holds more objects than a report may"),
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
        result = hand_made.merge_forked(["--merge", folder, "--out", out] + ["--absent-ok"] * absent_ok, env=env)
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
            merged = hand_made.load(out)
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
    # The FAIL line holds them too (but those that end a line), in the kept file as in its record.
    first = w.run_results[0]
    path = os.path.join(folder, first.file)
    with open(path, "rb") as f:
        data = f.read().replace(b"lasterr 0)", "lasterr 0) \x1b[31mred\u202eevil\x01".encode())
    with open(path, "wb") as f:
        f.write(data)
    said = results.Run(data, first.status)
    first.failures, first.missing, first.problems = said.failures, said.missing, said.problems
    hand_made.save(folder, hand_made.report([m], [w]))
    result = hand_made.merge(["--merge", folder, "--out", out])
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
    every writer: the model refuses (BadReport, saying where), or every report is written whole
    (each file there, report.json read back as the very report taken). Never another exception:
    a report that crashes a writer would cost the merge of every builder. Both outcomes must
    occur: mutations all refused, or all taken, would show nothing of the other."""
    import random
    from matrix.writers import reports
    base = os.path.join(opts["scratch"], "merge-mutated-reports")
    shutil.rmtree(base, ignore_errors=True)
    report = hostile_base(os.path.join(base, "in")).to_json()
    out = os.path.join(base, "out")
    os.makedirs(out)
    problems, refused = [], 0
    for seed in range(MUTATIONS):
        data = mutated(report, random.Random(seed))
        try:
            made = trusted.report_of(data)
        except model.BadReport:
            refused += 1
            continue
        except Exception as e:  # what must not happen
            problems.append("seed %d: the model raised %r" % (seed, e))
            continue
        for name in reports.REPORTS:
            if os.path.exists(os.path.join(out, name)):
                os.unlink(os.path.join(out, name))
        try:
            reports.write_all(out, made)
        except Exception as e:
            problems.append("seed %d: a writer raised %r" % (seed, e))
            continue
        missing = [name for name in reports.REPORTS if not os.path.getsize(os.path.join(out, name))]
        # The totals are worked out by every reader, not read: the rest must come back as taken.
        with open(os.path.join(out, "report.json"), encoding="utf-8") as f:
            back = dict(trusted.report_of(json.load(f)).to_json(), totals=None)
        same = back == dict(made.to_json(), totals=None)
        if missing or not same:
            problems.append("seed %d: written %s, report.json read back %s" % (
                seed, "without %s" % missing if missing else "whole", "the same" if same else "otherwise"))
    written = MUTATIONS - refused
    print("%d mutations: %d refused, %d written" % (MUTATIONS, refused, written))
    if not refused or not written:
        problems.append("%d of %d mutations refused: both outcomes must occur" % (refused, MUTATIONS))
    return problems[:10]

# case: the function that makes and judges it
ALONE = {"merge-text-controls": text_controls, "merge-mutated-reports": mutated_reports}
# The hostile folders, each a case of its own by hand, are one test for CTest: one Python makes
# them all, each merge a fork of it, and names each case with its verdict.
TABLE = "hostile-folders"


def one_hostile(name, opts):
    return hostile(*dict(HOSTILE, **HOSTILE_RUNNER)[name], opts, name, runner=name in HOSTILE_RUNNER)


def every_hostile(opts):
    problems = []
    for name in list(HOSTILE) + list(HOSTILE_RUNNER):
        found = one_hostile(name, opts)
        print("%s %s" % ("FAILED" if found else "passed", name))
        problems += ["%s: %s" % (name, p) for p in found]
    return problems


def run_case(name, case, opts):
    if name in ALONE:
        problems = ALONE[name](opts)
    elif name == TABLE:
        problems = every_hostile(opts)
    else:
        problems = one_hostile(name, opts)
    return harness.finish(name, problems)


if __name__ == "__main__":
    sys.exit(harness.main_for(dict(dict.fromkeys(ALONE), **HOSTILE, **HOSTILE_RUNNER, **{TABLE: None}), run_case,
                              listed=list(ALONE) + [TABLE], labels=lambda name: "unit"))
