"""How sure the reports say each figure is, checked against values worked out
here independently of scipy: the exact (Clopper-Pearson) interval by bisection
on the binomial distribution, Fisher's exact test by summing hypergeometric
probabilities, both from math.comb. The sequential methods against seeded
simulation: the confidence sequence holds the true rate at every step in at
least 95 % of long sequences (and the simulation tells a method that does not:
the fixed-n interval recomputed after each run); Wald's test keeps its errors
and takes the runs that an exact computation of its own here says it takes; a
comparison of two Wines of one rate tells them apart in at most 1 % of the
pairs, and of two Wines of rates far apart in nearly all.

    test_stats.py CASE
"""

import functools
import math
import random
import sys

import harness
from matrix.records import view
from matrix.statistics import stats


def binomial_at_most(k, n, p):
    return sum(math.comb(n, i) * p ** i * (1 - p) ** (n - i) for i in range(k + 1))


def solve(f, target):
    """The p in [0, 1] where the falling function f reaches target."""
    low, high = 0.0, 1.0
    for _ in range(100):
        middle = (low + high) / 2
        low, high = (middle, high) if f(middle) > target else (low, middle)
    return (low + high) / 2


def clopper_pearson(k, n):
    """95 %: one-sided at 0 and n failures, else two-sided (2.5 % each side)."""
    if k == 0:
        return 0.0, 1 - 0.05 ** (1 / n)
    if k == n:
        return 0.05 ** (1 / n), 1.0
    low = solve(lambda p: binomial_at_most(k - 1, n, p), 0.975)  # P(X >= k) = 0.025
    high = solve(lambda p: binomial_at_most(k, n, p), 0.025)            # P(X <= k) = 0.025
    return low, high


def fisher_two_sided(k1, n1, k2, n2):
    """The sum of the probabilities of all tables with the margins seen that are no
    more likely than the one seen."""
    failures, total = k1 + k2, n1 + n2

    def probability(a):
        return math.comb(n1, a) * math.comb(n2, failures - a) / math.comb(total, failures)
    seen = probability(k1)
    tables = range(max(0, failures - n2), min(n1, failures) + 1)
    return min(1.0, sum(probability(a) for a in tables if probability(a) <= seen * (1 + 1e-7)))


# The intervals in the words of the reports, long and short, for the counts a reader meets most.
TEXTS = {(0, 10): ("below 26 %", "<26%"), (3, 20): ("3 %–38 %", "3–38%"), (0, 100): ("below 3 %", "<3%"),
         (10, 10): ("above 74 %", ">74%"), (12, 20): ("36 %–81 %", "36–81%"), (0, 1000): ("below 0.3 %", "<0.3%")}
COUNTS = [(0, 10), (1, 10), (3, 20), (12, 20), (0, 100), (1, 100), (10, 10), (19, 20), (5, 7)]
PAIRS = [((12, 20), (0, 20)), ((1, 20), (0, 20)), ((3, 20), (0, 20)), ((5, 10), (1, 10)), ((2, 7), (9, 13)),
         ((0, 30), (0, 10))]


def intervals(_opts):
    problems = []
    for k, n in COUNTS:
        got, want = stats.interval(k, n), clopper_pearson(k, n)
        if any(abs(g - w) > 1e-6 for g, w in zip(got, want)):
            problems.append("%d/%d: %s, worked out here %s" % (k, n, got, want))
    for (k, n), words in TEXTS.items():
        said = (view.bounds_text(stats.interval(k, n)), view.bounds_short(stats.interval(k, n)))
        if said != words:
            problems.append("%d/%d is said %r, not %r" % (k, n, said, words))
    return problems


def fisher(_opts):
    problems = []
    for (k1, n1), (k2, n2) in PAIRS:
        got, want = stats.fisher(k1, n1, k2, n2), fisher_two_sided(k1, n1, k2, n2)
        if abs(got - want) > 1e-9 * max(1.0, want) and abs(got - want) > 1e-12:
            problems.append("%d/%d against %d/%d: p %g, worked out here %g" % (k1, n1, k2, n2, got, want))
    # The reports' threshold: a planted difference differs, a small one does not.
    if not stats.differs(12, 20, 0, 20) or stats.differs(1, 20, 0, 20) or stats.differs(3, 20, 0, 20):
        problems.append("12/20 against 0/20 must differ, 1/20 and 3/20 against 0/20 must not")
    return problems


