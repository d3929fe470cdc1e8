"""One run of the matrix, from the options to the reports: the programs
brought up to date, the release trees, the PipeWire grid, each Wine's runs
(a fixed number, or until sure), and the reports; and the merge and the
trees alone, which command.py dispatches here too.

Ctrl-C, a kill, a closed terminal or SSH session end the run: every sandbox
ends first, then the server folders in /tmp and any temporary prefix go,
then the prefix's lease is let go, and the exit status is 128 + the signal,
whatever the clean-up met.
"""

import importlib.util
import os
import shutil
import subprocess
import sys
import time

from kit import sandbox, trees

from . import context as run_context
from . import machine as machine_info
from . import merge, model, pipewire_side, until_sure, wine_side, writers

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSTEM_WINE = "wine-stable"
# The release trees and what each holds.
TREES = {"bullseye": ["wine", "wine64"], "trixie": ["pipewire", "wine", "wine64"], "sid": ["pipewire"]}
WINE_RELEASES = ["bullseye", "trixie"]  # releases whose own Wine the matrix runs, beside the system's
PIPEWIRE_RELEASES = ["trixie", "sid"]  # releases whose PipeWire the matrix pairs, beside the system's


def release_label(suite):
    """A release's label: its name, but where the system is that release too,
    where the system's own keeps the plain name."""
    return suite + "-tree" if suite == trees.codename() else suite


def wines():
    """The Wines the matrix knows of itself: the system's, then the releases'."""
    found = [wine_side.Wine(trees.codename(), SYSTEM_WINE)]
    for suite in WINE_RELEASES:
        one = wine_side.Wine(release_label(suite), "wine")
        one.suite = suite
        found.append(one)
    return found


def say(line):
    print("matrix: " + model.shown(line), flush=True)


def main(options):
    began = time.monotonic()
    return run_context.guarded(
        "matrix", say, [options.exe, options.tessolin] if options.build else [],
        lambda: run_context.Context(options.out, options.exe, options.tessolin, options.limit, options.deadline,
                                    options.jobs, say, began=began),
        lambda ctx: run_matrix(options, ctx), 1)


def _fresh(out):
    os.makedirs(out, exist_ok=True)
    for name in writers.REPORTS:
        if os.path.exists(os.path.join(out, name)):
            os.unlink(os.path.join(out, name))  # an interrupted run leaves no report that looks current
    for kept in ("runs", "logs"):
        shutil.rmtree(os.path.join(out, kept), ignore_errors=True)


def _machine(options, ctx):
    m = machine_info.describe(options.name, options.exe)
    command = model.shown(" ".join(["scripts/matrix.sh"] + options.argv))
    settings = None
    if options.until_sure:
        u = options.until_sure
        settings = model.UntilSure(u.target, u.max_runs, u.compare, u.margin)
    machine = model.Machine(runs=options.until_sure.max_runs if options.until_sure else options.runs,
                            jobs=options.jobs, run_timeout=options.limit, pipewire_releases=[], unavailable=[],
                            notes=[], source=".", command=command, deadline=options.deadline, until_sure=settings,
                            **m)
    if not options.pipewire:
        machine.notes.append("the PipeWire grid was left out (--no-pipewire).")
    if not ctx.namespaces:
        machine.notes.append("no sandbox could be made here: the system's Wine and PipeWire ran on the host itself.")
    return machine


