"""How sure a count of failures is, and whether two counts differ beyond
chance, for the report's readers (page.py, markdown.py). scipy's tests.

    interval(k, n)      the 95 % exact (Clopper-Pearson) interval of a failure
                        rate seen as k failures in n runs: one-sided when k is
                        0 (an upper bound) or n (a lower bound), else two-sided
    interval_text(k, n) "0/10: below 26 %", "3/20: 3 %–38 %", "10/10: above 74 %"
    interval_short(k, n) the same for a table cell: "<26%", "3–38%", ">74%"
    fisher(k1, n1, k2, n2)  the two-sided p-value of Fisher's exact test that
                        two columns fail a check at the same rate
    DIFFERS             the threshold below which the reports call two rates
                        different
"""

CONFIDENCE = 0.95
DIFFERS = 0.01


def interval(k, n):
    """(low, high) of the failure rate, or None when there were no runs."""
    if n == 0:
        return None
    from scipy.stats import binomtest  # scipy.stats takes half a second to load: only when a report is written
    alternative = "less" if k == 0 else "greater" if k == n else "two-sided"
    found = binomtest(k, n, alternative=alternative).proportion_ci(CONFIDENCE, method="exact")
    return found.low, found.high


def _percent(rate):
    """A rate as a whole percentage, or to one place under 1 %."""
    value = rate * 100
    return "%.1f" % value if 0 < value < 1 else "%.0f" % value


def interval_text(k, n):
    found = interval(k, n)
    if found is None:
        return "no runs"
    low, high = (_percent(v) for v in found)
    if k == 0:
        return "%d/%d: below %s %%" % (k, n, high)
    if k == n:
        return "%d/%d: above %s %%" % (k, n, low)
    return "%d/%d: %s %%–%s %%" % (k, n, low, high)


def interval_short(k, n):
    """The same, short, for a table cell: "<26%", "3–38%", ">74%"."""
    found = interval(k, n)
    if found is None:
        return "no runs"
    low, high = (_percent(v) for v in found)
    return "<%s%%" % high if k == 0 else ">%s%%" % low if k == n else "%s–%s%%" % (low, high)


def fisher(k1, n1, k2, n2):
    """The p-value that k1 failures in n1 runs and k2 in n2 come from one rate."""
    if n1 == 0 or n2 == 0:
        return 1.0
    from scipy.stats import fisher_exact
    return float(fisher_exact([[k1, n1 - k1], [k2, n2 - k2]]).pvalue)


def differs(k1, n1, k2, n2):
    return fisher(k1, n1, k2, n2) < DIFFERS