# ---- the sequential methods, against simulation (seeded: the same draws every time) ----

SEQUENCES, STEPS = 300, 200  # sequences of runs, runs in each


def _runs(rate, seed):
    """Each simulated sequence as its running failure counts, run by run."""
    draw = random.Random(seed)
    for _ in range(SEQUENCES):
        failed, counts = 0, []
        for _n in range(STEPS):
            failed += draw.random() < rate
            counts.append(failed)
        yield counts


def _covered_throughout(rate, bounds, seed):
    """The share of the sequences in which bounds(k, n) held the true rate after every run."""
    covered = 0
    for counts in _runs(rate, seed):
        covered += all(low <= rate <= high for low, high in (bounds(k, n) for n, k in enumerate(counts, 1)))
    return covered / SEQUENCES


@functools.lru_cache(maxsize=None)
def _clopper_pearson(k, n):
    """The fixed-n interval, recomputed after each run: not valid for stopping when it looks decided."""
    from scipy.stats import beta
    return (0.0 if k == 0 else beta.ppf(0.025, k, n - k + 1)), (1.0 if k == n else beta.ppf(0.975, k + 1, n - k))


# A 95 % sequence must hold the rate at every step in at least 95 % of the sequences; the slack is
# what 300 sequences need (three standard errors of a share of 95 %).
SLACK = 3 * math.sqrt(0.05 * 0.95 / SEQUENCES)


def sequence_coverage(_opts):
    problems = []
    for seed, rate in enumerate((0.0, 0.01, 0.1, 0.3)):
        share = _covered_throughout(rate, stats.sequence, seed)
        print("rate %g: the sequence held it throughout in %.1f %% of %d sequences of %d runs" % (
            rate, share * 100, SEQUENCES, STEPS))
        if share < 0.95 - SLACK:
            problems.append("rate %g: held throughout in %.3f of the sequences, below 0.95" % (rate, share))
    # It says something: after 200 runs at 10 %, the band is narrower than 15 points.
    low, high = stats.sequence(20, 200)
    if not low < 0.1 < high or high - low > 0.15:
        problems.append("after 20 failures in 200 runs the sequence is %s" % ((low, high),))
    # And the simulation tells a method that is not valid: the fixed-n interval, recomputed after
    # every run, loses the rate in far more than 5 % of the sequences.
    share = _covered_throughout(0.3, _clopper_pearson, 9)
    print("rate 0.3: the fixed-n interval recomputed held it throughout in %.1f %%" % (share * 100))
    if share > 0.9:
        problems.append("the fixed-n interval, recomputed, held the rate throughout in %.3f of the sequences: "
                        "the simulation cannot tell a method that is not valid" % share)
    return problems


def _decided(rate, seed, target=0.1):
    """(share decided below, share decided above, mean runs) of simulated sequences run until
    sure against the target: the running intersection of stats.decision_bounds after every run,
    stopping at the first decision or at the last step."""
    below = above = runs = 0
    for counts in _runs(rate, seed):
        bounds = (0.0, 1.0)
        for n, k in enumerate(counts, 1):
            bounds = stats.narrowed(bounds, stats.decision_bounds(k, n))
            verdict = stats.decide(*bounds, target)
            if verdict != "undecided":
                break
        below += verdict == "below"
        above += verdict == "above"
        runs += n
    return below / SEQUENCES, above / SEQUENCES, runs / SEQUENCES


