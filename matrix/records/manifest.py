"""A Windows runner's folder (runner/: dravlet-runner), read as one
builder of a merge: its manifest.json and the result files of its runs become
a report of one machine with one column, made whole before the merge takes it
like any builder's report.

The manifest comes from elsewhere and is trusted in nothing: it must be a
regular file of at most MANIFEST_LARGEST bytes holding an object of exactly
its keys, each of its type and within its range; the machine's name keeps
the kit's name rule; the column's label is worked out here from the versions
the manifest gives (wine-<Wine's version> under Wine, windows-<major>.<minor>.
<build> on Windows), and each run's folder must be the one that label and
its number make (runs/<label>/<n>), so that none can climb out or be
another's; the result files are read as any kept file (untrusted.KEPT_LARGEST,
through no link). Anything else refuses the folder (untrusted.Refused).

A run's record says what the manifest says of it: its exit status; "hung:
ended after S s" when the runner ended it at its limit; "could not start the
checker" when it never ran; and, in a manifest of format 2, the same of the
probes' program that ran after the checker (null: the runner had none
beside it). Under Wine the column is Wine's, labelled and versioned as such
("wine-8.0 (as Windows)"), never Windows'.
"""

import hashlib
import json
import os
import re

from kit import results

from . import model, trusted, untrusted

FILE, FORMAT, KIND = results.MANIFEST_FILE, results.MANIFEST_FORMAT, results.MANIFEST_KIND
# What read() takes: 1, each run's checker alone; 2, its probes too.
FORMATS = (1, FORMAT)
MANIFEST_LARGEST = 4 * 1024 * 1024  # bytes: 10,000 runs of about 220 bytes each (their probes too), and room
LONGEST_RUN_MS = results.RUN_TIMEOUT_MOST * 1000 * 2
_WINE_VERSION = re.compile(r"[A-Za-z0-9.~+_-]{1,40}")
_MADE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d(?::\d\d)? UTC")  # to the second; a runner of before: the minute
_KEYS = ("kind", "format", "kit_version", "name", "made", "processors", "windows", "wine", "label", "runs_asked",
         "run_timeout", "runs")
_OUTCOME_KEYS = ("started", "status", "ended", "ms", "error")
_RUN_KEYS = ("run", "folder") + _OUTCOME_KEYS


def _whole(value, low, high, where):
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
        raise untrusted.Refused("%s: %s must be a whole number from %d to %d" % (FILE, where, low, high))
    return value


def _exactly(data, keys, where):
    if not isinstance(data, dict) or sorted(data) != sorted(keys):
        raise untrusted.Refused("%s: %s must be an object of %s" % (FILE, where, ", ".join(keys)))


def run_folder(label, n):
    """Run n's folder in a report folder: <runs>/<label>/<n>, the catalogue's runs folder."""
    return "%s/%s/%d" % (results.RUNS_FOLDER, label, n)


def label_of(wine, windows):
    """The column's label: Wine's where the runner ran under Wine, else Windows' version."""
    if wine is not None:
        return "wine-%s" % model.as_name(wine)
    return "windows-%d.%d.%d" % (windows["major"], windows["minor"], windows["build"])


def _checked(data):
    """The manifest's object, every field checked; Refused otherwise."""
    _exactly(data, _KEYS, "the manifest")
    if data["kind"] != KIND or data["format"] not in FORMATS:
        raise untrusted.Refused("%s is not a runner's manifest of format %s" % (
            FILE, " or ".join(str(f) for f in FORMATS)))
    if not isinstance(data["kit_version"], str) or not re.fullmatch(r"[0-9A-Za-z.+~-]{1,40}", data["kit_version"]):
        raise untrusted.Refused("%s: kit_version is no version" % FILE)
    if not model.is_name(data["name"]):
        raise untrusted.Refused("%s: name breaks the name rule (%s)" % (FILE, model.NAME_RULE))
    if not isinstance(data["made"], str) or not _MADE.fullmatch(data["made"]):
        raise untrusted.Refused("%s: made is no time" % FILE)
    _whole(data["processors"], 1, 65536, "processors")
    _exactly(data["windows"], ("major", "minor", "build"), "windows")
    for key in ("major", "minor", "build"):
        _whole(data["windows"][key], 0, 2 ** 31, "windows." + key)
    if data["wine"] is not None and (not isinstance(data["wine"], str) or not _WINE_VERSION.fullmatch(data["wine"])):
        raise untrusted.Refused("%s: wine is no version" % FILE)
    label = label_of(data["wine"], data["windows"])
    if data["label"] != label or not model.is_name(label):
        raise untrusted.Refused("%s: label %r is not what its versions make (%r)" % (FILE, data["label"], label))
    asked = _whole(data["runs_asked"], 1, model.RUNS_A_WINE, "runs_asked")
    _whole(data["run_timeout"], 1, results.RUN_TIMEOUT_MOST, "run_timeout")
    if not isinstance(data["runs"], list) or len(data["runs"]) > asked:
        raise untrusted.Refused("%s: runs must be a list of at most runs_asked runs" % FILE)
    for i, run in enumerate(data["runs"]):
        where = "runs[%d]" % i
        _exactly(run, _RUN_KEYS + (("probes",) if data["format"] >= 2 else ()), where)
        if _whole(run["run"], 1, asked, where + ".run") != i + 1:
            raise untrusted.Refused("%s: %s is run %d, not %d" % (FILE, where, run["run"], i + 1))
        if run["folder"] != run_folder(label, i + 1):
            raise untrusted.Refused("%s: %s.folder is not %s" % (FILE, where, run_folder(label, i + 1)))
        _outcome(run, where)
        if run.get("probes") is not None:
            _exactly(run["probes"], _OUTCOME_KEYS, where + ".probes")
            _outcome(run["probes"], where + ".probes")
            if not run["started"] or run["ended"]:
                raise untrusted.Refused("%s: %s has probes, though its checker did not end by itself" % (FILE, where))
    return data


