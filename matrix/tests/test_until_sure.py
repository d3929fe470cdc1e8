"""Runs until sure, for real, with stand-in Wines (stand_in_wine.py: a
launcher that answers the checker's start with a result file of chosen
failure rates and hands all else to the real Wine): a check failing in 30 %
of runs decided above the target and every other row below it; two
stand-ins compared; a deadline while the first Wine runs; the system's Wine
once against a target of 50 %. And decide.sh, git bisect run's verdict:
good, bad and undecided at its budget, and what it refuses (a Wine that
cannot run, a bad command line) in the exit statuses git bisect reads.

    test_until_sure.py scratch=DIR CASE
"""

import json
import os
import re
import shutil
import signal
import sys

import harness
import junit_check
import stand_in_wine
from matrices import TOP, WINE_ONLY, start

from kit import folders, procs, results


# ---- until sure ----

def _stand_ins(scratch, rates, apart=False, hang_after=None, cannot_prepare=(), unproved=None):
    """--wine arguments of stand-in Wines, label: {check: rate}. They say they are the one
    stand-in, and share its prefix one after the other; apart: Wines that run at once, each
    saying its own name, on a prefix of its own. hang_after: stand_in_wine's; cannot_prepare:
    the labels of those whose prefix cannot be prepared."""
    args = []
    for label, chosen in rates.items():
        launcher = stand_in_wine.stand_in(os.path.join(scratch, label), chosen, name=label if apart else "stand-in",
                                          hang_after=hang_after, cannot_prepare=label in cannot_prepare,
                                          unproved=unproved)
        args += ["--wine", "%s=%s" % (label, launcher)]
    return args


def _until_sure(opts, name, rates, args, apart=False, max_runs=160, hang_after=None, cannot_prepare=(),
                unproved=None):
    """A matrix of stand-in Wines (label: {check: rate}) run until sure with args; its
    (report or None, problems, exit status)."""
    out = os.path.join(opts["scratch"], name)
    shutil.rmtree(out, ignore_errors=True)
    with folders.scratch_dir("kit-stand-in-") as scratch:
        proc = start(_stand_ins(scratch, rates, apart, hang_after, cannot_prepare, unproved) + ["--until-sure", "--wines", ",".join(rates), "--no-pipewire",
                                                          "--jobs", "8", "--max-runs", str(max_runs)] + args, out)
        output = proc.stdout.read()
        status = proc.wait()
    print(output[-4000:])
    report, problems = _report(out, status, output)
    return report, problems, status


def _report(out, status, output):
    if not os.path.exists(os.path.join(out, "report.json")):
        return None, ["no report.json; exit %d:\n%s" % (status, output[-3000:])]
    with open(os.path.join(out, "report.json")) as f:
        return json.load(f), []


def _verdicts(entry):
    return {row: d["verdict"] for row, d in entry["decisions"].items()}


PULSE = "event-pulse"
PROBE = "wfmo-any-takes-winner-only"
TIMED = "timeout-5ms-sane"
# Every row of a run of the checker and the probes: the checks, the result file, the probes and theirs.
ROWS = results.CHECKS + ["result file"] + results.PROBES + ["probes' result file"]


def until_sure_stand_in(opts):
    """A check and a probe that fail in 30 % of runs are decided above the target of 10 %, every other row
    below it, within the runs allowed; report.md, report.xml and the page say so."""
    report, problems, status = _until_sure(opts, "until-sure-stand-in", {"flaky": {PULSE: 0.3, PROBE: 0.3}}, [])
    out = os.path.join(opts["scratch"], "until-sure-stand-in")
    if report is None:
        return problems
    w = report["wine"][0]
    want = {row: "above" if row in (PULSE, PROBE) else "below" for row in ROWS}
    if _verdicts(w) != want:
        problems.append("decisions %s" % {row: v for row, v in _verdicts(w).items() if v != want[row]})
    if not 0 < w["runs"] <= 160 or w["runs"] != len(w["run_results"]):
        problems.append("%d runs recorded as made, %d records" % (w["runs"], len(w["run_results"])))
    pulse = w["decisions"][PULSE]
    failed = sum(1 for r in w["run_results"] if PULSE in r["failures"])
    if (pulse["runs"], pulse["failed"]) != (len(w["run_results"]), failed) or not pulse["low"] > 0.1:
        problems.append("event-pulse's decision %s, the runs show %d failed of %d" % (pulse, failed, w["runs"]))
    if status != 1:
        problems.append("exit status %d, expected 1: event-pulse failed runs" % status)
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    with open(os.path.join(out, "report.md")) as f:
        md = f.read()
    if "above 10 %% after %d runs" % pulse["runs"] not in md or "below 10 % after" not in md:
        problems.append("report.md does not say the decisions")
    if not w.get("runs_per_minute"):
        problems.append("no runs per minute in the report")
    return problems


