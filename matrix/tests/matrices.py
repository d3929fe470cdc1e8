"""What the tests that run the matrix for real share: its command and the
programs the builds made, a matrix started in a process group of its own,
the system's Wine alone, and what a matrix must leave behind: no process,
no server folder, and a report folder a reader can copy.
"""

import os
import re
import subprocess

from kit import folders, paths, procs, results, trees
from matrix.writers import reports

TOP = paths.TOP
MATRIX = paths.script("matrix.sh")
SYSTEM = trees.codename()
WINE_ONLY = ["--wines", SYSTEM, "--no-pipewire"]
GONE_WITHIN = 10.0  # seconds for every process of an interrupted matrix to end

# The programs the builds made, given: a matrix then neither installs nor builds (the quick
# matrices and the deadline do, as a user's matrix does).
BUILT = ["--dravlet", paths.built("dravlet"), "--tessolin", paths.built("tessolin")]


def start(args, out, built=True):
    """The matrix in a process group of its own, its output read line by line."""
    return subprocess.Popen(["bash", MATRIX] + args + BUILT * built + ["--out", out], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)


def left_running(marker):
    """Problems for the processes of a matrix (found by its marker) still running after
    GONE_WITHIN, which are then killed."""
    procs.until(lambda: not procs.with_env("KIT_MATRIX", marker, prefix=True), GONE_WITHIN, 0.1)
    left = procs.with_env("KIT_MATRIX", marker, prefix=True)
    if not left:
        return []
    commands = []
    for pid in left:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                commands.append(f.read().replace(b"\0", b" ").decode(errors="replace")[:120])
        except OSError:
            pass
    procs.kill_all(left)
    return ["left running: %s" % commands]


def only_what_a_reader_needs(out):
    """The report folder holds the reports, the kept result files and the logs (and the lock a
    run holds it by), and no link: no Wine prefix (whose dosdevices/z: links to /) and no home,
    so that a tool that follows links while copying it copies the folder and nothing more."""
    problems = []
    extra = sorted(set(os.listdir(out)) - set(reports.REPORTS) - {"runs", "logs", folders.HOLD})
    if extra:
        problems.append("the report folder also holds %s" % extra)
    for root, dirs, files in os.walk(out):
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                problems.append("a link in the report folder: %s" % path)
            elif os.path.isfile(path) and root.startswith(os.path.join(out, "runs")) and \
                    name not in (results.FILE, results.PROBES_FILE):
                problems.append("a file that is no result file among the runs: %s" % path)
    return problems[:10]


def prefixes_used(lines):
    """The prefixes a matrix said it prepared, in its progress lines: other tests' matrices
    may go beside it, on prefixes of their own."""
    said = [re.search(r"preparing its prefix and server \((.*)\)$", line.strip()) for line in lines]
    return [m.group(1) for m in said if m]


def server_folder(prefix):
    """Where the server of a prefix has its folder in the host's temporary folder ($TMPDIR,
    else /tmp; Debian's Wine names the one above it in the prefix's file "wineserver")."""
    try:
        with open(os.path.join(prefix, "wineserver")) as f:
            base = os.path.join(os.environ.get("TMPDIR") or "/tmp", f.read().strip())
    except OSError:
        base = "/tmp/.wine-%d" % os.getuid()
    info = os.stat(prefix)
    return os.path.join(base, "server-%x-%x" % (info.st_dev, info.st_ino))
