"""Where a check's failure rate changed along a series of points (the
reports of past pipelines, each with its runs): the history's statistics.

A point is (failed, runs) of one row under one Wine. Its runs are taken as
Bernoulli trials, independent, with a rate that stays the same from point
to point unless it changes; a change is a point after which the rate is
another.

The statistic. For a series of K points and a split after point t, the
binomial likelihood ratio of "one rate before the split, another after"
against "one rate throughout":

    LR(t) = l(S_t, N_t) + l(X - S_t, N - N_t) - l(X, N),
    l(x, n) = x log x + (n - x) log(n - x) - n log n

(S_t, N_t: the failures and runs up to and with point t; X, N: the
series'). A change to worse is a split whose rate before it lies below the
series' (and so the rate after above); a change to better the other way.
The scan statistic of a direction is T = the largest LR(t) of the splits
that go that way (0 when none does), its split the change's place: the
likelihood-ratio scan for one change in a binomial sequence (Worsley 1983,
"The power of likelihood ratio and cumulative sum tests for a change in a
binomial probability", Biometrika 70:455-464), one-sided.

Its p-value, exact. Given the margins (each point's runs, and X), the
failures' places carry no unknown rate: under "no change" every way of
spreading X failures over the N runs is as likely, and S_1, S_2, ... is a
Markov chain (each step hypergeometric). p = P(T >= T observed | X) is worked
out by a forward pass over the cumulative failures s = 0..X: the mass of
the paths that have not yet reached T and of those that have, each step a
binomial convolution at the rate X/N (any rate gives the same conditional
law; this one keeps the numbers away from underflow), the paths ending at
X kept. The same pass gives each test's least attainable p-value: that of
the most extreme split possible. Where the pass would cost more than
PASS_LARGEST steps, p is estimated from B draws of the failures' places
(numpy's multivariate hypergeometric, a fixed seed) as (1 + #{T_b >= T}) /
(B + 1), which is itself a valid p-value (Davison and Hinkley 1997,
"Bootstrap methods and their application", 4.2.5).

Many changes at once. The series are tested together, every row under
every Wine, each direction a family of its own: the changes to worse (what
a CI job fails on, and what a bisection looks for) hold the false alarms of
a whole history to the level alpha, and so do the changes to better, by
Tarone's modified Bonferroni method for discrete tests (Tarone 1990, "A
modified Bonferroni method for discrete data", Biometrics 46:515-522): with
m(k) the tests whose least attainable p-value is at most alpha/k, k is the
least with m(k) <= k, and those m(k) tests are tested at alpha/k; the
others (a row that never failed, or failed once) cannot reach it and cost
the family nothing. A series in which a change is found is split there and
each side is tested again, for the same direction at its share of alpha/k
(segments()), until no side holds one (binary segmentation: Scott and Knott 1974, "A
cluster analysis method for grouping means in the analysis of variance",
Biometrics 30:507-512; Vostrikova 1981, "Detecting 'disorder' in
multidimensional random processes", Soviet Math. Dokl. 24:55-59). When
nothing changed anywhere, the chance that any change to worse is reported
is at most alpha (a side is tested only after a change of its direction was
found), and likewise to better; a rate that rises and falls back within one
segment of the other direction's splits shows as its mean. bench/history
measures the false alarms, and the power and place of real changes, on
simulated histories.
"""

import dataclasses
import functools
import math

# A forward pass of more steps (cumulative failures times each point's runs, over the series,
# twice) is estimated by draws instead: a pass of this size takes about a second.
PASS_LARGEST = 200 * 1000 * 1000
DRAWS_FEWEST = 1999
DRAWS_MOST = 99999
SEED = 20270104
# Two values of the statistic this close are the same (they are sums of logarithms).
TIE = 1e-9


@dataclasses.dataclass(frozen=True)
class Tested:
    """A series' test: its statistic, the split after which the change lies (an index of the
    series' points), its p-value, and how p was found: "exact" or "draws"."""
    statistic: float
    split: int
    p: float
    method: str


def _log_likelihood(x, n):
    """l(x, n), elementwise: the binomial log-likelihood at its maximum, but for the terms
    that cancel in the ratio."""
    import numpy
    from scipy.special import xlogy
    x, n = numpy.asarray(x, dtype=float), numpy.asarray(n, dtype=float)
    return xlogy(x, x) + xlogy(n - x, n - x) - xlogy(n, n)


WORSE, BETTER = "worse", "better"
DIRECTIONS = (WORSE, BETTER)