def until_sure_unproved_and_load(opts):
    """Under a load condition, until sure over a Wine whose tries leave event-pulse unproved in
    half its runs and that fails the timed check in every run with a figure inside its window (a
    wrong wait result, not the load): event-pulse's decision counts only the runs that proved it,
    and is reached; the timed check is a failure, decided above the target; report.md says how
    many runs left event-pulse unproved."""
    report, problems, status = _until_sure(opts, "until-sure-unproved-and-load", {"s": {TIMED: 1.0}},
                                           ["--stress", "one-core"], max_runs=60, unproved={PULSE: 0.5})
    if report is None:
        return problems
    w = next((w for w in report["wine"] if w["label"] == "s.one-core"), None)
    if w is None:
        return problems + ["no column s.one-core: %s" % [w["label"] for w in report["wine"]]]
    unproved = sum(1 for r in w["run_results"] if PULSE in r.get("unproved", []))
    pulse, timed = w["decisions"][PULSE], w["decisions"][TIMED]
    if not unproved or pulse["runs"] != len(w["run_results"]) - unproved or pulse["failed"] != 0:
        problems.append("event-pulse's decision %s, of %d runs, %d unproved" % (pulse, len(w["run_results"]),
                                                                               unproved))
    if pulse["verdict"] != "below":
        problems.append("event-pulse undecided: %s" % pulse)
    if timed["verdict"] != "above" or timed["failed"] != timed["runs"] or not timed["runs"]:
        problems.append("the timed check under load: %s, expected every run failed, above" % timed)
    if status != 1:
        problems.append("exit status %d, expected 1: the timed check failed for a wrong result" % status)
    with open(os.path.join(opts["scratch"], "until-sure-unproved-and-load", "report.md")) as f:
        if "%d unproved" % unproved not in f.read():
            problems.append("report.md does not say the %d runs that left event-pulse unproved" % unproved)
    return problems


def until_sure_compare(opts):
    """Two Wines run wave by wave until each row is told: the one check whose rates differ is
    marked, and every other row is the same within the margin."""
    report, problems, _ = _until_sure(opts, "until-sure-compare", {"before": {PULSE: 0.3}, "after": {}},
                                      ["--compare", "before,after"], apart=True)
    out = os.path.join(opts["scratch"], "until-sure-compare")
    if report is None:
        return problems
    if len(report["comparisons"]) != 1:
        return problems + ["comparisons: %s" % report["comparisons"]]
    c = report["comparisons"][0]
    verdicts = {row: v["verdict"] for row, v in c["checks"].items()}
    want = {row: "differs" if row == PULSE else "same" for row in ROWS}
    if (c["a"], c["b"]) != ("before", "after") or verdicts != want:
        problems.append("the comparison of %s and %s: %s" % (c["a"], c["b"], {
            row: v for row, v in verdicts.items() if v != want[row]}))
    runs = {w["label"]: len(w["run_results"]) for w in report["wine"]}
    if abs(runs["before"] - runs["after"]) > 8:
        problems.append("the Wines did not go wave by wave: %s runs" % runs)
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    return problems