def release_trees(machine, suites, ctx=None):
    """The trees of the releases asked for, made or taken from the cache: {suite:
    tree} and {suite: why it is unavailable}; the machine record notes both, and
    a tree that could not be made is the machine's problem."""
    made, missing = {}, {}
    if suites and ctx is not None and not ctx.namespaces:
        machine.unavailable.append("the release trees (%s) and every cell that needs one: %s" % (
            ", ".join(suites), sandbox.NO_NAMESPACES))
        say("release trees: not run: %s" % sandbox.NO_NAMESPACES)
        return made, {suite: sandbox.NO_NAMESPACES for suite in suites}
    for suite in suites:
        left = ctx.left() if ctx is not None else None
        if left is not None and left <= 0:
            missing[suite] = "not made: %s" % ctx.deadline_words()
            machine.unavailable.append("the %s tree and every cell that needs it: %s" % (suite, missing[suite]))
            continue
        try:
            made[suite] = trees.tree(suite, TREES[suite], progress=say,
                                     limit=trees.MAKE_TIMEOUT if left is None else min(trees.MAKE_TIMEOUT, left))
        except trees.Unavailable as e:
            missing[suite] = "the %s tree cannot be made: %s" % (suite, e)
            machine.unavailable.append("the %s tree and every cell that needs it: %s" % (suite, e))
            say("%s: unavailable (%s)" % (suite, e))
            continue
        except trees.Failed as e:
            if ctx is not None and ctx.out_of_time():
                missing[suite] = "not made: %s" % ctx.deadline_words()
                machine.unavailable.append("the %s tree and every cell that needs it: %s" % (suite, missing[suite]))
                say("%s: %s" % (suite, missing[suite]))
                continue
            missing[suite] = "the %s tree could not be made: %s" % (suite, str(e).splitlines()[0])
            machine.problems.append(missing[suite])
            say(missing[suite])
            continue
        info = made[suite].info
        if info.get("aptopts"):
            machine.notes.append("%s: the archive's Release file for %s is past its Valid-Until date; its tree "
                                 "was made with apt told %s, for %s alone." %
                                 (suite, suite, "; ".join(info["aptopts"]), suite))
        if made[suite].stale:
            machine.notes.append("%s: the archive could not be reached; the cached tree made %s was used." %
                                 (suite, time.strftime("%Y-%m-%d", time.gmtime(info["made"]))))
    return made, missing


def _pipewire(machine, made, missing, ctx):
    system = trees.codename()
    releases = [pipewire_side.Release(system, "/")]
    for suite in PIPEWIRE_RELEASES:
        label = release_label(suite)
        releases.append(pipewire_side.Release(label, made[suite].root, None) if suite in made else
                        pipewire_side.Release(label, None, missing[suite]))
    machine.pipewire_releases = [r.name for r in releases]
    return pipewire_side.grid(machine.name, releases, ctx)


def _ready(options, made, missing, machine):
    """The chosen Wines that can run, with their trees; and the entries of those
    that cannot."""
    ready, entries = [], []
    for one in options.wines:
        suite = getattr(one, "suite", None)
        if suite is not None and suite not in made:
            entries.append(model.skipped_wine(machine.name, one.label, one.launcher, "tree", missing[suite]))
            continue
        one.tree = made[suite].root if suite else None
        ready.append(one)
    return ready, entries


def _fixed(machine, ready, options, ctx):
    entries = []
    for one in ready:
        try:
            entries.append(_fixed_one(machine, one, options, ctx))
        except run_context.OutOfTime:
            entries.append(ctx.not_run(machine, one))
    return entries


def _fixed_one(machine, one, options, ctx):
    """The Wine's entry of its runs; context.OutOfTime when the deadline came
    before it began."""
    places = wine_side.Places(ctx.out, None, ctx.exe)
    if ctx.out_of_time():
        raise run_context.OutOfTime()
    version, problem = wine_side.version(one, places, ctx)
    say("wine %s: %s, %d runs, %d at once" % (one.label, version or problem, options.runs, options.jobs))
    with ctx.prefixes.lease(one, version) as folder:
        records, problems, seconds = wine_side.run_fixed(one, options.runs, wine_side.Places(
            ctx.out, folder, ctx.exe), ctx)
    return model.wine_entry(machine.name, one.label, model.shown(one.launcher), one.where(), version,
                            options.runs, records, ([problem] if problem else []) + problems, seconds=seconds)



def _by_label(entries, options):
    order = [w.label for w in options.wines]
    return sorted(entries, key=lambda e: order.index(e.label))


def run_matrix(options, ctx):
    _fresh(options.out)
    machine = _machine(options, ctx)
    report = model.new_report([machine])
    chosen = {getattr(w, "suite", None) for w in options.wines}
    wanted = [s for s in TREES if (s in PIPEWIRE_RELEASES and options.pipewire) or (s in WINE_RELEASES and
                                                                                      s in chosen)]
    made, missing = release_trees(machine, wanted, ctx)
    if options.pipewire:
        report.pipewire = _pipewire(machine, made, missing, ctx)
    ready, entries = _ready(options, made, missing, machine)
    if options.until_sure:
        ran, report.comparisons = until_sure.run(machine, ready, options.until_sure, ctx)
    else:
        ran = _fixed(machine, ready, options, ctx)
    report.wine = _by_label(entries + ran, options)
    if ctx.out_of_time():
        machine.problems.append("%s: what it had not run is reported as not run" % ctx.deadline_words())
    report.finish()

    writers.write_all(options.out, report)
    print()
    for line in summary(report):
        print(model.shown(line))
    print("report: %s/report.html (also %s)" % (model.shown(options.out), ", ".join(writers.REPORTS[:-1])))
    return 0 if report.came_out_right() else 1