def decisions(_opts):
    """Runs until sure decide by one-sided bounds: each bound holds its rate at every step in at
    least 95 % of the sequences; a decision "below" 10 % when the rate is 10 % or more, or "above"
    when it is 10 % or less, comes in at most 5 % of them; a check that never fails is decided
    below after at most 40 runs (33), one that always does above after a few."""
    problems = []
    for seed, rate in enumerate((0.0, 0.01, 0.1, 0.3), start=60):
        for side, held in ((0, lambda low, high: low <= rate), (1, lambda low, high: rate <= high)):
            share = _covered_throughout(rate, lambda k, n: (0.0, 1.0) if n == 0 else
                                        ((stats.decision_bounds(k, n)[0], 1.0) if side == 0 else
                                         (0.0, stats.decision_bounds(k, n)[1])), seed + 10 * side)
            if share < 0.95 - SLACK:
                problems.append("rate %g: the %s bound held throughout in %.3f of the sequences" % (
                    rate, ("lower", "upper")[side], share))
    for seed, rate in enumerate((0.0, 0.01, 0.08, 0.1, 0.12, 0.3), start=80):
        below, above, runs = _decided(rate, seed)
        print("rate %g: below in %.3f, above in %.3f of %d sequences, %.1f runs on average" % (
            rate, below, above, SEQUENCES, runs))
        if rate >= 0.1 and below > 0.05 + SLACK or rate <= 0.1 and above > 0.05 + SLACK:
            problems.append("rate %g: decided below in %.3f and above in %.3f of the sequences" % (rate, below, above))
    never = next(n for n in range(1, 200) if stats.decide(*stats.decision_bounds(0, n), 0.1) == "below")
    always = next(n for n in range(1, 200) if stats.decide(*stats.decision_bounds(n, n), 0.1) == "above")
    print("never failing: below 10 %% after %d runs; always failing: above after %d" % (never, always))
    if never > 40 or always > 5:
        problems.append("never failing: decided below after %d runs; always failing, above after %d" % (never, always))
    return problems


def _sprt(rate, seed, tests=2000):
    """(share called bad, share called good, mean runs) of Wald's test of 1 % against 10 %."""
    draw = random.Random(seed)
    bad = good = runs = 0
    for _ in range(tests):
        test = stats.Sprt(0.01, 0.1, 0.05, 0.05)
        while test.verdict() == "undecided":
            test.add(draw.random() < rate)
        bad += test.verdict() == "bad"
        good += test.verdict() == "good"
        runs += test.runs
    return bad / tests, good / tests, runs / tests


def wald_exact(p0, p1, alpha, beta, rate, most=20000):
    """(P(bad), P(good), E[runs], SD of runs) of Wald's test of p0 against p1 at a true rate,
    worked out exactly here from Wald's definition, not from stats.Sprt: the distribution of the
    failures among the runs of the tests still going, run by run, each test stopping where the
    log-likelihood ratio k log(p1/p0) + (n - k) log((1-p1)/(1-p0)) leaves
    (log(beta/(1-alpha)), log((1-beta)/alpha)); until the mass still going is below 1e-13."""
    upper, lower = math.log((1 - beta) / alpha), math.log(beta / (1 - alpha))
    on_failure, on_pass = math.log(p1 / p0), math.log((1 - p1) / (1 - p0))
    going = {0: 1.0}  # failures so far: the probability of a test still going with them
    bad = good = mean = square = 0.0
    for n in range(1, most + 1):
        step = {}
        for k, mass in going.items():
            for failures, chance in ((k + 1, rate), (k, 1 - rate)):
                if chance > 0:
                    step[failures] = step.get(failures, 0.0) + mass * chance
        going = {}
        for k, mass in step.items():
            llr = k * on_failure + (n - k) * on_pass
            if llr >= upper - 1e-12:
                bad += mass
            elif llr <= lower + 1e-12:
                good += mass
            else:
                going[k] = mass
                continue
            mean += n * mass
            square += n * n * mass
        if sum(going.values()) < 1e-13:
            break
    return bad, good, mean, math.sqrt(max(0.0, square - mean * mean))


RATES = (0.0, 0.01, 0.05, 0.1, 0.3)
TESTS = 2000