def compare_one_cannot_run(opts):
    """--compare of two Wines, one of which cannot prepare its prefix: the one that can runs until
    its --max-runs, the other reports its problem, every row of the comparison stays undecided
    (never called the same on no runs), the reports are written and the exit status is 1."""
    report, problems, status = _until_sure(opts, "until-sure-compare-one-cannot-run", {"good": {}, "broken": {}},
                                           ["--compare", "good,broken"], apart=True, max_runs=12,
                                           cannot_prepare=["broken"])
    if report is None:
        return problems
    wines = {w["label"]: w for w in report["wine"]}
    if len(wines.get("good", {}).get("run_results", [])) != 12 or wines.get("broken", {}).get("run_results"):
        problems.append("runs made: %s" % {label: len(w["run_results"]) for label, w in wines.items()})
    if not any("preparing its prefix and server failed" in p for p in wines.get("broken", {}).get("problems", [])):
        problems.append("the broken Wine's problems: %s" % wines.get("broken", {}).get("problems"))
    verdicts = {v["verdict"] for c in report["comparisons"] for v in c["checks"].values()}
    if len(report["comparisons"]) != 1 or verdicts != {"undecided"}:
        problems.append("the comparison's verdicts: %s" % verdicts)
    if status != 1:
        problems.append("exit status %d, expected 1" % status)
    return problems


def max_runs_undecided(opts):
    """Until sure with --max-runs far short of what the rows need: the runs stop there, every row
    is reported undecided after exactly those runs, and report.md says so."""
    report, problems, status = _until_sure(opts, "until-sure-max-runs", {"flaky": {PULSE: 0.1}}, [], max_runs=12)
    if report is None:
        return problems
    w = report["wine"][0]
    runs = {(d["verdict"], d["runs"]) for row, d in w["decisions"].items() if row != "result file"}
    if len(w["run_results"]) != 12 or {v for v, _ in runs} != {"undecided"} or {n for _, n in runs} != {12}:
        problems.append("%d runs, decisions %s" % (len(w["run_results"]), runs))
    with open(os.path.join(opts["scratch"], "until-sure-max-runs", "report.md")) as f:
        if "undecided after 12 runs" not in f.read():
            problems.append("report.md does not say the rows are undecided after 12 runs")
    return problems


def resumed(opts):
    """Until sure stopped (Ctrl-C while its second wave hangs) keeps the runs of its first wave;
    the next try with the same --out takes them up, says so, and goes on from the next run
    number; a try with another target, or with --fresh, starts over, saying why."""
    out = os.path.join(opts["scratch"], "until-sure-resumed")
    shutil.rmtree(out, ignore_errors=True)
    problems = []
    with folders.scratch_dir("kit-stand-in-") as scratch:
        launcher = stand_in_wine.stand_in(os.path.join(scratch, "s"), {}, name="resumed", hang_after=4)
        args = ["--wine", "s=" + launcher, "--until-sure", "--wines", "s", "--no-pipewire", "--jobs", "4"]
        first = start(args, out)
        seen = []
        for line in first.stdout:
            seen.append(line)
            if "wine s: after 4 runs" in line:
                os.killpg(first.pid, signal.SIGINT)
                break
        first.stdout.read()
        status = first.wait()
        if status != 130 or not any("wine s: after 4 runs" in line for line in seen):
            return ["the first try: exit %d, said %s" % (status, seen[-5:])]
        with open(os.path.join(scratch, "s", "config.json")) as f:
            config = json.load(f)
        config["hang_after"] = None  # the same launcher, which no longer hangs
        with open(os.path.join(scratch, "s", "config.json"), "w") as f:
            json.dump(config, f)
        for extra, says in (([], "wine s: takes up its 4 runs kept"),
                            (["--target", "20"], "are not taken up: the target changed"),
                            (["--fresh"], None)):
            proc = start(args + extra, out)
            output = proc.stdout.read()
            status = proc.wait()
            report, more = _report(out, status, output)
            problems += more
            if report is None:
                continue
            numbers = [r["run"] for r in report["wine"][0]["run_results"]]
            if status != 0 or numbers != list(range(1, len(numbers) + 1)):
                problems.append("%s: exit %d, runs %s" % (extra, status, numbers[:8]))
            if says and says not in output or not says and ("takes up" in output or "not taken up" in output):
                problems.append("%s: the output does not say %r: %s" % (extra, says, output[-1500:]))
            if extra == ["--fresh"]:
                continue
            if not extra and len(numbers) <= 4:
                problems.append("the try that took the runs up made none of its own")
            if extra and config["hang_after"] is None and "takes up" in output:
                problems.append("%s: took the runs up all the same" % extra)
    return problems


