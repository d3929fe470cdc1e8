"""Made-up histories: the report folders of a series of nightly pipelines,
one a night, built by the kit's builders of reports (hand_made), each run's
result file kept beside its report as the matrix keeps it. A night's Wine
is a developer build whose version names its commit
(wine-10.0-N-gHASH), made a day after the night before.

    python3 -m kit.series OUT [--points N] [--runs N]

writes the stand-in's history to OUT/night-01 ... : a Wine whose
event-pulse never fails up to night CHANGE_AT - 1 and fails in 4 % of its
runs from night CHANGE_AT on (every 25th run), POINTS nights of RUNS runs.
"""

import calendar
import hashlib
import os
import sys
import time

from kit import cli, hand_made
from matrix.records import model

POINTS = 30
RUNS = 300
CHANGE_AT = 18
EVERY = 25  # from CHANGE_AT on, every 25th run fails event-pulse: 4 %
MACHINE = "nightly"
LABEL = "dev"
FIRST_NIGHT = calendar.timegm((2026, 12, 1, 3, 0, 0))


def commit(n):
    """Night n's commit: a made-up hash, the same on every call."""
    return hashlib.sha1(b"night %d" % n).hexdigest()[:12]


def version(n):
    return "wine-10.0-%d-g%s" % (n, commit(n))


def made(n):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(FIRST_NIGHT + (n - 1) * 86400))


def folder_of(out, n):
    return os.path.join(out, "night-%02d" % n)


def stand_in(n, _label, runs):
    """What fails on night n: the stand-in's event-pulse from CHANGE_AT on."""
    return {"event-pulse": list(range(EVERY, runs + 1, EVERY))} if n >= CHANGE_AT else {}


def night(out, n, runs, failing=stand_in, labels=(LABEL,), machine_name=MACHINE, kept=True, build=None):
    """Night n's report folder: each Wine of labels with runs runs, failing(n, label, runs) ->
    {check or probe: the runs that fail it}; build(n, label): the name its run gave the build
    (None: none, the history goes by the version)."""
    folder = folder_of(out, n)
    machine = hand_made.machine(machine_name, runs)
    machine.made = made(n)
    wines = []
    for label in labels:
        entry = hand_made.wine(machine_name, label, runs, failing(n, label, runs), folder=folder if kept else None,
                               version=version(n))
        entry.build = build(n, label) if build else None
        wines.append(entry)
    hand_made.save(folder, hand_made.report([machine], wines), kept=kept)
    return folder


def history(out, points=POINTS, runs=RUNS, **each):
    """The folders of nights 1 to points, in order."""
    return [night(out, n, runs, **each) for n in range(1, points + 1)]


def main(argv):
    parser = cli.parser("series", "python3 -m kit.series OUT [--points N] [--runs N]", __doc__)
    parser.add_argument("out")
    parser.add_argument("--points", type=cli.positive, default=POINTS, help="nights (default %d)" % POINTS)
    parser.add_argument("--runs", type=cli.positive, default=RUNS, help="runs a night (default %d)" % RUNS)
    args = parser.parse_args(argv[1:])
    if args.runs > model.RUNS_A_WINE:
        parser.error("--runs: at most %d" % model.RUNS_A_WINE)
    if os.path.exists(args.out) and os.listdir(args.out):
        parser.error("%s is not empty" % args.out)
    made_folders = history(args.out, args.points, args.runs)
    print("series: %d nights of %d runs in %s (night-01 ... night-%02d)" % (
        len(made_folders), args.runs, args.out, len(made_folders)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
