"""What runs until sure keep between one try and the next, so that a deadline,
Ctrl-C or a CI job's limit loses no run that ended: after every wave, the
state of each Wine's runs goes to logs/until-sure.json in the report folder
(its records and where each wave ended); the next --until-sure with the same
--out takes them up again, when it runs on the same machine with the same
checker, target, margin and comparison, and each Wine is the same one (its
launcher, what it says it is, and the launcher file's size and time).
Anything else starts over, saying why; --fresh starts over regardless.

The state file is the matrix's own, in a folder of the user's: read as
untrusted all the same (records/state.py; model.RunRecord.from_json checks
every record, and each is held to what its kept result file says, as the
merge holds it), and a state that cannot be taken up is a reason to start
over, never an error.
"""

import os

from kit import results

from ..records import manifest, model, state, untrusted

FILE = os.path.join(results.LOGS_FOLDER, "until-sure.json")
KIND = "dravlet-tessolin until-sure runs"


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
    return {"machine": machine.name, "dravlet_sha256": machine.dravlet_sha256,
            "probes_sha256": machine.probes_sha256, "target": settings.target, "margin": settings.margin,
            "compare": settings.compare}


class Prior:
    """The runs a Wine made before, and the run counts at the end of each wave."""

    def __init__(self, records, waves):
        self.records, self.waves = records, waves


def kept_records(out, label, records):
    """A Wine's runs as a state keeps them (their JSON), each record checked
    and held to its kept result file; those a deadline cut short, which count
    for nothing, left out. state.Unreadable when any is not as it must be."""
    records = [model.RunRecord.from_json(r, "%s run" % label) for r in records]
    records = [r for r in records if not r.cut]
    if [r.run for r in records] != list(range(1, len(records) + 1)):
        raise state.Unreadable("the runs of %s are not 1 to %d" % (label, len(records)))
    for r in records:
        for kept in (r.file, r.probes.file if r.probes else None):
            if kept is not None and not kept.startswith(manifest.run_folder(label, r.run) + "/"):
                raise state.Unreadable("run %d of %s keeps its file elsewhere (%s)" % (r.run, label, kept))
        try:
            untrusted.kept_file(out, r)
            untrusted.kept_probes_file(out, r)
        except untrusted.Refused as e:
            raise state.Unreadable("%s: %s" % (label, e))
    return records


def _wines(data, out):
    """{label: (Wine's identity, Prior)} of the state's Wines."""
    kept = {}
    for label, w in data["wines"].items():
        records = kept_records(out, label, w["records"])
        waves = [min(n, len(records)) for n in w["waves"] if isinstance(n, int) and n > 0]
        if records and (not waves or waves[-1] != len(records)):
            waves.append(len(records))
        kept[label] = (w["wine"], Prior(records, sorted(set(waves))))
    return kept


def load(out, machine, settings):
    """{label: (Wine's identity, Prior)} of the runs kept in out, and why
    none were taken (None when they were)."""
    try:
        data = state.load(os.path.join(out, FILE), KIND)
        if data is None:
            return {}, None
        if data.get("identity") != identity(machine, settings):
            found = data.get("identity") if isinstance(data.get("identity"), dict) else {}
            changed = [key for key, value in identity(machine, settings).items() if found.get(key) != value]
            return {}, "the %s changed" % " and ".join(changed)
        return state.taken(lambda d: _wines(d, out), data), None
    except state.Unreadable as e:
        return {}, "the state of the runs kept could not be taken up: %s" % e


def save(out, machine, settings, tracks):
    """The state of every Wine's runs so far (tracks: {label: (Wine's
    identity, records, wave ends)}), written whole."""
    state.save(os.path.join(out, FILE), KIND, {
        "identity": identity(machine, settings),
        "wines": {label: {"wine": wine, "records": [r.to_json() for r in records], "waves": waves}
                  for label, (wine, records, waves) in tracks.items()}})


def forget(out):
    """No runs to take up: the state goes."""
    state.forget(os.path.join(out, FILE))