def _toward(direction, s, n, x, total):
    """Where a split with s failures in its first n runs (of x in total) goes the direction:
    to worse when the rate before it lies below the series' (and so the rate after above)."""
    import numpy
    if direction == WORSE:
        return numpy.asarray(s) * total < x * numpy.asarray(n)
    return numpy.asarray(s) * total > x * numpy.asarray(n)


def _ratio(s, n, x, total, direction):
    """LR at splits with s failures in the first n runs, 0 where the split goes the other way."""
    import numpy
    with numpy.errstate(invalid="ignore", divide="ignore"):
        lr = _log_likelihood(s, n) + _log_likelihood(x - s, total - n) - _log_likelihood(x, total)
    return numpy.where(_toward(direction, s, n, x, total), numpy.nan_to_num(lr, nan=0.0), 0.0)


def ratios(failed, runs, direction):
    """LR(t) for each split t = 0..K-2 (after point t) of the series that goes the direction,
    0 for each that does not."""
    import numpy
    failed, runs = numpy.asarray(failed, dtype=numpy.int64), numpy.asarray(runs, dtype=numpy.int64)
    s, n = numpy.cumsum(failed)[:-1], numpy.cumsum(runs)[:-1]
    return _ratio(s, n, int(failed.sum()), int(runs.sum()), direction)


def scan(failed, runs, direction):
    """(T, the split where LR is largest: the first of equals) of the direction."""
    import numpy
    lr = ratios(failed, runs, direction)
    split = int(numpy.argmax(lr))
    return float(lr[split]), split


def testable(failed, runs):
    """Whether a series can show a change: two points or more, and failures neither none
    nor all of its runs."""
    return len(runs) >= 2 and 0 < sum(failed) < sum(runs)


def pass_cost(failed, runs):
    """The steps a forward pass takes."""
    x = sum(failed)
    return 2 * sum((x + 1) * (n + 1) for n in runs)


def _reaches(lr, c):
    return lr >= c - TIE * max(1.0, abs(c))


@functools.lru_cache(maxsize=8)
def _x_log_x(total):
    """s log s for s = 0..total: each l(x, n) of a pass is three of these."""
    import numpy
    s = numpy.arange(total + 1, dtype=float)
    return s * numpy.log(numpy.maximum(s, 1.0))


@functools.lru_cache(maxsize=256)
def _kernel(n, rate):
    import numpy
    from scipy.stats import binom
    with numpy.errstate(divide="ignore", under="ignore"):  # a count far from the rate's is 0, as it should be
        return binom.pmf(numpy.arange(n + 1), n, rate)


