"""How sure the reports say each figure is, checked against values worked out
here independently of scipy: the exact (Clopper-Pearson) interval by bisection
on the binomial distribution, Fisher's exact test by summing hypergeometric
probabilities, both from math.comb.

    test_stats.py CASE
"""

import math
import sys

import harness
from matrix import stats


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


# The intervals in the words of the reports, for the counts a reader meets most.
TEXTS = {(0, 10): "0/10: below 26 %", (3, 20): "3 %–38 %", (0, 100): "0/100: below 3 %", (10, 10): "above 74 %",
         (12, 20): "36 %–81 %"}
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
        if words not in stats.interval_text(k, n):
            problems.append("%d/%d is said %r, not %r" % (k, n, stats.interval_text(k, n), words))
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


CASES = {"stats-intervals": intervals, "stats-fisher": fisher}

if __name__ == "__main__":
    sys.exit(harness.main_for(CASES))
