"""Where a report was made: the machine, the kit's version and the checker
that ran, for report.json, report.md and report.xml."""

import hashlib
import os
import re
import socket
import time

from kit import paths

from . import model


def kit_version():
    """The one version of the kit, from project(... VERSION ...) in CMakeLists.txt."""
    with open(os.path.join(paths.TOP, "CMakeLists.txt")) as f:
        found = re.search(r"^project\(\S+ VERSION (\S+)", f.read(), re.M)
    return found.group(1) if found else "unknown"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name.strip() == "model name":
                    return " ".join(value.split())
    except OSError:
        pass
    return os.uname().machine


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def short_digest(text):
    """A short name for a text (a key of the cache)."""
    return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()[:12]


def default_name():
    return socket.gethostname() or "localhost"


def describe(name, exe, *, command, runs, jobs, run_timeout, deadline=None, until_sure=None, probes=None):
    """The machine record of a report made here, now, with the checker exe
    (and the probes' program, probes, where its runs make them), by the
    command given, with its runs, jobs, time limits and until-sure
    settings."""
    return model.Machine(name=name, kernel=os.uname().release, cpu=cpu_model(), cores=os.cpu_count(),
                         kit_version=kit_version(), dravlet_sha256=sha256(exe) if os.path.exists(exe) else None,
                         made=time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()), command=command, runs=runs,
                         jobs=jobs, run_timeout=run_timeout, pipewire_releases=[], unavailable=[], notes=[],
                         source=".", deadline=deadline, until_sure=until_sure,
                         probes_sha256=sha256(probes) if probes and os.path.exists(probes) else None)