def _outcome(run, where):
    """A program's outcome in a run, every field checked; Refused otherwise."""
    if not isinstance(run["started"], bool) or not isinstance(run["ended"], bool):
        raise untrusted.Refused("%s: %s.started and .ended must be true or false" % (FILE, where))
    if run["status"] is not None:
        _whole(run["status"], 0, 2 ** 32 - 1, where + ".status")
    if (run["status"] is None) != (run["ended"] or not run["started"]):
        raise untrusted.Refused("%s: %s has a status only when it ran and ended by itself" % (FILE, where))
    _whole(run["ms"], 0, LONGEST_RUN_MS, where + ".ms")
    _whole(run["error"], 0, 2 ** 32 - 1, where + ".error")


def _words(wine, windows):
    """The kernel, the column's version and the machine's note that read() gives a runner's
    machine, from the versions its manifest names (wine: Wine's version or None; windows:
    "major.minor.build")."""
    if wine is not None:
        return ("Wine %s, as Windows %s" % (wine, windows), "wine-%s (as Windows)" % wine,
                "a Windows runner's folder: the checker ran under Wine %s, which the runner took for Windows %s, "
                "one run at a time." % (wine, windows))
    return ("Windows %s" % windows, "Windows %s" % windows,
            "a Windows runner's folder: the checker ran on Windows %s, one run at a time." % windows)


_RUNNER_COMMAND = re.compile(r"dravlet-runner --runs (\d+) --run-timeout (\d+)")
_RUNNER_KERNEL = re.compile(r"(?:Wine (\S+), as )?Windows (\d+\.\d+\.\d+)")


def _not_a_runners(report, w):
    """What a column claiming a runner's (where "runner") has that no runner's folder gives it
    (read()), or None."""
    m = report.machine(w.machine)
    if m.until_sure is not None:
        return "its machine ran until sure"
    if m.jobs != 1:
        return "its machine ran %d runs at once" % m.jobs
    if m.deadline is not None or m.dravlet_sha256 is not None or m.probes_sha256 is not None or \
            m.pipewire_releases or m.unavailable:
        return "its machine has a deadline, a checker's digest, PipeWire releases or what was unavailable"
    command = _RUNNER_COMMAND.fullmatch(m.command)
    if command is None or (int(command.group(1)), int(command.group(2))) != (m.runs, m.run_timeout):
        return "its machine's command is no runner's"
    kernel = _RUNNER_KERNEL.fullmatch(m.kernel)
    if kernel is None:
        return "its machine's kernel is no Windows"
    wine, windows = kernel.group(1), kernel.group(2)
    made = _words(wine, windows)
    if (m.kernel, w.version, m.notes) != (made[0], made[1], [made[2]]) or \
            w.label != label_of(wine, dict(zip(("major", "minor", "build"), map(int, windows.split("."))))):
        return "its label, version or notes are not what its versions make"
    if w.launcher != "dravlet-runner" or w.decisions or w.stress is not None or w.runs != m.runs:
        return "it has a launcher, decisions, a load condition or a number of runs no runner gives"
    if [e for e in report.wine if e.machine == w.machine and e is not w] or \
            [c for c in report.pipewire if c.machine == w.machine] or \
            [c for c in report.comparisons if c.machine == w.machine]:
        return "its machine holds more than the runner's one column"
    return None


def runner_columns_hold(report):
    """untrusted.Refused unless every column that claims a Windows runner's
    (where "runner") is in the shape a runner's folder gives it: its machine
    holding that column alone, with a runner's command, kernel and note, one
    run at a time, and nothing a runner never has (until-sure settings, a
    deadline, a checker's digest, a load condition, decisions)."""
    for i, w in enumerate(report.wine):
        why = _not_a_runners(report, w) if w.where == "runner" else None
        if why is not None:
            raise untrusted.Refused("report.wine[%d] claims a Windows runner's column, yet %s" % (i, why))


