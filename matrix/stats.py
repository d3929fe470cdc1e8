"""How sure a count of failures is, whether two counts differ, and when to stop
running: the statistics of the reports (report_html, report_md) and of the
runs that go on until sure (until_sure, decide). scipy's functions where it
has them; each result worked out once per distinct count.

Every method takes a check's runs as Bernoulli trials: each run fails the
check or not, independently, with one failure rate p that does not change
from run to run. Runs side by side or on a machine whose load changes bend
that; the reports say how the runs went.

    interval(k, n)          the 95 % exact (Clopper-Pearson) interval of p after
                            k failures in n runs fixed in advance
    interval_text, interval_short   the same in the reports' words
    fisher(k1, n1, k2, n2)  Fisher's exact test, two-sided: the p-value that
                            two counts come from one rate; DIFFERS its threshold
    sequence(k, n, confidence)      the anytime-valid confidence sequence of p
                            (the beta-binomial mixture), valid however the
                            number of runs was chosen: also when runs stop
                            as soon as it looks decided
    narrowed, path_point    the running intersection of sequences, as runs until
                            sure keep it, and a point of its path
    decide(k, n, target)    "below", "above" or "undecided" from the sequence
    compare(a, b, margin)   "differs", "same" or "undecided" for two counts,
                            from two sequences at 99.5 %
    Sprt                    Wald's sequential probability ratio test between
                            two rates, for decide.sh
"""

import functools
import math

CONFIDENCE = 0.95
DIFFERS = 0.01
# The prior of the mixture: Jeffreys' Beta(1/2, 1/2), the same weight near a
# rate of 0 as near 1, where a check's rate mostly lies.
PRIOR = (0.5, 0.5)
# Two sequences at this level both cover their rates with probability at
# least 99 % (the union bound): an anytime-valid comparison at 1 %.
COMPARE_CONFIDENCE = 0.995


# ---- fixed numbers of runs ----

@functools.lru_cache(maxsize=None)
def interval(k, n):
    """(low, high) of the failure rate, or None when there were no runs.

    Clopper and Pearson (1934), "The use of confidence or fiducial limits
    illustrated in the case of the binomial", Biometrika 26: exact, from the
    binomial distribution; one-sided when k is 0 (an upper bound) or n (a
    lower bound), else two-sided. Valid for n fixed in advance: not for
    deciding when to stop (sequence() is)."""
    if n == 0:
        return None
    from scipy.stats import binomtest  # scipy.stats takes half a second to load: only when a report is written
    alternative = "less" if k == 0 else "greater" if k == n else "two-sided"
    found = binomtest(k, n, alternative=alternative).proportion_ci(CONFIDENCE, method="exact")
    return float(found.low), float(found.high)


def percent(rate):
    """A rate as a whole percentage, or to one place under 1 %."""
    value = rate * 100
    return "%.1f" % value if 0 < value < 1 else "%.0f" % value


def _percents(k, n):
    """The interval's ends as the reports write them, or None when there were no runs."""
    found = interval(k, n)
    return None if found is None else tuple(percent(v) for v in found)


@functools.lru_cache(maxsize=None)
def interval_text(k, n):
    """"0/10: below 26 %", "3/20: 3 %–38 %", "10/10: above 74 %"."""
    ends = _percents(k, n)
    if ends is None:
        return "no runs"
    if k == 0:
        return "%d/%d: below %s %%" % (k, n, ends[1])
    if k == n:
        return "%d/%d: above %s %%" % (k, n, ends[0])
    return "%d/%d: %s %%–%s %%" % (k, n, ends[0], ends[1])


@functools.lru_cache(maxsize=None)
def interval_short(k, n):
    """The same, short, for a table cell: "<26%", "3–38%", ">74%"."""
    ends = _percents(k, n)
    if ends is None:
        return "no runs"
    return "<%s%%" % ends[1] if k == 0 else ">%s%%" % ends[0] if k == n else "%s–%s%%" % ends


def _pair_key(a, b):
    return (a, b) if a <= b else (b, a)


@functools.lru_cache(maxsize=None)
def _fisher(a, b):
    from scipy.stats import fisher_exact
    return float(fisher_exact([[a[0], a[1] - a[0]], [b[0], b[1] - b[0]]]).pvalue)


def fisher(k1, n1, k2, n2):
    """The two-sided p-value of Fisher's exact test (Fisher 1922; the
    hypergeometric distribution of the first count given both margins) that
    k1 failures in n1 runs and k2 in n2 come from one rate. 1 when either
    has no runs."""
    if n1 == 0 or n2 == 0:
        return 1.0
    return _fisher(*_pair_key((k1, n1), (k2, n2)))


def differs(k1, n1, k2, n2):
    return fisher(k1, n1, k2, n2) < DIFFERS


# ---- as many runs as it takes ----

def _log_mixture(k, n, p, prior):
    """log M_n(p): the beta-binomial mixture's likelihood ratio of k failures
    in n runs against the rate p."""
    from scipy.special import betaln
    a, b = prior
    value = betaln(a + k, b + n - k) - betaln(a, b)
    if k:
        value -= k * math.log(p) if p > 0 else -math.inf
    if n - k:
        value -= (n - k) * math.log1p(-p) if p < 1 else -math.inf
    return value


