"""Where a check's failure rate changed across past reports: the statistics
against values worked out here independently (every way of spreading the
failures over the runs enumerated with math.comb, Tarone's k by hand), and
against seeded simulation (the false alarms of whole histories where
nothing changed, the power to find a change of 0 to 3 % with 300 runs each
side, the draws' p-values against the exact ones); then the command on
made-up histories (kit/series.py): the stand-in whose event-pulse begins to
fail at night 18 gives that one change and its bisection, read back from
history.json; a fix, an order given, probes, a build named at the run; and
bad input as a table, each told in one line (exit 2) or left out and named.
history.html's timelines in a real browser are test_page.py's.

    test_history.py scratch=DIR CASE
"""

import itertools
import json
import math
import os
import random
import shutil
import sys

from kit import hand_made
import harness
from kit import series
from kit import paths, results
from matrix.commands import history as command
from matrix.records import history, model
from matrix.statistics import changes

ALPHA = 0.05


# ---- worked out here ----

def spreads(runs, x):
    """Every way of putting x failures in points of these runs, with its weight: the number of
    ways of choosing which runs failed (all equally likely when nothing changed)."""
    for counts in itertools.product(*[range(n + 1) for n in runs]):
        if sum(counts) == x:
            yield counts, math.prod(math.comb(n, k) for n, k in zip(runs, counts))


def log_likelihood(x, n):
    return sum(a * math.log(a) for a in (x, n - x) if a) - (n * math.log(n) if n else 0)


def statistic(counts, runs, direction):
    """The scan statistic by hand: the largest ratio over the splits that go the direction."""
    x, total, best = sum(counts), sum(runs), 0.0
    for t in range(1, len(runs)):
        s, n = sum(counts[:t]), sum(runs[:t])
        toward = s * total < x * n if direction == "worse" else s * total > x * n
        if toward:
            best = max(best, log_likelihood(s, n) + log_likelihood(x - s, total - n) - log_likelihood(x, total))
    return best


def exact_p(counts, runs, direction):
    seen = statistic(counts, runs, direction)
    whole = math.comb(sum(runs), sum(counts))
    return sum(w for c, w in spreads(runs, sum(counts)) if statistic(c, runs, direction) >= seen - 1e-9) / whole


def least_by_hand(runs, x, direction):
    values = [(statistic(c, runs, direction), w) for c, w in spreads(runs, x)]
    top = max(v for v, _ in values)
    return sum(w for v, w in values if v >= top - 1e-9) / math.comb(sum(runs), x)


def exact(_opts):
    """The exact p-value and least attainable p-value of small series, both directions, against
    the enumeration of every spreading of their failures; the least one's bound is never below
    it."""
    problems = []
    rng = random.Random(11)
    for _ in range(60):
        runs = [rng.randint(1, 6) for _ in range(rng.randint(2, 5))]
        x = rng.randint(1, sum(runs) - 1)
        counts = list(rng.choice([c for c, _ in spreads(runs, x)]))
        for direction in changes.DIRECTIONS:
            made, least = changes.test(counts, runs, direction), changes.least_p(counts, runs, direction)
            want, least_want = exact_p(counts, runs, direction), least_by_hand(runs, x, direction)
            if abs(made.p - want) > 1e-9 or abs(least - least_want) > 1e-9 or made.method != "exact":
                problems.append("%s of %s in %s: p %r, least %r (%s); by hand %r and %r" % (
                    direction, counts, runs, made.p, least, made.method, want, least_want))
            bound = changes.least_bound(counts, runs, direction)
            if not least_want - 1e-12 <= bound <= 1:
                problems.append("%s of %s in %s: the least p-value's bound %r is below it (%r)" % (
                    direction, counts, runs, bound, least_want))
    return problems