def deadline_before_compare(_opts):
    """The deadline past before a comparison could begin: both Wines reported as not run, saying
    why, and no comparison at all (in-process, with a run's context whose deadline has passed)."""
    from kit import hand_made
    from matrix.records import model
    from matrix.runners import context, until_sure, wine_side
    ctx = context.Context(out="/nonexistent", exe="/nonexistent", tessolin=None, limit=60, deadline=1, began=0.0,
                          say=lambda line: None)
    settings = model.UntilSure(target=0.1, max_runs=10, compare=["a", "b"], margin=0.1)
    pair = [wine_side.Wine("a", "/bin/true"), wine_side.Wine("b", "/bin/true")]
    entries, comparisons = until_sure.run(hand_made.machine("box", 10, until_sure=settings), pair, settings, ctx)
    said = [e.skipped for e in entries]
    if comparisons or said != ["not run: " + ctx.deadline_words()] * 2:
        return ["entries %s, comparisons %s" % (said, comparisons)]
    return []


DECIDE = os.path.join(TOP, "scripts", "decide.sh")
# case: (event-pulse's rate under the stand-in, decide.sh's further arguments, the exit status)
DECISIONS = {
    "decide-bad": (0.3, [], 1),
    "decide-good": (0.0, [], 0),
    # A probe, bisected as a check is: the probes run after the checker in each run.
    "decide-probe-bad": (0.3, ["--check", PROBE], 1),
    # Bounds of 10 and 50 %: at 25 % the stand-in's seeded runs are decided only after 32 runs.
    "decide-undecided-at-budget": (0.25, ["--good-below", "10", "--bad-above", "50", "--max-runs", "10"], 125),
    # A Wine that answers --version but starts no program: the commit cannot be tested, and is
    # skipped, never called bad (the result file row would fail in every run).
    "decide-checker-cannot-start": (None, ["--check", "result-file"], 125),
}

# What git bisect run must never take for a verdict on the commit. case: (decide.sh's arguments after
# a good --check, the exit status, what its last line says). 125 skips the commit (its Wine cannot
# run the checker); 128 and more stop the bisection (the command line is wrong).
DECIDE_REFUSED = {
    "decide-no-launcher": (["--wine", "w=/nonexistent/bin/wine", "--good-below", "1", "--bad-above", "10"], 128,
                           "--wine names no program"),
    "decide-version-fails": (["--wine", "w=/bin/false", "--good-below", "1", "--bad-above", "10"], 125,
                             "undecided: the Wine cannot run: the Wine launcher '/bin/false' does not run"),
    "decide-bad-check": (["--wine", "w=/bin/false", "--good-below", "1", "--bad-above", "10", "--check", "nosuch"],
                         128, "decide: argument --check: names no check"),
    "decide-bounds-never-decide": (["--wine", "w=/bin/false", "--good-below", "0", "--bad-above", "1"], 128,
                                   "need at least 293 runs to call a commit good, more than --max-runs 200"),
}


def decide_refused(args, want, says, opts, name):
    result = procs.run(["bash", DECIDE, "--check", PULSE, "--out", os.path.join(opts["scratch"], name)] + args,
                       timeout=60)
    print(result.stdout + result.stderr)
    problems = harness.expect(result, status=want)
    said = (result.stdout + result.stderr).strip().splitlines()[-1:] or [""]
    if says not in said[0]:
        problems.append("the last line is %r, not one saying %r" % (said[0], says))
    return problems


def decide(rate, args, want, opts, name):
    out = os.path.join(opts["scratch"], name)
    shutil.rmtree(out, ignore_errors=True)
    row = args[args.index("--check") + 1] if "--check" in args and PROBE in args else PULSE
    with folders.scratch_dir("kit-stand-in-") as scratch:
        launcher = stand_in_wine.stand_in(os.path.join(scratch, "w"), {row: rate}, cannot_start=rate is None)
        result = procs.run(["bash", DECIDE, "--wine", "w=" + launcher, "--check", PULSE, "--good-below", "1",
                            "--bad-above", "10", "--jobs", "2", "--out", out] + args, timeout=900)
    print(result.stdout + result.stderr)
    problems = harness.expect(result, status=want)
    last = result.stdout.strip().splitlines()[-1:] or [""]
    word = {0: "good", 1: "bad", 125: "undecided"}[want]
    said = r"decide: undecided: the Wine cannot run the checker: \d+ of \d+ runs left no result file" if \
        rate is None else r"decide: %s: %s failed \d+ of \d+ runs that observed it, \d+ runs made .*" % (word, row)
    if not re.fullmatch(said, last[0]):
        problems.append("the last line is %r" % last[0])
    return problems