@functools.lru_cache(maxsize=None)
def sequence(k, n, confidence=CONFIDENCE, prior=PRIOR):
    """(low, high): the failure rate's confidence sequence after k failures in
    n runs, at the given confidence.

    Robbins (1970), "Statistical methods related to the law of the iterated
    logarithm", Ann. Math. Statist. 41; in the form of Howard, Ramdas,
    McAuliffe and Sekhon (2021), "Time-uniform, nonparametric, nonasymptotic
    confidence sequences", Ann. Statist. 49, section 3: for each rate p, the
    mixture over p' ~ Beta(prior) of the likelihood ratio of p' to p,
    M_n(p) = B(a + k, b + n - k) / B(a, b) / (p^k (1 - p)^(n - k)), is a
    nonnegative martingale with M_0 = 1 when p is the true rate. By Ville's
    inequality (1939) the probability that it ever reaches 1/alpha is at most
    alpha, so {p : M_n(p) < 1/alpha} covers the true rate at every n at once
    with probability 1 - alpha, however the runs are stopped. The set is an
    interval (log M_n is convex in p) holding k/n; its ends are found with
    scipy's brentq."""
    if n == 0:
        return 0.0, 1.0
    from scipy.optimize import brentq
    limit = math.log(1 / (1 - confidence))

    def over(p):
        return _log_mixture(k, n, p, prior) - limit
    middle = k / n
    low = 0.0 if k == 0 else brentq(over, 0.0, middle, xtol=1e-12)
    high = 1.0 if k == n else brentq(over, middle, 1.0, xtol=1e-12)
    return low, high


def narrowed(bounds, failed, runs, confidence=CONFIDENCE):
    """The running intersection of a rate's confidence sequences, one more
    look on: bounds (low, high) so far, narrowed by the sequence after failed
    in runs. The intersection of anytime-valid sequences is one too; should it
    empty (the rate moved under the runs), the latest sequence stands."""
    low, high = sequence(failed, runs, confidence)
    if max(low, bounds[0]) <= min(high, bounds[1]):
        return max(low, bounds[0]), min(high, bounds[1])
    return low, high


def path_point(runs, bounds):
    """A point of a decision's path, as reports keep it: [runs, low, high], rounded to 6 places."""
    return [runs, round(bounds[0], 6), round(bounds[1], 6)]


def decide(low, high, target):
    """Where a sequence (low, high) lies against the target rate."""
    if high < target:
        return "below"
    if low > target:
        return "above"
    return "undecided"


def compare(a, b, margin):
    """Two counts (failed, runs) from sequences at COMPARE_CONFIDENCE each: the
    rates differ when the sequences no longer meet, and are the same within
    margin when every pair of rates in them is within margin of each other;
    else undecided. Both hold with probability at least 99 % at every n at
    once. With a and b the running intersections of the sequences, pass
    (low, high) pairs through compare_bounds instead."""
    return compare_bounds(sequence(*a, COMPARE_CONFIDENCE), sequence(*b, COMPARE_CONFIDENCE), margin)


def compare_bounds(a, b, margin):
    if a[1] < b[0] or b[1] < a[0]:
        return "differs"
    if max(a[1] - b[0], b[1] - a[0]) <= margin:
        return "same"
    return "undecided"


class Sprt:
    """Wald's sequential probability ratio test of a failure rate: good, at
    most p0, against bad, at least p1 (p0 < p1), with the errors alpha
    (calling a good rate bad) and beta (calling a bad rate good).

    Wald (1945), "Sequential tests of statistical hypotheses", Ann. Math.
    Statist. 16: after each run the log-likelihood ratio of p1 to p0 grows by
    log(p1/p0) for a failure and by log((1-p1)/(1-p0)) for a pass; the test
    says bad when it reaches log((1-beta)/alpha), good when it falls to
    log(beta/(1-alpha)). Wald's bounds hold the errors at a rate of exactly p0
    and p1 to at most alpha/(1-beta) and beta/(1-alpha), and close to alpha and
    beta; at rates beyond p0 and p1 they are smaller still. Between p0 and p1
    either answer is right. The test ends with probability 1, after a number
    of runs that is largest near the rate where the steps balance."""

    def __init__(self, p0, p1, alpha=0.05, beta=0.05):
        if not 0 <= p0 < p1 <= 1:
            raise ValueError("the rates must be 0 <= p0 < p1 <= 1")
        self.p0, self.p1, self.alpha, self.beta = p0, p1, alpha, beta
        self.upper = math.log((1 - beta) / alpha)
        self.lower = math.log(beta / (1 - alpha))
        self.on_failure = math.log(p1 / p0) if p0 > 0 else math.inf
        self.on_pass = math.log((1 - p1) / (1 - p0)) if p1 < 1 else -math.inf
        self.llr, self.runs, self.failed = 0.0, 0, 0

    def fewest_runs(self):
        """(the fewest runs that can call a rate good: all passed, the fewest
        that can call it bad: all failed). A budget of runs below either can
        never give that verdict."""
        good = 1 if self.on_pass == -math.inf else math.ceil(self.lower / self.on_pass - 1e-9)
        bad = 1 if self.on_failure == math.inf else math.ceil(self.upper / self.on_failure - 1e-9)
        return max(1, good), max(1, bad)

    def add(self, failed):
        """One run's outcome; returns the verdict so far."""
        self.runs += 1
        self.failed += bool(failed)
        self.llr += self.on_failure if failed else self.on_pass
        return self.verdict()

    def verdict(self):
        """"bad", "good" or "undecided"."""
        if self.llr >= self.upper:
            return "bad"
        if self.llr <= self.lower:
            return "good"
        return "undecided"