def tail(runs, x, c, direction):
    """P(T >= c) of the direction, given the points' runs and x failures in all, when nothing
    changed: the forward pass (see above). At each split only the cumulative failures that
    can still end at x and that go the direction are looked at."""
    import numpy
    reach = c - TIE * max(1.0, abs(c))
    if reach <= 0:
        return 1.0  # every spreading reaches a statistic of 0
    runs = [int(n) for n in runs]
    total = sum(runs)
    xlx = _x_log_x(total)
    whole = xlx[x] + xlx[total - x] - xlx[total]
    alive, crossed = numpy.ones(1), numpy.zeros(1)
    before = 0
    for t, n in enumerate(runs):
        kernel = _kernel(n, x / total)
        alive = numpy.convolve(alive, kernel)[:x + 1]
        crossed = numpy.convolve(crossed, kernel)[:x + 1]
        before += n
        if t == len(runs) - 1:
            break
        after = total - before
        low, high = max(0, x - after), min(x, before)
        if direction == WORSE:  # s * total < x * before
            high = min(high, (x * before - 1) // total)
        else:                   # s * total > x * before
            low = max(low, x * before // total + 1)
        if low > high:
            continue
        s = numpy.arange(low, high + 1)
        lr = xlx[s] + xlx[before - s] - xlx[before] + xlx[x - s] + xlx[after - x + s] - xlx[after] - whole
        over = s[lr >= reach]
        crossed[over] += alive[over]
        alive[over] = 0.0
    ending = alive[x] + crossed[x]
    return float(min(1.0, crossed[x] / ending)) if ending > 0 else 0.0


def most_extreme(runs, x, direction):
    """The largest T of the direction that any spreading of x failures over the points' runs
    can reach: at each split, the fewest failures before it (to worse) or the most (to
    better)."""
    import numpy
    runs = numpy.asarray(runs, dtype=numpy.int64)
    total = int(runs.sum())
    n = numpy.cumsum(runs)[:-1]
    s = numpy.maximum(0, x - (total - n)) if direction == WORSE else numpy.minimum(x, n)
    return float(numpy.max(_ratio(s, n, x, total, direction)))


def draws(runs, x, c, direction, count, seed=SEED):
    """(1 + #{T_b >= c}) / (count + 1) over count draws of the failures' places."""
    import numpy
    rng = numpy.random.default_rng(seed)
    runs = numpy.asarray(runs, dtype=numpy.int64)
    total = int(runs.sum())
    n = numpy.cumsum(runs)[:-1]
    found = 0
    for start in range(0, count, 1000):
        drawn = rng.multivariate_hypergeometric(runs, x, size=min(1000, count - start))
        lr = _ratio(numpy.cumsum(drawn, axis=1)[:, :-1], n, x, total, direction)
        found += int(numpy.sum(_reaches(lr.max(axis=1), c)))
    return (1 + found) / (count + 1)


def draws_for(level):
    """How many draws a test at level needs to reach it with room (twenty draws beyond it)."""
    return int(min(DRAWS_MOST, max(DRAWS_FEWEST, math.ceil(20 / level))))


def test(failed, runs, direction, level=0.05):
    """The scan test of a testable series in the direction; level: what its p-value will be
    held to (it sets the draws when they are needed)."""
    statistic, split = scan(failed, runs, direction)
    x = int(sum(failed))
    if pass_cost(failed, runs) > PASS_LARGEST:
        return Tested(statistic=statistic, split=split, p=draws(runs, x, statistic, direction, draws_for(level)),
                      method="draws")
    return Tested(statistic=statistic, split=split, p=tail(runs, x, statistic, direction), method="exact")


def least_p(failed, runs, direction):
    """A series' least attainable p-value in the direction: 1 where it is not testable, 0
    where a pass would cost too much (it counts in the family whatever it is)."""
    if not testable(failed, runs):
        return 1.0
    if pass_cost(failed, runs) > PASS_LARGEST:
        return 0.0
    x = int(sum(failed))
    return tail(runs, x, most_extreme(runs, x, direction), direction)


def least_bound(failed, runs, direction):
    """An upper bound of a testable series' least attainable p-value, without a pass: the most
    extreme statistic is reached only where the cumulative failures at a split are at their
    bound on the direction's side, and the chance of any of those is at most the sum of each
    (hypergeometric) one's."""
    import numpy
    from scipy.stats import hypergeom
    runs = numpy.asarray(runs, dtype=numpy.int64)
    x, total = int(sum(failed)), int(runs.sum())
    n = numpy.cumsum(runs)[:-1]
    s = numpy.maximum(0, x - (total - n)) if direction == WORSE else numpy.minimum(x, n)
    lr = _ratio(s, n, x, total, direction)
    top = lr.max()
    at = _reaches(lr, top)
    return float(min(1.0, hypergeom.pmf(s[at], total, n[at], x).sum()))


def tarone(least, alpha):
    """(k, the level each test is held to, the indexes of the tests that take part) of
    Tarone's method for tests whose least attainable p-values are least."""
    for k in range(1, len(least) + 1):
        taking = [i for i, p in enumerate(least) if p <= alpha / k]
        if len(taking) <= k:
            return k, alpha / k, taking
    return 1, alpha, []


@dataclasses.dataclass(frozen=True)
class Split:
    """A change found: after point `after` (an index of the series), by the test of the
    segment from `first` to `last` (indexes, both in), its p-value and how it was found."""
    after: int
    first: int
    last: int
    p: float
    method: str


def segments(failed, runs, direction, level, first=None):
    """The changes of the direction in a series, each a Split, in the order of their places:
    binary segmentation, the whole series' test (first, where it was made already) held to
    level, each side's to its share of it, in proportion to the splits it holds (a side of L
    points of a series of K: level * (L - 1) / (K - 1)): the sides that hold no change do not
    overlap, and their tests together spend no more than the whole series' level."""
    found = []
    pending = [(0, len(runs) - 1, first)]
    while pending:
        start, last, made = pending.pop()
        x, n = failed[start:last + 1], runs[start:last + 1]
        if not testable(x, n):
            continue
        share = level * (last - start) / (len(runs) - 1)
        made = made or test(x, n, direction, share)
        if made.p > share:
            continue
        after = start + made.split
        found.append(Split(after=after, first=start, last=last, p=made.p, method=made.method))
        pending += [(start, after, None), (after + 1, last, None)]
    return sorted(found, key=lambda s: s.after)