BISECTED = 5


def decide_bisection_cache(opts):
    """A bisection's decide.sh over five Wine versions, each a Wine the cache did not hold, in a
    cache of its own: each run's prefix goes when it ends, saying so, and the cache holds none of
    them after; with --keep-prefix, one more stays."""
    problems = []
    with folders.scratch_dir("kit-stand-in-") as scratch:
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(scratch, "cache"))
        prefixes = os.path.join(scratch, "cache", "dravlet-tessolin", "prefixes")
        for n in range(BISECTED + 1):
            keep = n == BISECTED
            launcher = stand_in_wine.stand_in(os.path.join(scratch, "v%d" % n), {}, name="commit-%d" % n)
            result = procs.run(["bash", DECIDE, "--wine", "w=" + launcher, "--check", PULSE, "--good-below", "1",
                                "--bad-above", "10", "--jobs", "8", "--out", os.path.join(scratch, "out-%d" % n)] +
                               ["--keep-prefix"] * keep, env=env, timeout=900)
            print(result.stdout[-1500:] + result.stderr[-1500:])
            problems += ["version %d: %s" % (n, p) for p in harness.expect(result, status=0)]
            if ("the prefix it made" in result.stdout) == keep:
                problems.append("version %d%s: its output %s that its prefix goes" % (
                    n, " with --keep-prefix" if keep else "", "says" if keep else "does not say"))
            left = [name for name in os.listdir(prefixes) if not name.endswith((".lock", ".use"))] \
                if os.path.isdir(prefixes) else []
            if len(left) != keep:
                problems.append("after version %d the cache holds %d prefixes: %s" % (n, len(left), left))
    return problems


# seconds: the set-up (the stand-in's prefix, made anew on a new machine: about 15 s on two
# idle processors, several times that on busy ones) and the first Wine's first run. Every run of
# it after the first never ends, so that the deadline, however late the set-up, comes while the
# first Wine runs, and after one run was made.
def decide_resumed(opts):
    """decide.sh stopped at its budget keeps its runs; the next try with the same --out, Wine,
    check and bounds counts them, says so, and decides after as many runs in all as one try
    from nothing (--fresh) takes: the stand-in draws each run by its number."""
    out = os.path.join(opts["scratch"], "decide-resumed")
    shutil.rmtree(out, ignore_errors=True)
    problems, made = [], {}
    with folders.scratch_dir("kit-stand-in-") as scratch:
        launcher = stand_in_wine.stand_in(os.path.join(scratch, "w"), {PULSE: 0.25})
        argv = ["bash", DECIDE, "--wine", "w=" + launcher, "--check", PULSE, "--good-below", "10", "--bad-above",
                "50", "--jobs", "2", "--out", out]
        for name, extra, want, says in (("stopped", ["--max-runs", "10"], 125, False), ("taken up", [], None, True),
                                        ("fresh", ["--fresh"], None, False)):
            result = procs.run(argv + extra, timeout=900)
            print(result.stdout + result.stderr)
            if want is not None:
                problems += ["%s: %s" % (name, p) for p in harness.expect(result, status=want)]
            if ("takes up the 10 runs a try before made" in result.stdout) != says:
                problems.append("%s: the output %s that it takes up the runs kept" % (name, "does not say" if says
                                                                                      else "says"))
            found = re.search(r", (\d+) runs made ", result.stdout)
            made[name] = int(found.group(1)) if found else None
    if made["stopped"] != 10 or made["taken up"] is None or made["taken up"] != made["fresh"]:
        problems.append("runs made: %s (the try that took them up must end where a fresh one does)" % made)
    return problems


def decide_build_fails(opts):
    """A kit whose checker does not compile: the fault is the kit's, not the commit's, and no
    commit of the Wine mends it: 128, which stops the bisection, never 125, which would skip
    every commit (and rebuild Wine at each)."""
    import containers
    with folders.scratch_dir("kit-copy-") as scratch:
        copy = containers.copy_of_kit(os.path.join(scratch, "kit"))
        with open(os.path.join(copy, "dravlet", "main.cpp"), "a") as f:
            f.write("\nthis does not compile;\n")
        launcher = stand_in_wine.stand_in(os.path.join(scratch, "w"), {})
        result = procs.run(["bash", os.path.join(copy, "scripts", "decide.sh"), "--wine", "w=" + launcher, "--check",
                            PULSE, "--good-below", "1", "--bad-above", "10"], timeout=900)
    print(result.stdout + result.stderr[-3000:])
    return harness.expect(result, status=128)