def draws(_opts):
    """The draws' p-value is within chance (four standard errors of B draws) of the exact one,
    and never below 1/(B + 1)."""
    problems = []
    rng = random.Random(5)
    count = 4999
    for _ in range(12):
        runs = [rng.randint(20, 60) for _ in range(rng.randint(3, 8))]
        counts = [sum(rng.random() < 0.08 * (1 + (i >= len(runs) // 2)) for _ in range(n))
                  for i, n in enumerate(runs)]
        if not changes.testable(counts, runs):
            continue
        for direction in changes.DIRECTIONS:
            seen, _split = changes.scan(counts, runs, direction)
            want = changes.tail(runs, sum(counts), seen, direction)
            got = changes.draws(runs, sum(counts), seen, direction, count)
            room = 4 * math.sqrt(max(want * (1 - want), 1 / count) / count) + 1 / count
            if abs(got - want) > room or got < 1 / (count + 1):
                problems.append("%s of %s in %s: draws say %.4f, exactly %.4f" % (direction, counts, runs, got,
                                                                                 want))
    return problems


TARONE = [
    # least attainable p-values, alpha -> k, the tests that take part
    ([0.001, 0.002, 0.03, 0.2, 1.0, 1.0], 0.05, 2, [0, 1]),
    ([1.0, 1.0, 1.0], 0.05, 1, []),
    ([0.0, 0.0, 0.0], 0.05, 3, [0, 1, 2]),
    ([0.04, 0.06], 0.05, 1, [0]),
    ([0.01, 0.01, 0.01, 0.3], 0.05, 3, [0, 1, 2]),
    ([0.025, 0.025, 0.0126], 0.05, 3, [2]),
]


def tarone(_opts):
    """Tarone's k and the tests it keeps, for lists worked out by hand: k is the least with at
    most k tests whose least attainable p-value is at most alpha / k."""
    problems = []
    for least, alpha, k, taking in TARONE:
        by_hand = next(j for j in range(1, len(least) + 1) if sum(p <= alpha / j for p in least) <= j)
        got = changes.tarone(least, alpha)
        if by_hand != k or got != (k, alpha / k, taking):
            problems.append("least %s: %r, by hand k = %d (the table says %d, taking %s)" % (least, got, by_hand,
                                                                                          k, taking))
    return problems


def lineage(name, rows):
    """A lineage of points with these counts: rows maps a row to its [failed, runs] at each point."""
    points = len(next(iter(rows.values())))
    made = history.Lineage(machine="sim", label=name, launcher="wine", jobs=1, run_timeout=600)
    made.points = [history.Point(index=i + 1, folder="p%d" % i, made="2027-01-01 00:00:00 UTC", version=None,
                                 build=None, commit=None, runs=max(c[i][1] for c in rows.values()),
                                 counts={row: list(c[i]) for row, c in rows.items()}) for i in range(points)]
    return made


NULL_RATES = [0.01, 0.03, 0.1, 0.3]  # each row's one rate in a history where nothing changes
NULL_HISTORIES = 200


def null_histories(_opts):
    """Whole histories where nothing changed (two Wines, four rows failing at fixed rates, the
    other rows never, 12 points of 20 runs): changes to worse are reported in at most alpha of
    them (with three standard errors of room), and so are those to better; the same tests
    without the correction, each at alpha, report far more, which the simulation tells."""
    rng = random.Random(2027)
    found = {d: 0 for d in changes.DIRECTIONS}
    uncorrected = 0
    for _ in range(NULL_HISTORIES):
        lineages = [lineage(name, {row: [[sum(rng.random() < rate for _ in range(20)), 20] for _ in range(12)]
                                   for row, rate in zip(model.CHECKS, NULL_RATES)}) for name in ("a", "b")]
        _families, made = command.decided(lineages, ALPHA)
        for d in changes.DIRECTIONS:
            found[d] += any(c.direction == d for c in made)
        uncorrected += any(changes.testable(*w.series(row)[:2]) and
                           changes.test(*w.series(row)[:2], "worse").p <= ALPHA
                           for w in lineages for row in model.CHECKS[:len(NULL_RATES)])
    room = ALPHA + 3 * math.sqrt(ALPHA * (1 - ALPHA) / NULL_HISTORIES)
    problems = ["changes to %s in %d of %d histories where nothing changed, above %.3f" % (d, n, NULL_HISTORIES, room)
                for d, n in found.items() if n / NULL_HISTORIES > room]
    if uncorrected / NULL_HISTORIES <= room:
        problems.append("the tests without a correction alarmed in only %d of %d: the simulation tells nothing" % (
            uncorrected, NULL_HISTORIES))
    print("false alarms: %s of %d histories; without the correction %d" % (found, NULL_HISTORIES, uncorrected))
    return problems


def power(_opts):
    """A change of 0 to 3 % with 300 runs each side (two points) is found to worse in at least
    90 % of 400 histories, after point 1."""
    rng = random.Random(3)
    found = 0
    for _ in range(400):
        counts = [0, sum(rng.random() < 0.03 for _ in range(300))]
        splits = changes.segments(counts, [300, 300], "worse", ALPHA) if changes.testable(counts, [300, 300]) else []
        found += [s.after for s in splits] == [0]
    print("found in %d of 400" % found)
    return [] if found >= 360 else ["a change of 0 to 3 %% found in %d of 400 histories" % found]


# ---- the command ----

def run(args):
    return hand_made.run_matrix(["history"] + args)


def nights(scratch, name, points, runs, **each):
    out = os.path.join(scratch, name)
    shutil.rmtree(out, ignore_errors=True)
    return series.history(out, points, runs, **each)


def read_back(out):
    """history.json read as the model reads it, every field checked."""
    return history.load(os.path.join(out, "history.json"))


def bisect_of(before, after, check="event-pulse", good="0.059", bad="3.4", runs="261"):
    step = "make -j\"$(nproc)\" >/dev/null || exit 125; bash %s --wine dev=\"$PWD/wine\" --check %s " \
           "--good-below %s --bad-above %s --max-runs %s" % (os.path.join(paths.TOP, "scripts", "decide.sh"), check,
                                                             good, bad, runs)
    return ["git bisect start %s %s" % (after, before), "git bisect run sh -c '%s'" % step]


def made_up(opts):
    """The stand-in (event-pulse 0 % to night 17, 4 % from night 18, 300 runs a night, 30 nights):
    one change, to worse, between nights 17 and 18, with its rates, builds and the bisection
    between their commits; exit status 1; history.md gives it first."""
    folders = nights(opts["scratch"], "made-up", 30, 300)
    out = os.path.join(opts["scratch"], "made-up-history")
    result = run(folders + ["--out", out])
    problems = [] if result.status == 1 else ["exit status %s, not 1: %s" % (result.status, result.stderr)]
    made = read_back(out)
    if len(made.changes) != 1:
        return problems + ["%d changes: %s" % (len(made.changes), [(c.row, c.after) for c in made.changes])]
    c = made.changes[0]
    want = dict(lineage="nightly/dev", row="event-pulse", direction="worse", after=17,
                build_before=series.version(17), build_after=series.version(18),
                bisect=bisect_of(series.commit(17), series.commit(18)), no_bisect=None)
    problems += ["the change's %s is %r, not %r" % (k, getattr(c, k), v) for k, v in want.items() if getattr(c, k) != v]
    sides = ((c.before.first, c.before.last, c.before.failed, c.before.runs),
             (c.later.first, c.later.last, c.later.failed, c.later.runs))
    if sides != ((1, 17, 0, 17 * 300), (18, 30, 13 * 12, 13 * 300)):
        problems.append("its sides %s" % (sides,))
    if not c.later.low <= 0.04 <= c.later.high or c.before.low != 0:
        problems.append("its intervals %r, %r" % (c.before, c.later))
    with open(os.path.join(out, "history.md")) as f:
        md = f.read()
    changes_at = md.find("## Changes")
    if changes_at < 0 or md.find("| event-pulse | nightly/dev | to worse |") < changes_at or \
            md.find("## How sure") < md.find("| event-pulse |"):
        problems.append("history.md does not give the change first")
    if not all(line in md for line in c.bisect):
        problems.append("history.md lacks the bisection's commands")
    if "worse: event-pulse under nightly/dev after point 17" not in result.stdout:
        problems.append("the console does not say the change: %r" % result.stdout)
    return problems


def unchanged(opts):
    """Ten nights of one rate (event-pulse in every tenth run) and none: no change, exit 0."""
    folders = nights(opts["scratch"], "unchanged", 10, 50, failing=lambda n, label, runs: {
        "event-pulse": list(range(10, runs + 1, 10))})
    out = os.path.join(opts["scratch"], "unchanged-history")
    result = run(folders + ["--out", out])
    made = read_back(out)
    problems = [] if result.status == 0 else ["exit status %s, not 0" % result.status]
    if made.changes:
        problems.append("changes where none was: %s" % [(c.row, c.after) for c in made.changes])
    if "changes: 0 to worse, 0 to better" not in result.stdout:
        problems.append("the console says %r" % result.stdout)
    return problems


def fixed(opts):
    """A fix: sem-churn-completed fails in a fifth of the runs to night 6, never after; one
    change, to better, after night 6, no bisection; exit 0."""
    folders = nights(opts["scratch"], "fixed", 12, 50, failing=lambda n, label, runs: {
        "sem-churn-completed": list(range(5, runs + 1, 5))} if n <= 6 else {})
    out = os.path.join(opts["scratch"], "fixed-history")
    result = run(folders + ["--out", out])
    made = read_back(out)
    found = [(c.row, c.direction, c.after, c.bisect) for c in made.changes]
    problems = [] if result.status == 0 else ["exit status %s, not 0" % result.status]
    if found != [("sem-churn-completed", "better", 6, [])] or "to better" not in (made.changes[0].no_bisect or ""):
        problems.append("changes %s" % found)
    return problems


def given_order(opts):
    """The stand-in's folders given last night first, with --order given: the change lies after
    place 13 (night 18 is the thirteenth from the end), to better; made order is the default and
    finds it to worse."""
    folders = nights(opts["scratch"], "given", 30, 300)
    problems = []
    for extra, want in ((["--order", "given"], [("better", 13)]), ([], [("worse", 17)])):
        out = os.path.join(opts["scratch"], "given-history-%d" % len(extra))
        run(list(reversed(folders)) + extra + ["--out", out])
        found = [(c.direction, c.after) for c in read_back(out).changes]
        if found != want:
            problems.append("%s: changes %s, not %s" % (" ".join(extra) or "made order", found, want))
    return problems


def probes_and_builds(opts):
    """Two Wines a night, both with the probes: under dev, a probe begins to fail at night 5;
    the other Wine's build is the name its run gave it (a commit), and its result file
    begins to fail at night 4 as runs hang: each change is found in its row, with the
    bisection between the names' commits for the second."""
    probe = "wfmo-any-takes-winner-only"

    def failing(n, label, runs):
        if label == "dev":
            return {probe: list(range(2, runs + 1, 2))} if n >= 5 else {}
        return {}

    def build(n, label):
        return "%010x" % (0xabc0000000 + n) if label == "named" else None

    out_in = os.path.join(opts["scratch"], "probes")
    shutil.rmtree(out_in, ignore_errors=True)
    folders = []
    for n in range(1, 9):
        folder = series.folder_of(out_in, n)
        machine = hand_made.machine(series.MACHINE, 40)
        machine.made = series.made(n)
        dev = hand_made.wine(series.MACHINE, "dev", 40, failing(n, "dev", 40), folder=folder, version=series.version(n),
                             probes=True)
        named = hand_made.wine(series.MACHINE, "named", 40, {}, hung=range(1, 21) if n >= 4 else (), folder=folder,
                               version="wine-10.0 (no commit)", probes=True)
        named.build = build(n, "named")
        hand_made.save(folder, hand_made.report([machine], [dev, named]))
        folders.append(folder)
    out = os.path.join(opts["scratch"], "probes-history")
    result = run(folders + ["--out", out])
    made = read_back(out)
    found = sorted((c.lineage, c.row, c.direction, c.after) for c in made.changes)
    want = [("nightly/dev", probe, "worse", 4), ("nightly/named", model.RESULT_FILE, "worse", 3)]
    problems = [] if result.status == 1 else ["exit status %s, not 1" % result.status]
    if found != want:
        problems.append("changes %s, not %s" % (found, want))
    named = next((c for c in made.changes if c.lineage == "nightly/named" and c.row == model.RESULT_FILE), None)
    if named is not None and (not named.bisect or named.bisect[0] != "git bisect start %s %s" % (build(4, "named"),
                                                                                                 build(3, "named"))):
        problems.append("the named build's bisection: %s (%s)" % (named.bisect, named.no_bisect))
    if named is not None and "--check result-file" not in named.bisect[1]:
        problems.append("the result file's bisection does not name it as decide.sh does: %s" % named.bisect[1])
    return problems


# ---- bad input ----

def _garbage(folder):
    os.makedirs(folder)
    with open(os.path.join(folder, "report.json"), "w") as f:
        f.write("{not json")


def _other_catalogue(folder):
    data = hand_made.load(folder)
    data["catalogue"][0][0] = "sem-starts-full"
    with open(os.path.join(folder, "report.json"), "w") as f:
        json.dump(data, f)


def _made(folder, when):
    data = hand_made.load(folder)
    data["machines"][0]["made"] = when
    with open(os.path.join(folder, "report.json"), "w") as f:
        json.dump(data, f)


def _versions(folder, version):
    data = hand_made.load(folder)
    for w in data["wine"]:
        w["version"] = version
    with open(os.path.join(folder, "report.json"), "w") as f:
        json.dump(data, f)


def _kept_lies(folder):
    path = os.path.join(folder, "runs", series.LABEL, "1", results.FILE)
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("ok sem-starts-empty", "FAIL sem-starts-empty (line 35, lasterr 0)"))


def _renamed(folder, name):
    data = hand_made.load(folder)
    for part in data["machines"] + data["wine"]:
        part["name" if "kernel" in part else "machine"] = name
    with open(os.path.join(folder, "report.json"), "w") as f:
        json.dump(data, f)


def _pulse_from(n_first):
    return lambda n, label, runs: {"event-pulse": list(range(5, runs + 1, 5))} if n >= n_first else {}


# name: (nights, runs, what fails, the change made to the folders (folders, scratch) -> the folders
# to give, and the extra arguments), exit status, a fragment of its one line on standard error (or
# None), a fragment of what was left out (or None), the changes (row, after) expected (or None)
BAD = {
    "not-a-report": (6, 20, _pulse_from(4), lambda f, s: (f + [_made_dir(s, "empty")], []), 1, None,
                     "refused: no report.json there", [("event-pulse", 3)]),
    "not-json": (6, 20, _pulse_from(4), lambda f, s: (f + [_garbage_dir(s)], []), 1, None,
                 "report.json cannot be read", [("event-pulse", 3)]),
    "other-catalogue": (6, 20, _pulse_from(4), lambda f, s: (_apply(f, 0, _other_catalogue), []), 1, None,
                        "made with another catalogue of checks", [("event-pulse", 2)]),
    "kept-file-lies": (6, 20, _pulse_from(4), lambda f, s: (_apply(f, 1, _kept_lies), []), 1, None,
                       "run 1's record does not say what", [("event-pulse", 2)]),
    "same-made-twice": (4, 20, _pulse_from(3), lambda f, s: (_apply(f, 1, lambda d: _made(d, series.made(1))), []),
                        2, "both hold the machine nightly made 2026-12-01 03:00:00 UTC: the same report twice",
                        None, None),
    "same-minute-twice": (4, 20, _pulse_from(3), lambda f, s: (_apply(_apply(f, 0, lambda d: _made(
        d, "2026-12-01 03:00 UTC")), 1, lambda d: _made(d, "2026-12-01 03:00 UTC")), []), 2,
        "two of one minute, which no order of made times tells apart", None, None),
    "same-minute-given": (4, 20, _pulse_from(3), lambda f, s: (_apply(_apply(f, 0, lambda d: _made(
        d, "2026-12-01 03:00 UTC")), 1, lambda d: _made(d, "2026-12-01 03:00 UTC")), ["--order", "given"]), 1,
        None, None, [("event-pulse", 2)]),
    "made-no-time": (5, 20, _pulse_from(3), lambda f, s: (_apply(f, 4, lambda d: _made(d, "yesterday")), []), 1,
                     None, "made 'yesterday', which is no time", [("event-pulse", 2)]),
    "one-point": (4, 20, _pulse_from(3), lambda f, s: (_apply(f, 3, lambda d: _renamed(d, "elsewhere")), []), 1, None,
                  "elsewhere/dev: one point", [("event-pulse", 2)]),
    "no-commit": (6, 20, _pulse_from(4), lambda f, s: (_each(f, lambda d: _versions(d, "wine-10.0 (Debian)")), []), 1,
                  None, None, [("event-pulse", 3)]),
    "build-comes-back": (6, 20, _pulse_from(4), lambda f, s: (_apply(f, 4, lambda d: _versions(d, series.version(2))),
                                                              []), 2, "no Wine has two points to compare", "comes back",
                         None),
    "nothing-readable": (2, 20, _pulse_from(1), lambda f, s: ([_made_dir(s, "empty"), _garbage_dir(s)], []), 2,
                         "no folder holds a report the history can read", None, None),
    "out-inside": (3, 20, _pulse_from(2), lambda f, s: (f + ["--out", os.path.join(f[0], "history")], []), 2,
                   "is in a folder read", None, None),
}


def _made_dir(scratch, name):
    folder = os.path.join(scratch, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def _garbage_dir(scratch):
    folder = os.path.join(scratch, "garbage")
    shutil.rmtree(folder, ignore_errors=True)
    _garbage(folder)
    return folder


def _apply(folders, i, change):
    change(folders[i])
    return folders


def _each(folders, change):
    for folder in folders:
        change(folder)
    return folders


def bad_input(name, case, opts):
    points, runs, failing, change, status, said, left, want = case
    scratch = os.path.join(opts["scratch"], "bad-" + name)
    shutil.rmtree(scratch, ignore_errors=True)
    folders, extra = change(series.history(os.path.join(scratch, "in"), points, runs, failing=failing), scratch)
    out = os.path.join(scratch, "out")
    args = folders + extra + ([] if "--out" in folders else ["--out", out])
    result = run(args)
    problems = [] if result.status == status else ["exit status %s, not %d: %s" % (result.status, status,
                                                                                  result.stderr)]
    if said is not None:
        lines = result.stderr.splitlines()
        if len(lines) != 1 or said not in lines[0]:
            problems.append("stderr %r: expected one line saying %r" % (result.stderr, said))
        if os.path.exists(out):
            problems.append("it wrote %s" % out)
    if status == 2:
        return problems
    made = read_back(out)
    if left is not None and not any(left in "%s: %s" % (o.what, o.why) for o in made.left_out):
        problems.append("nothing left out says %r: %s" % (left, [(o.what, o.why) for o in made.left_out]))
    if left is not None and "history: left out " not in result.stdout:
        problems.append("the console does not name what was left out: %r" % result.stdout)
    found = [(c.row, c.after) for c in made.changes]
    if want is not None and found != want:
        problems.append("changes %s, not %s" % (found, want))
    if name == "no-commit" and made.changes and "names no commit" not in (made.changes[0].no_bisect or ""):
        problems.append("a build without a commit gave a bisection: %s (%s)" % (made.changes[0].bisect,
                                                                              made.changes[0].no_bisect))
    return problems


CASES = {"history-exact": exact, "history-draws": draws, "history-tarone": tarone,
         "history-null-histories": null_histories, "history-power": power, "history-made-up": made_up,
         "history-unchanged": unchanged, "history-fixed": fixed, "history-given-order": given_order,
         "history-probes-and-builds": probes_and_builds}
CASES.update({"history-bad-" + name: case for name, case in BAD.items()})


def run_case(name, case, opts):
    if name.startswith("history-bad-"):
        return harness.finish(name, bad_input(name[len("history-bad-"):], case, opts))
    return harness.finish(name, case(opts))


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case))
