"""What runs until sure keep between one try and the next, so that a deadline,
Ctrl-C or a CI job's limit loses no run that ended: after every wave, the
state of each Wine's runs goes to logs/until-sure.json in the report folder
(its records and where each wave ended); the next --until-sure with the same
--out takes them up again, when it runs on the same machine with the same
checker, target, margin and comparison, and each Wine is the same one (its
launcher, what it says it is, and the launcher file's size and time).
Anything else starts over, saying why; --fresh starts over regardless.

The state file is the matrix's own, in a folder of the user's: read as
untrusted all the same (model.RunRecord.from_json checks every record), and
a state that cannot be read is a reason to start over, never an error.
"""

import json
import os

from kit import folders

from ..records import model

FILE = os.path.join("logs", "until-sure.json")
KIND = "dravlet-tessolin until-sure runs"
LARGEST = 64 * 1024 * 1024


def launcher_identity(launcher):
    """A Wine launcher as the state names it: its path, and its file's size and
    time, so that a Wine rebuilt in place is another Wine."""
    try:
        info = os.stat(launcher)
        return [launcher, info.st_size, int(info.st_mtime)]
    except OSError:
        return [launcher, None, None]


def identity(machine, settings):
    """What must be the same for runs to be taken up again, beside each Wine's own."""
    return {"machine": machine.name, "dravlet_sha256": machine.dravlet_sha256, "target": settings.target,
            "margin": settings.margin, "compare": settings.compare}


class Prior:
    """The runs a Wine made before, and the run counts at the end of each wave."""

    def __init__(self, records, waves):
        self.records, self.waves = records, waves


def load(out, machine, settings):
    """{label: (Wine's identity, Prior)} of the runs kept in out, and why
    none were taken (None when they were)."""
    path = os.path.join(out, FILE)
    if not os.path.exists(path):
        return {}, None
    try:
        if os.path.getsize(path) > LARGEST:
            raise ValueError("too large")
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        if data.get("kind") != KIND:
            raise ValueError("not the state of runs until sure")
        if data.get("identity") != identity(machine, settings):
            changed = [key for key, value in identity(machine, settings).items()
                       if data.get("identity", {}).get(key) != value]
            return {}, "the %s changed" % " and ".join(changed)
        kept = {}
        for label, w in data["wines"].items():
            records = [model.RunRecord.from_json(r, "%s run" % label) for r in w["records"]]
            records = [r for r in records if not r.cut]  # what a deadline cut short counts for nothing
            if [r.run for r in records] != list(range(1, len(records) + 1)):
                raise ValueError("the runs of %s are not 1 to %d" % (label, len(records)))
            waves = [min(n, len(records)) for n in w["waves"] if isinstance(n, int) and n > 0]
            if records and (not waves or waves[-1] != len(records)):
                waves.append(len(records))
            kept[label] = (w["wine"], Prior(records, sorted(set(waves))))
        return kept, None
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        return {}, "the state of the runs kept could not be read (%s)" % e


def save(out, machine, settings, tracks):
    """The state of every Wine's runs so far (tracks: {label: (Wine's
    identity, records, wave ends)}), written whole."""
    data = {"kind": KIND, "identity": identity(machine, settings),
            "wines": {label: {"wine": wine, "records": [r.to_json() for r in records], "waves": waves}
                      for label, (wine, records, waves) in tracks.items()}}
    os.makedirs(os.path.join(out, "logs"), exist_ok=True)
    folders.write_whole(os.path.join(out, FILE), json.dumps(data))


def forget(out):
    """No runs to take up: the state goes."""
    try:
        os.unlink(os.path.join(out, FILE))
    except FileNotFoundError:
        pass
