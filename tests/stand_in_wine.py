"""A stand-in Wine for the matrix's tests: given with --wine (through the
launcher that stand_in() writes), it answers every start of the checker, and
of the probes' program, by writing a result file in its format, each check
or probe failing with the rate the test chose, and exiting with the number
of failures; everything else (--version, the prefix's preparation, the
server) goes to the real Wine.

    stand_in_wine.py CONFIG [WINE ARGUMENTS...]

CONFIG is a JSON file: {"rates": {check or probe: rate}, "unproved": {check or probe: rate},
"seed": N, "wine": the real launcher, "name": what it says it is,
"hang_after": N or null, "meet": N or null, "cannot_start": true or false}:
unproved gives the rate at which a check's tries prove nothing (its FAIL
line and the unproved line after it), drawn after the failures; with hang_after, every run numbered
above N never ends (until it is ended); with meet, runs 1 to N each wait, up
to MEET_WAIT seconds, until all of them have started, and a run that waits
in vain writes no result file and exits 99: they pass only when they run at
once; with cannot_start, no run starts the checker (status 53, no file), as
a Wine that answers --version but runs no program; with cannot_prepare,
nothing but --version runs at all (status 54), so that its prefix cannot be
prepared. A run's outcomes are drawn from a
generator seeded with the seed and the run's number (the name of the folder
it runs in), so that a run draws the same whatever the order of the runs
beside it. Asked its --version, it says its own name: each stand-in keeps a
prefix of its own in the user's cache, apart from the real Wine's.
"""

import json
import os
import random
import sys
import time

from kit import results


MEET_WAIT = 120  # seconds: longer than the start of the other runs on any machine that still works


def stand_in(folder, rates, seed=1, wine="/usr/bin/wine", name="stand-in", hang_after=None, meet=None,
             cannot_start=False, cannot_prepare=False, unproved=None):
    """Writes the stand-in's launcher (folder/wine), with a wineserver beside it
    (kit/wine.sh uses that one); returns the launcher's path."""
    os.makedirs(folder, exist_ok=True)
    config = os.path.join(folder, "config.json")
    with open(config, "w") as f:
        json.dump({"rates": rates, "seed": seed, "wine": wine, "name": name, "hang_after": hang_after,
                   "meet": meet, "cannot_start": cannot_start, "cannot_prepare": cannot_prepare,
                   "unproved": unproved or {}}, f)
    launcher = os.path.join(folder, "wine")
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(launcher, "w") as f:
        f.write('#!/bin/sh\nPYTHONPATH=%s exec /usr/bin/python3 %s %s "$@"\n' % (top, os.path.abspath(__file__),
                                                                              config))
    os.chmod(launcher, 0o755)
    os.symlink(os.path.join(os.path.dirname(os.path.realpath(wine)), "wineserver"), os.path.join(folder, "wineserver"))
    return launcher


def configure(launcher, **changes):
    """The stand-in of launcher (stand_in()'s) told otherwise from now on: its config's keys
    changed, the launcher itself as it was (a Wine whose runs are taken up again must be the
    same launcher file)."""
    config = os.path.join(os.path.dirname(launcher), "config.json")
    with open(config) as f:
        data = json.load(f)
    data.update(changes)
    with open(config, "w") as f:
        json.dump(data, f)


def _met(run, count):
    """Says that this run has started, beside the other runs' folders, and waits until runs 1 to
    count all have."""
    open(os.path.join("..", "started-%s" % run), "w").close()
    until = time.monotonic() + MEET_WAIT
    while not all(os.path.exists(os.path.join("..", "started-%d" % n)) for n in range(1, count + 1)):
        if time.monotonic() > until:
            return False
        time.sleep(0.05)
    return True


def main(argv):
    with open(argv[1]) as f:
        config = json.load(f)
    args = argv[2:]
    if args == ["--version"]:
        print("wine-stand-in (%s)" % config["name"])
        return 0
    if config.get("cannot_prepare"):
        return 54
    program = {"dravlet.exe": results.CHECKER, results.PROBES_PROGRAM + ".exe": results.PROBER}.get(
        args[0].replace("\\", "/").rsplit("/", 1)[-1] if args else None)
    if program is None or args[-1] == "--child":
        os.execv(config["wine"], [config["wine"]] + args)
    run = os.path.basename(os.getcwd())
    if config.get("cannot_start"):
        return 53
    if config.get("hang_after") is not None and run.isdigit() and int(run) > config["hang_after"]:
        while True:
            time.sleep(3600)
    if config.get("meet") and run.isdigit() and int(run) <= config["meet"] and not _met(run, config["meet"]):
        return 99
    # The probes draw apart from the checker, so that the checker's draws are as they always were.
    draw = random.Random("%s/%s" % (config["seed"], run) + ("" if program is results.CHECKER else "/probes"))
    failing = {name for name in program.names if draw.random() < config["rates"].get(name, 0.0)}
    unproved = {name for name in program.names if name not in failing and
                draw.random() < config.get("unproved", {}).get(name, 0.0)}
    figures = {"timeout_10x5ms_ms": 51, "pingpong_roundtrips_per_s": 11000, "sem_pairs_per_s": 15000}
    with open(program.file, "w") as f:
        f.write(results.text(failing, figures, unproved=unproved, program=program))
    return len(failing) + len(unproved)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