def summary(report):
    """A few lines for the end of the run."""
    lines = []
    for w in report.wine:
        if w.skipped:
            lines.append("wine %-10s unavailable: %s" % (w.label, w.skipped))
            continue
        clean = sum(1 for r in w.run_results if r.whole_and_right())
        medians = [w.figures()[k].median for k in model.FIGURES]
        lines.append("wine %-10s %-34s %2d/%-2d runs whole and right   medians: %s ms, %s round trips/s, %s pairs/s%s"
                     % (w.label, w.version or "(no version)", clean, len(w.run_results),
                        *("-" if m is None else "%g" % m for m in medians),
                        "" if w.right() else "   <- NOT ALL RIGHT"))
        undecided = [row for row, d in w.decisions.items() if d.verdict != "below"]
        if w.decisions:
            lines.append("     %-10s decided: %d of %d rows below the target%s" % (
                "", len(w.decisions) - len(undecided), len(w.decisions),
                "; " + ", ".join("%s %s" % (row, w.decisions[row].verdict) for row in undecided) if undecided
                else ""))
    for c in report.comparisons:
        verdicts = [v.verdict for v in c.checks.values()]
        lines.append("compare %s against %s: %d differ, %d the same, %d undecided" % (
            c.a, c.b, verdicts.count("differs"), verdicts.count("same"), verdicts.count("undecided")))
    cells = [c for c in report.pipewire if not c.skipped]
    if report.pipewire:
        full = [c for c in cells if c.mode == "full"]
        client = [c for c in cells if c.mode == "client"]
        skipped = len(report.pipewire) - len(cells)
        lines.append("pipewire: %d/%d pairs exact, %d/%d client mode exact%s" %
                     (sum(c.exact for c in full), len(full), sum(c.exact for c in client), len(client),
                      ", %d cells unavailable" % skipped if skipped else ""))
    lines += ["problem: %s" % p for m in report.machines for p in m.problems]
    lines.append("test cases: %d, %d failed, %d skipped" % (report.totals.tests, report.totals.failures,
                                                           report.totals.skipped))
    return lines


def _merge_needs():
    """What a merge needs installed, where it is not: Python's jinja2 and scipy."""
    if all(importlib.util.find_spec(name) for name in ("jinja2", "scipy")):
        return True
    step = ["bash", os.path.join(TOP, "scripts", "setup.sh"), "--for", "merge"]
    return subprocess.run(step, stdin=subprocess.DEVNULL, stdout=sys.stderr).returncode == 0


def merge_reports(options):
    """Merges the reports of earlier runs into one; runs nothing else."""
    if not _merge_needs():
        sys.stderr.write("matrix: installing what the merge needs failed\n")
        return 1
    try:
        report = merge.merge(options.folders, options.out, options.absent_ok, options.expect, options.found)
    except merge.BadInput as e:
        sys.stderr.write("matrix: %s\n" % model.shown(str(e)))
        return 2
    os.makedirs(options.out, exist_ok=True)
    writers.write_all(options.out, report)
    say("merged %d folders: %d machines%s: %s/report.html (also %s)" % (
        len(options.folders), len(report.machines), ", %d absent" % len(report.absent) if report.absent else "",
        options.out, ", ".join(writers.REPORTS[:-1])))
    print(summary(report)[-1])  # the count of cases; the per-Wine lines name no machine
    return 0 if report.came_out_right() else 1


def trees_only(options):
    """The trees of the chosen Wines and the PipeWire grid, made or found;
    exit status 0, 77 when the archive cannot be reached, 1 when a tree
    could not be made; 128 + the signal when interrupted (mmdebstrap, in a
    session of its own, is ended with its whole group, and its half-made tree
    removed)."""
    chosen = {getattr(w, "suite", None) for w in options.wines}
    wanted = [s for s in TREES if (s in PIPEWIRE_RELEASES and options.pipewire) or (s in chosen)]

    def make_them(_no_context):
        machine = model.Machine("trees", "", "", None, "", None, "", "", 1, 1, 1, [], [], [], ".")
        made, missing = release_trees(machine, wanted)
        for suite, tree in made.items():
            print("%s: %s" % (suite, tree.root))
        if machine.problems:
            return 1
        return trees.SKIP if missing else 0
    return run_context.guarded("matrix", say, [], lambda: None, make_them, 1)
