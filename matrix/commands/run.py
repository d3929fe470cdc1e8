"""One run of the matrix, from the options to the reports: the programs
brought up to date, the release trees, the PipeWire grid, each Wine's runs
(a fixed number, or until sure), and the reports.

Ctrl-C, a kill, a closed terminal or SSH session end the run: every sandbox
ends first, then the server folders in /tmp and any temporary prefix go,
then the prefix's lease is let go, and the exit status is 128 + the signal,
whatever the clean-up met.
"""

import os
import shlex
import shutil
import time

from kit import results, trees

from ..runners import choose, command, context, pipewire_side, releases, resume, until_sure, wine_side
from ..records import cases, machine, model, view
from ..writers import reports


say = view.sayer("matrix")


def main(options):
    """A run of the matrix: its options (options.RunOptions), its Wines chosen first."""
    began = time.monotonic()
    options = choose.resolve(options)
    status = command.guarded(
        "matrix", say, [p for p in (options.exe, options.probes, options.tessolin) if p] if options.build else [],
        lambda: context.Context(out=options.out, exe=options.exe, tessolin=options.tessolin, limit=options.limit,
                                deadline=options.deadline, jobs=options.jobs, say=say, began=began,
                                probes=options.probes),
        lambda ctx: run_matrix(options, ctx), 1, hold=options.out)
    if status > 128 and options.until_sure:
        say(going_on(options))
    return status


def going_on(options):
    """The command that takes up the runs kept and goes on, for a try until sure that was stopped."""
    argv = [a for a in options.argv if a != "--fresh"]
    return "the same command again takes up the runs kept and goes on: bash scripts/matrix.sh %s" % shlex.join(argv)


def _fresh(out, keep_runs=False):
    """The report folder, with no report an earlier run left (an interrupted run leaves none that
    looks current), nor its runs and logs unless they are taken up again."""
    os.makedirs(out, exist_ok=True)
    for name in reports.REPORTS:
        if os.path.exists(os.path.join(out, name)):
            os.unlink(os.path.join(out, name))
    if not keep_runs:
        for kept in (results.RUNS_FOLDER, results.LOGS_FOLDER):
            shutil.rmtree(os.path.join(out, kept), ignore_errors=True)


def _kept(options, m):
    """The runs a try before kept in the report folder, to take up again (until sure, without
    --fresh), saying so or why they are not; with --fresh, how many it removes."""
    if options.until_sure and options.fresh:
        kept, _ = resume.load(options.out, m, options.until_sure)
        count = sum(len(prior.records) for _wine, prior in kept.values())
        if count:
            say("--fresh: the %d runs kept in %s are removed; it starts over" % (count, model.shown(options.out)))
    if not options.until_sure or options.fresh:
        return {}
    kept, why = resume.load(options.out, m, options.until_sure)
    if why:
        say("the runs kept in %s are not taken up: %s; it starts over (--fresh does so always)" % (
            model.shown(options.out), why))
    return kept


def _machine(options, ctx):
    m = machine.describe(options.name, options.exe, command=model.shown(" ".join(["scripts/matrix.sh"] + options.argv)),
                         runs=options.until_sure.max_runs if options.until_sure else options.runs, jobs=options.jobs,
                         run_timeout=options.limit, deadline=options.deadline, until_sure=options.until_sure,
                         probes=options.probes)
    if not options.pipewire:
        m.notes.append("the PipeWire grid was left out (--no-pipewire).")
    if not ctx.namespaces:
        m.notes.append("no sandbox could be made here: the system's Wine and PipeWire ran on the host itself.")
    return m


def _pipewire(m, made, ctx):
    ran = [pipewire_side.Release(trees.codename(), "/")]
    for suite in releases.PIPEWIRE_RELEASES:
        name = releases.label(suite)
        ran.append(pipewire_side.Release(name, made.trees[suite].root, None) if suite in made.trees else
                   pipewire_side.Release(name, None, made.missing[suite]))
    m.pipewire_releases = [r.name for r in ran]
    return pipewire_side.grid(m.name, ran, ctx)