def sprt_errors(_opts):
    """stats.Sprt, simulated, against the exact errors and runs of Wald's test worked out here:
    its share of bad and good verdicts and its mean runs within four standard errors of them.
    And Wald's bounds hold: at p0 the test says bad in at most alpha/(1-beta) of the tests, at
    p1 good in at most beta/(1-alpha)."""
    problems = []
    for seed, rate in enumerate(RATES):
        bad, good, runs = _sprt(rate, seed, TESTS)
        want_bad, want_good, want_runs, spread = wald_exact(0.01, 0.1, 0.05, 0.05, rate)
        print("rate %g: bad %.3f (exact %.3f), good %.3f (exact %.3f), %.1f runs on average (exact %.2f)" % (
            rate, bad, want_bad, good, want_good, runs, want_runs))
        for what, got, want in (("bad", bad, want_bad), ("good", good, want_good)):
            if abs(got - want) > 4 * math.sqrt(max(want * (1 - want), 1 / TESTS) / TESTS):
                problems.append("at %g, called %s in %.3f of the tests, exactly %.3f" % (rate, what, got, want))
        if abs(runs - want_runs) > 4 * spread / math.sqrt(TESTS):
            problems.append("at %g, %.1f runs on average, exactly %.2f" % (rate, runs, want_runs))
        if rate == 0.01 and want_bad > 0.05 / 0.95 or rate == 0.1 and want_good > 0.05 / 0.95:
            problems.append("at %g, Wald's bound does not hold: bad %.4f, good %.4f" % (rate, want_bad, want_good))
    # With no failure seen, the runs the test takes are known exactly: log(beta / (1 - alpha))
    # over the step of a pass, log(0.9 / 0.99), rounded up.
    test = stats.Sprt(0.01, 0.1)
    while test.verdict() == "undecided":
        test.add(False)
    if test.runs != math.ceil(math.log(0.05 / 0.95) / math.log(0.9 / 0.99)):
        problems.append("with no failure the test took %d runs" % test.runs)
    return problems


def _told_apart(rate_a, rate_b, seed):
    """The pairs of simulated sequences, of Wines at the two rates, that the comparison said
    differ after some run."""
    told = 0
    for a, b in zip(_runs(rate_a, 20 + seed), _runs(rate_b, 40 + seed)):
        told += any(stats.compare((ka, n), (kb, n), 0.1) == "differs" for n, (ka, kb) in enumerate(zip(a, b), 1))
    return told


def compare_errors(_opts):
    """Two Wines of one rate are never told to differ in more than 1 % of the sequences (the
    union of two 99.5 % sequences), whenever the comparison stops; and Wines whose rates differ
    (5 % against 30 %, 0 against 20 %) are told apart within 200 runs in most pairs."""
    problems = []
    for seed, rate in enumerate((0.05, 0.3)):
        told = _told_apart(rate, rate, seed)
        print("rate %g: told apart in %d of %d pairs" % (rate, told, SEQUENCES))
        if told / SEQUENCES > 0.01 + 3 * math.sqrt(0.01 * 0.99 / SEQUENCES):
            problems.append("two Wines of rate %g were told apart in %d of %d pairs" % (rate, told, SEQUENCES))
    # The shares of the pairs told apart within 200 runs, at least: about 90 % and 100 % here.
    for seed, (rate_a, rate_b, least) in enumerate(((0.05, 0.3, 0.8), (0.0, 0.2, 0.95)), start=2):
        told = _told_apart(rate_a, rate_b, seed)
        print("rates %g and %g: told apart in %d of %d pairs" % (rate_a, rate_b, told, SEQUENCES))
        if told / SEQUENCES < least:
            problems.append("Wines of rates %g and %g were told apart in only %d of %d pairs" % (
                rate_a, rate_b, told, SEQUENCES))
    return problems


CASES = {"stats-intervals": intervals, "stats-fisher": fisher, "stats-sequence-coverage": sequence_coverage,
         "stats-decisions": decisions,
         "stats-sprt-errors": sprt_errors, "stats-compare-errors": compare_errors}

if __name__ == "__main__":
    sys.exit(harness.main_for(CASES))
