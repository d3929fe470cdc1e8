"""What a result file of the checker says, and whether it is well formed.

    python3 -m kit.results FILE [--status N]    exit status 0 when FILE is a
                                                whole record of a run (that
                                                exited with N), else 1
"""

import re
import sys

from kit import cli

CATALOGUE = [
    ("sem-starts-empty", 106), ("sem-release-2", 107), ("sem-count-consumed", 110),
    ("sem-max-enforced", 111), ("mutex-recursive", 117), ("mutex-release-x3", 118),
    ("mutex-over-release-fails", 119), ("mutex-abandoned", 127),
    ("event-auto-single-wake", 139), ("event-auto-second-wake", 142),
    ("event-manual-broadcast", 153), ("event-manual-stays-signaled", 154),
    ("event-reset", 156), ("event-pulse", 165),
    ("wfmo-any-hits-signaled", 171), ("wfmo-any-lowest-index", 173),
    ("wfmo-all-incomplete-times-out", 175), ("wfmo-all-no-partial-consume", 177),
    ("wfmo-all-succeeds", 180), ("wfmo-all-consumes-atomically", 183),
    ("apc-interrupts-alertable-wait", 193),
    ("xproc-child-opened-objects", 209), ("xproc-sem-signaled-by-child", 212),
    ("xproc-child-mutex-handoff", 215),
    ("timeout-5ms-sane", 227), ("pingpong-completed", 243), ("sem-churn-completed", 257),
]
XPROC = {"xproc-child-opened-objects", "xproc-sem-signaled-by-child", "xproc-child-mutex-handoff"}
INFO_AFTER = {
    "timeout-5ms-sane": "timeout_10x5ms_ms",
    "pingpong-completed": "pingpong_roundtrips_per_s",
    "sem-churn-completed": "sem_pairs_per_s",
}
SPAWN_FAILURE = re.compile(r"FAIL xproc-spawn \(lasterr (\d+)\)")
# The exit status of a run whose result file could not be created or lost a line.
NOT_RECORDED = 100


def expected_shape(outcomes, spawned=True):
    """The line patterns of a whole run, given each check's expected outcome.

    outcomes maps a check name to "ok" or "FAIL" (default "ok"); a FAIL line's
    lasterr is matched as any number. Returns a list of compiled patterns."""
    patterns = []
    for name, line in CATALOGUE:
        if name in XPROC and not spawned:
            if name == "xproc-child-opened-objects":
                patterns.append(SPAWN_FAILURE)
            continue
        if outcomes.get(name, "ok") == "ok":
            patterns.append(re.compile(re.escape("ok " + name)))
        else:
            patterns.append(re.compile(re.escape("FAIL %s (line %d, lasterr " % (name, line)) + r"\d+\)"))
        if name in INFO_AFTER:
            patterns.append(re.compile(r"info %s=\d+" % INFO_AFTER[name]))
    patterns.append(re.compile(r"SUMMARY pass=(\d+) fail=(\d+)"))
    return patterns


def check_file(data, outcomes=None, spawned=True, status=None):
    """Checks a result file's bytes; returns a list of problems."""
    problems = []
    outcomes = outcomes or {}
    if status == NOT_RECORDED:
        problems.append("exit status %d: the run could not record its results in full" % status)
    if not data.endswith(b"\n"):
        problems.append("file does not end in a line feed")
    if b"\r" in data:
        problems.append("file holds a carriage return")
    lines = data.decode("ascii", "replace").split("\n")[:-1] if data else []
    for line in lines:
        if len(line) + 1 > 66:
            problems.append("line longer than 66 characters: %r" % line)
    patterns = expected_shape(outcomes, spawned)
    if len(lines) != len(patterns):
        problems.append("%d lines, expected %d:\n%s" % (len(lines), len(patterns), "\n".join(lines)))
        return problems
    for got, want in zip(lines, patterns):
        if want.fullmatch(got) is None:
            problems.append("line %r does not match %r" % (got, want.pattern))
    summary = patterns[-1].fullmatch(lines[-1])
    if summary:
        passed, failed = int(summary.group(1)), int(summary.group(2))
        fail_lines = sum(1 for line in lines if line.startswith("FAIL "))
        ok_lines = sum(1 for line in lines if line.startswith("ok "))
        if (passed, failed) != (ok_lines, fail_lines):
            problems.append("summary %d/%d but %d ok and %d FAIL lines" % (passed, failed, ok_lines, fail_lines))
        if status is not None and status != failed % 256:
            problems.append("exit status %d, summary fail=%d" % (status, failed))
    return problems


def read_run(data, status=None):
    """Reads a result file whose outcomes are not known in advance.

    Returns (outcomes, figures, problems): outcomes maps each check that has a
    line to "ok" or "FAIL", figures each info key to its value, problems what
    check_file finds wrong with the file's shape given those outcomes."""
    if data is None:
        return {}, {}, ["no result file"]
    text = data.decode("ascii", "replace")
    names = {name for name, _ in CATALOGUE}
    outcomes = {}
    for verdict, name in re.findall(r"^(ok|FAIL) (\S+)", text, re.M):
        if name in names:
            outcomes[name] = verdict
    spawned = SPAWN_FAILURE.search(text) is None
    figures = {key: int(value) for key, value in re.findall(r"^info (\w+)=(\d+)$", text, re.M)}
    return outcomes, figures, check_file(data, outcomes, spawned, status)


def failure_lines(data):
    """Each failed check's line in a result file: {check: "FAIL ..."}. After a
    failed spawn the three cross-process checks carry the spawn failure's line."""
    text = (data or b"").decode("ascii", "replace")
    lines = {}
    for line in text.splitlines():
        word = line.split(" ", 2)
        if word[0] == "FAIL" and len(word) > 1 and word[1] in dict(CATALOGUE):
            lines[word[1]] = line
        elif SPAWN_FAILURE.fullmatch(line):
            lines.update({name: line for name in XPROC})
    return lines


def main(argv):
    parser = cli.parser("results", "python3 -m kit.results FILE [--status N]", __doc__)
    parser.add_argument("file")
    parser.add_argument("--status", type=int, help="the run's exit status, to be checked against the summary")
    args = parser.parse_args(argv[1:])
    try:
        with open(args.file, "rb") as f:
            data = f.read()
    except OSError:
        data = None
    problems = read_run(data, args.status)[2]
    for problem in problems:
        print("%s: %s" % (args.file, problem.replace("\n", " ")))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