def _ready(options, made, m):
    """The chosen Wines that can run, with their trees; and the entries of those
    that cannot."""
    ready, entries = [], []
    for one in options.wines:
        if one.suite is not None and one.suite not in made.trees:
            entries.append(wine_side.skipped(m.name, one, made.missing[one.suite]))
            continue
        one.tree = made.trees[one.suite].root if one.suite else None
        ready.append(one)
    return ready, entries


def _fixed(m, ready, options, ctx):
    entries = []
    for one in ready:
        try:
            entries.append(_fixed_one(m, one, options, ctx))
        except context.OutOfTime:
            entries.append(wine_side.not_run(m.name, one, ctx))
    return entries


def _fixed_one(m, one, options, ctx):
    """The Wine's entry of its runs; context.OutOfTime when the deadline came
    before it began."""
    ctx.in_time()
    version, problem = wine_side.version(one, ctx)
    say("wine %s: %s, %d runs, %d at once" % (one.label, version or problem, options.runs, options.jobs))
    records, problems, seconds = wine_side.run_fixed(one, version, options.runs, ctx)
    return wine_side.entry(m.name, one, version, runs=options.runs, records=records,
                           problems=([problem] if problem else []) + problems, seconds=seconds)


def _by_label(entries, options):
    order = [w.label for w in options.wines]
    return sorted(entries, key=lambda e: order.index(e.label))


def run_matrix(options, ctx):
    m = _machine(options, ctx)
    kept = _kept(options, m)
    _fresh(options.out, keep_runs=bool(kept))
    report = model.new_report([m])
    made = releases.make(releases.wanted(options.wines, options.pipewire), ctx, say)
    m.notes += made.notes
    m.unavailable += made.unavailable
    m.problems += made.problems
    if options.pipewire:
        report.pipewire = _pipewire(m, made, ctx)
    ready, entries = _ready(options, made, m)
    if options.until_sure:
        ran, report.comparisons = until_sure.run(m, ready, options.until_sure, ctx, kept)
    else:
        ran = _fixed(m, ready, options, ctx)
    report.wine = _by_label(entries + ran, options)
    if ctx.out_of_time():
        m.problems.append("%s: what it had not run is reported as not run%s" % (
            ctx.deadline_words(), "; %s" % going_on(options) if options.until_sure else ""))

    reports.write_all(options.out, report)
    print()
    for line in summary(report):
        print(view.plain(model.shown(line)))
    print("report: %s/report.html (also %s)" % (view.plain(model.shown(options.out)), ", ".join(reports.REPORTS[:-1])))
    return 0 if cases.came_out_right(report) else 1


def summary(report):
    """A few lines for the end of the run: what was found, failures first, then each Wine's."""
    found = view.found(report)
    width = max([10] + [len(w.label) for w in report.wine])
    lines = ["what was found:"] + ["  %s: %s" % (s.where, s.what) for s in found] if found else \
        ["what was found: nothing failed"]
    for w in report.wine:
        if w.skipped:
            lines.append("wine %-*s unavailable: %s" % (width, w.label, w.skipped))
            continue
        made = [r for r in w.run_results if not r.cut]
        clean = sum(1 for r in made if r.whole_and_right())
        cut = len(w.run_results) - len(made)
        medians = [w.figures()[k].median for k in model.FIGURES]
        lines.append("wine %-*s %-34s %2d/%-2d runs whole and right%s   medians: %s ms, %s round trips/s, "
                     "%s pairs/s%s" % (width, w.label, w.version or "(no version)", clean, len(made),
                                       ", %d cut short by the deadline" % cut if cut else "",
                                       *("-" if m is None else "%g" % m for m in medians),
                                       "" if w.right() else "   <- NOT ALL RIGHT"))
        probed = [r for r in made if r.probes is not None]
        if probed:
            lines.append("     %-*s probes: %d/%d runs whole and right" % (
                width, "", sum(1 for r in probed if r.probes.whole_and_right()), len(made)))
        if w.decisions:
            above = [row for row, d in w.decisions.items() if d.verdict == "above"]
            undecided = sum(1 for d in w.decisions.values() if d.verdict == "undecided")
            lines.append("     %-*s decided: %d of %d rows below the target%s%s" % (
                width, "", len(w.decisions) - len(above) - undecided, len(w.decisions),
                "; above: %s" % ", ".join(above) if above else "",
                "; %d undecided" % undecided if undecided else ""))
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