UNTIL_SURE_DEADLINE = 90


def until_sure_deadline(opts):
    """Until sure, the deadline runs out while the first Wine runs: its runs so far are kept,
    those it cut short count for nothing, the Wine after it is reported as not run, the reports
    are written and the exit status is 1."""
    report, problems, status = _until_sure(opts, "until-sure-deadline", {"first": {}, "second": {}},
                                           ["--deadline", str(UNTIL_SURE_DEADLINE)], max_runs=5000, hang_after=1)
    if report is None:
        return problems
    if status != 1:
        problems.append("exit status %d, expected 1" % status)
    words = "the matrix's deadline of %d s ran out" % UNTIL_SURE_DEADLINE
    wines = {w["label"]: w for w in report["wine"]}
    if wines.get("second", {}).get("skipped") != "not run: " + words:
        problems.append("the second Wine is %s, not reported as not run" % wines.get("second", {}).get("skipped"))
    kept = wines.get("first", {}).get("run_results", [])
    made = [r for r in kept if not r.get("cut")]
    if [r["run"] for r in made] != [1] or made[0]["status"] != 0:
        problems.append("the first Wine's runs made in full: %s, expected run 1 alone, whole" % made)
    if any(not r["cut"].startswith(("not run: ", "cut short: ")) or r["failures"] for r in kept if r.get("cut")):
        problems.append("runs cut short count for something: %s" % [r for r in kept if r.get("cut")])
    if not any(words in p for p in report["machines"][0]["problems"]):
        problems.append("the machine's problems do not name the deadline: %s" % report["machines"][0]["problems"])
    out = os.path.join(opts["scratch"], "until-sure-deadline")
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    return problems


def until_sure_real_wine(opts):
    """The system's Wine once, until sure against a target of 50 %: every row below it."""
    out = os.path.join(opts["scratch"], "until-sure-real-wine")
    shutil.rmtree(out, ignore_errors=True)
    proc = start(["--until-sure", "--target", "50", "--jobs", "2"] + WINE_ONLY, out)
    output = proc.stdout.read()
    status = proc.wait()
    print(output[-3000:])
    report, problems = _report(out, status, output)
    if report is None:
        return problems
    verdicts = _verdicts(report["wine"][0])
    if set(verdicts.values()) != {"below"} or len(verdicts) != len(ROWS) or status != 0:
        problems.append("exit %d, decisions %s" % (status, verdicts))
    return problems


UNTIL_SURE = {"until-sure-stand-in": until_sure_stand_in, "until-sure-compare": until_sure_compare,
              "until-sure-deadline": until_sure_deadline, "until-sure-real-wine": until_sure_real_wine,
              "decide-build-fails": decide_build_fails, "decide-resumed": decide_resumed, "until-sure-compare-one-cannot-run": compare_one_cannot_run,
              "until-sure-max-runs": max_runs_undecided, "until-sure-resumed": resumed,
              "until-sure-unproved-and-load": until_sure_unproved_and_load,
              "decide-bisection-cache": decide_bisection_cache}


def run_case(name, case, opts):
    if name in UNTIL_SURE:
        problems = UNTIL_SURE[name](opts)
    elif name == "until-sure-deadline-before-compare":
        problems = deadline_before_compare(opts)
    elif name in DECISIONS:
        problems = decide(*DECISIONS[name], opts, name)
    else:
        problems = decide_refused(*DECIDE_REFUSED[name], opts, name)
    return harness.finish(name, problems)


if __name__ == "__main__":
    # A Wine that cannot run, or a bad command line, starts nothing.
    sys.exit(harness.main_for(dict(UNTIL_SURE, **DECISIONS, **DECIDE_REFUSED,
                                   **{"until-sure-deadline-before-compare": None}), run_case,
                              labels=lambda name: "unit" if name in DECIDE_REFUSED or name.endswith("before-compare")
                              else "matrix"))
