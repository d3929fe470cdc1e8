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
    fisher(k1, n1, k2, n2)  Fisher's exact test, two-sided: the p-value that
                            two counts come from one rate; DIFFERS its threshold
    sequence(k, n, confidence)      the anytime-valid confidence sequence of p
                            (the beta-binomial mixture), valid however the
                            number of runs was chosen: also when runs stop
                            as soon as it looks decided
    decision_bounds(k, n)   one-sided anytime-valid bounds of p, each at 95 %: what
                            runs until sure decide by
    narrowed, path_point    the running intersection of bounds, as runs until
                            sure keep it, and a point of its path
    decide(low, high, target)   "below", "above" or "undecided" from the bounds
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


# The weight the upper bound's mixture puts on a rate of 0 (a check that
# never fails), the rest spread evenly below the rate tested: a check that
# never fails is shown below 10 % after 33 runs (29 would be the least any
# method needs, a number fixed in advance), and one that fails now and then,
# at 1 %, after about 50.
NEVER_FAILS_WEIGHT = 0.5


def _log_below(k, n, p):
    """log of the upper bound's martingale against the rate p: the mixture,
    over rates p' below p (NEVER_FAILS_WEIGHT at 0, the rest uniform on
    [0, p)), of the likelihood ratio (p'/p)^k ((1-p')/(1-p))^(n-k)."""
    from scipy.special import betainc, betaln
    terms = []
    if k == 0:
        terms.append(math.log(NEVER_FAILS_WEIGHT) - n * math.log1p(-p))
    spread = betainc(k + 1, n - k + 1, p)
    if spread > 0:
        terms.append(math.log1p(-NEVER_FAILS_WEIGHT) - (k + 1) * math.log(p) - (n - k) * math.log1p(-p) +
                     betaln(k + 1, n - k + 1) + math.log(spread))
    most = max(terms)
    return most + math.log(sum(math.exp(t - most) for t in terms))


def _log_above(k, n, p):
    """log of the lower bound's martingale against the rate p: the mixture,
    over rates p' above p (uniform on (p, 1]), of the same likelihood ratio."""
    from scipy.special import betainc, betaln
    spread = 1.0 - betainc(k + 1, n - k + 1, p)
    if spread <= 0:
        return -math.inf
    return -math.log1p(-p) - k * math.log(p) - (n - k) * math.log1p(-p) + betaln(k + 1, n - k + 1) + \
        math.log(spread)


@functools.lru_cache(maxsize=None)
def decision_bounds(k, n, confidence=CONFIDENCE):
    """(low, high): one-sided anytime-valid bounds of the failure rate after k
    failures in n runs, each holding at every n at once with probability
    confidence: what runs until sure decide by, aimed at the question they
    ask (is the rate below the target, or above it?).

    Ville (1939); one-sided mixture martingales as in Howard, Ramdas,
    McAuliffe and Sekhon (2021), section 3. For a rate p, the mixture over
    rates p' < p of the likelihood ratio of p' to p is a nonnegative
    supermartingale under any true rate of p or more, starting at 1: it
    reaches 1/alpha with probability at most alpha, so the rates where it
    has not are an upper bound that holds, however the runs stop; the same
    over p' > p gives the lower bound. Runs are taken as Bernoulli trials of
    one rate, as everywhere here. A decision "below" is wrong only when the
    rate is at the target or above it, "above" only when it is at it or
    below: each at most 1 - confidence of the time; test_stats.py holds that
    against simulation at rates 0 to 30 %. The upper bound's mixture weighs a
    rate of 0 as NEVER_FAILS_WEIGHT says."""
    if n == 0:
        return 0.0, 1.0
    from scipy.optimize import brentq
    limit = math.log(1 / (1 - confidence))
    tiny = 1e-12
    middle = min(max(k / n, tiny), 1 - tiny)
    if _log_below(k, n, 1 - tiny) < limit:
        high = 1.0
    else:
        start = middle if _log_below(k, n, middle) < limit else tiny
        high = brentq(lambda p: _log_below(k, n, p) - limit, start, 1 - tiny, xtol=1e-12)
    if _log_above(k, n, tiny) < limit:
        low = 0.0
    else:
        end = middle if _log_above(k, n, middle) < limit else 1 - tiny
        low = brentq(lambda p: _log_above(k, n, p) - limit, tiny, end, xtol=1e-12)
    return low, high


def narrowed(bounds, new):
    """The running intersection of a rate's anytime-valid bounds, one more
    look on: bounds (low, high) so far, narrowed by the new ones. The
    intersection is valid too; should it empty (the rate moved under the
    runs), the new bounds stand."""
    if max(new[0], bounds[0]) <= min(new[1], bounds[1]):
        return max(new[0], bounds[0]), min(new[1], bounds[1])
    return new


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


# The errors of decide.sh's test: calling a good commit bad, and a bad one good.
BISECT_ALPHA = BISECT_BETA = 0.05


def bisect_test(good_below, bad_above):
    """decide.sh's test between the two rates, given in percent."""
    return Sprt(good_below / 100, bad_above / 100, BISECT_ALPHA, BISECT_BETA)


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