def _record(folder, data, run):
    """A run's record, its result files read as kept files; and their bytes
    (None: none, or one larger than a result file can be, which the run's
    record says and the merge does not keep), the checker's and the probes'."""
    relative = "%s/%s" % (run["folder"], results.FILE)
    data_kept, too_large = _kept(folder, relative)  # no result file: a run that hung early, or never started
    said = results.Run(data_kept, run["status"])
    if not run["started"]:
        problems = ["could not start the checker (error %d)" % run["error"]]
    elif run["ended"]:
        problems = ["hung: ended after %d s" % data["run_timeout"]]
    elif too_large:
        problems = ["its result file %s: not kept" % too_large]
    else:
        problems = said.problems
    probes, probes_kept = _probes(folder, data, run)
    return model.RunRecord.of_file(said, run=run["run"], status=run["status"],
                                   hung=problems[0] if run["ended"] else None,
                                   file=relative if data_kept is not None else None, problems=problems,
                                   seconds=run["ms"] / 1000.0, probes=probes), data_kept, probes_kept


def _kept(folder, relative):
    """A kept result file's bytes (None: none), and why it is not kept where it is larger than
    one can be (None otherwise); any other breach refuses the folder."""
    try:
        return untrusted.read(folder, relative, untrusted.KEPT_LARGEST), None
    except untrusted.Refused as e:
        if "cannot be opened" not in str(e) and "is larger than" not in str(e):
            raise
        return None, str(e) if "is larger than" in str(e) else None


def _probes(folder, data, run):
    """A run's probes' part, their result file read as a kept file, and its bytes; (None, None)
    where the runner ran none."""
    outcome = run.get("probes")
    if outcome is None:
        return None, None
    relative = "%s/%s" % (run["folder"], results.PROBES_FILE)
    kept, too_large = _kept(folder, relative)
    said = results.Run(kept, outcome["status"], results.PROBER)
    if not outcome["started"]:
        problems = ["could not start the probes (error %d)" % outcome["error"]]
    elif outcome["ended"]:
        problems = ["hung: ended after %d s" % data["run_timeout"]]
    elif too_large:
        problems = ["its result file %s: not kept" % too_large]
    else:
        problems = said.problems
    return model.ProbesRun.of_file(said, status=outcome["status"], hung=problems[0] if outcome["ended"] else None,
                                   file=relative if kept is not None else None, problems=problems), kept


def is_there(folder):
    """Whether the folder holds a runner's manifest (rather than a report)."""
    return os.path.lexists(os.path.join(folder, FILE))


def read(folder):
    """(the report of the runner's folder, its kept result files by (machine,
    label, run, file name): their folder, path there and digest); untrusted.Refused when
    anything in it is not as it must be. A result file larger than a result
    file can be refuses its run alone."""
    try:
        data = _checked(json.loads(untrusted.read(folder, FILE, MANIFEST_LARGEST).decode("utf-8")))
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise untrusted.Refused("%s cannot be read (%s)" % (FILE, e))
    windows = "%d.%d.%d" % (data["windows"]["major"], data["windows"]["minor"], data["windows"]["build"])
    kernel, version, note = _words(data["wine"], windows)
    machine = model.Machine(
        name=data["name"], kernel=kernel, cpu="%d processors" % data["processors"], cores=data["processors"],
        kit_version=data["kit_version"], dravlet_sha256=None, made=data["made"],
        command="dravlet-runner --runs %d --run-timeout %d" % (data["runs_asked"], data["run_timeout"]),
        runs=data["runs_asked"], jobs=1, run_timeout=data["run_timeout"], pipewire_releases=[], unavailable=[],
        notes=[note], source=".")
    kept, records = {}, []
    for run in data["runs"]:
        record, data_kept, probes_kept = _record(folder, data, run)
        records.append(record)
        if data_kept is not None:
            kept[(machine.name, data["label"], record.run, results.FILE)] = (folder, record.file,
                                                                               hashlib.sha256(data_kept).digest())
        if probes_kept is not None:
            kept[(machine.name, data["label"], record.run, results.PROBES_FILE)] = (
                folder, record.probes.file, hashlib.sha256(probes_kept).digest())
    problems = [] if len(records) == data["runs_asked"] else [
        "the runner recorded %d of its %d runs" % (len(records), data["runs_asked"])]
    entry = model.WineEntry(machine=machine.name, label=data["label"], launcher="dravlet-runner", where="runner",
                            version=version,
                            runs=data["runs_asked"], problems=problems, run_results=records, skipped=None,
                            seconds=sum(r["ms"] for r in data["runs"]) / 1000.0)
    report = model.new_report([machine])
    report.wine = [entry]
    try:
        trusted.holds(report)
        runner_columns_hold(report)
    except (model.BadReport, untrusted.Refused) as e:
        raise untrusted.Refused("%s: %s" % (FILE, e))
    return report, kept
