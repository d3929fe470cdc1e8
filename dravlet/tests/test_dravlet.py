"""The checker under Wine: its result file, child mode by hand, a failed spawn, runs side
by side in one prefix, results that cannot be written, its shape.

    test_dravlet.py exe=PATH prefix=WINEPREFIX runs=DIR objdump=PATH top=DIR CASE
    test_dravlet.py folder=DIR [stale=1] prepare    empty DIR, or leave a stale result file in it
"""

import contextlib
import os
import re
import shutil
import subprocess
import sys

import pefile

import doc_examples
import harness
from kit import folders, procs, results, wine as kit_wine


# Larger than any real result file, so that an append or a missing truncation shows.
STALE = b"stale line from an earlier run that must not survive\n" * 40

KERNEL32 = {
    "CreateSemaphoreA", "OpenSemaphoreA", "ReleaseSemaphore", "CreateMutexA", "OpenMutexA",
    "ReleaseMutex", "CreateEventA", "OpenEventA", "SetEvent", "ResetEvent", "PulseEvent",
    "WaitForSingleObject", "WaitForMultipleObjects", "WaitForSingleObjectEx", "QueueUserAPC",
    "CreateThread", "CloseHandle", "Sleep", "GetCommandLineA", "lstrcmpA", "GetModuleFileNameA",
    "CreateProcessA", "GetExitCodeProcess", "ExitProcess", "CreateFileA", "WriteFile",
    "QueryPerformanceFrequency", "QueryPerformanceCounter", "GetLastError", "GetCurrentProcessId",
    "FlushFileBuffers",
}
IMPORTS = {"kernel32.dll": KERNEL32, "user32.dll": {"wsprintfA"}, "ntdll.dll": {"strlen"}}
# Routines a compiler may call on its own; none may appear in the code.
SUPPORT_ROUTINES = re.compile(r"memset|memcpy|memmove|chkstk|alloca|security_(check_cookie|init_cookie)|"
                              r"__stack_chk|__main|_pei386_runtime_relocator")


# Seconds a run of the checker under Wine may take before it is taken for a hang: its loops
# go through the one Wine server that other tests' runs share, on a machine that may be
# making images and trees beside them (a run that takes 6 s alone took over 120 s there).
HANG = 600


def wine(opts, argv, cwd):
    return procs.run(kit_wine.run_argv(opts["prefix"], *argv), timeout=HANG, cwd=cwd)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def result_file(opts, name):
    """Checks the file left by the CTest run of the same name: every check passes (but those
    that measure the machine, which a busy one fails)."""
    path = os.path.join(opts["runs"], name, "dravlet.txt")
    with open(path, "rb") as f:
        return results.check_file(f.read(), results.whatever_the_load())


def child_by_hand(opts):
    cwd = fresh_dir(os.path.join(opts["runs"], "child-by-hand"))
    result = wine(opts, [opts["exe"], "--child"], cwd)
    problems = harness.expect(result, status=2)
    if os.listdir(cwd):
        problems.append("child mode left files: %s" % os.listdir(cwd))
    return problems


def spawn_failure(opts):
    """An executable whose full path is over 259 characters cannot start itself."""
    base = fresh_dir(os.path.join(opts["runs"], "spawn-failure"))
    deep = base
    # Wine shows the path as Z: plus the Unix path; make it well over 259.
    while len("Z:" + deep) < 300:
        deep = os.path.join(deep, "a-folder-name-that-makes-the-path-long")
    os.makedirs(deep)
    exe = os.path.join(deep, "dravlet.exe")
    shutil.copy(opts["exe"], exe)
    # Wine cannot use a current folder that long: run from a short one.
    cwd = fresh_dir(os.path.join(base, "cwd"))
    result = wine(opts, [exe], cwd)
    with open(os.path.join(cwd, "dravlet.txt"), "rb") as f:
        data = f.read()
    problems = results.check_file(data, results.whatever_the_load(), spawned=False, status=result.status)
    # The spawn failure's one line stands for the cross-process checks.
    verdicts = len(results.CHECKS) - len(results.XPROC) + 1
    summary = re.search(rb"SUMMARY pass=(\d+) fail=(\d+)", data)
    if summary and int(summary.group(1)) + int(summary.group(2)) != verdicts:
        problems.append("summary counts do not add up to %d: %r" % (verdicts, summary.group(0)))
    spawn = results.SPAWN_FAILURE.search(data.decode("ascii", "replace"))
    if spawn and spawn.group(1) == "0":
        problems.append("the spawn failure carries no error number")
    if result.status == 0:
        problems.append("exit status 0 after a failed spawn")
    return problems


# Runs side by side in one prefix: how many at once (four per core here), and how many
# rounds of them.
SIDE_BY_SIDE = 8
ROUNDS = 2
RUN_LIMIT = HANG  # seconds for each run of a round: a hang, not eight runs side by side on a busy machine



def side_by_side(opts):
    """Eight checkers at once in one prefix (one session, one server) on two cores: each
    run's named objects are its own, and no check leans on a pause that a busy machine
    stretches, so every run passes every check (but the timed waits', which measure the
    machine)."""
    problems = []
    base = fresh_dir(os.path.join(opts["runs"], "side-by-side"))
    for round_ in range(1, ROUNDS + 1):
        runs = []
        for n in range(1, SIDE_BY_SIDE + 1):
            cwd = fresh_dir(os.path.join(base, "%d-%d" % (round_, n)))
            runs.append((cwd, subprocess.Popen(kit_wine.run_argv(opts["prefix"], opts["exe"]), cwd=cwd,
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)))
        for cwd, run in runs:
            status = run.wait(RUN_LIMIT)
            with open(os.path.join(cwd, results.FILE), "rb") as f:
                found = results.check_file(f.read(), results.whatever_the_load(), status=status)
            problems += ["round %d, %s: %s" % (round_, os.path.basename(cwd), p) for p in found]
    return problems


class CannotMount(Exception):
    pass


@contextlib.contextmanager
def tmpfs(path, options):
    """A tmpfs at path for the with-block (root only)."""
    if os.geteuid() != 0:
        raise CannotMount("not root")
    os.makedirs(path)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], capture_output=True, text=True)
    if done.returncode != 0:
        raise CannotMount(done.stderr.strip())
    try:
        yield path
    finally:
        # Wine tells the parent that its child ended before the child's Unix process has
        # left the folder: the file system is busy until it has. A lazy unmount, the last
        # resort, still detaches it, so that nothing stays mounted under /tmp.
        if not procs.until(lambda: subprocess.run(["umount", path], capture_output=True).returncode == 0,
                           30, step=0.2):
            subprocess.run(["umount", "--lazy", path], check=False)


def fill(folder):
    """Writes into folder until its file system is full."""
    fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass  # full
    finally:
        os.close(fd)


def not_recorded(opts, prepare, left):
    """A run in a folder where its results cannot be written (prepare makes it so) must
    exit with the not-recorded status and leave the folder as left says: name -> "file"
    (and its size) or "folder". Returns problems, or None when the folder cannot be made
    here."""
    with folders.scratch_dir() as scratch:
        cwd = os.path.join(scratch, "run")
        try:
            with prepare(cwd):
                result = wine(opts, [opts["exe"]], cwd)
                found = {name: "folder" if os.path.isdir(os.path.join(cwd, name)) else
                         ("file", os.path.getsize(os.path.join(cwd, name))) for name in os.listdir(cwd)}
                found.pop("filler", None)
        except CannotMount as e:
            print("cannot mount a tmpfs (%s): skipped" % e)
            return None
    problems = harness.expect(result, status=results.NOT_RECORDED)
    return problems + (["the folder holds %s, expected %s" % (found, left)] if found != left else [])


@contextlib.contextmanager
def read_only(cwd):
    with tmpfs(cwd, "ro,size=64k"):
        yield


@contextlib.contextmanager
def full(cwd):
    with tmpfs(cwd, "size=64k"):
        fill(cwd)
        yield


@contextlib.contextmanager
def directory_in_the_way(cwd):
    os.makedirs(os.path.join(cwd, "dravlet.txt"))
    yield


def code_section(exe):
    """The bytes of the executable's code section."""
    pe = pefile.PE(exe)
    return next(section.get_data() for section in pe.sections if section.Name.rstrip(b"\0") == b".text")


def shape(opts):
    problems = []
    pe = pefile.PE(opts["exe"])
    imports = {entry.dll.decode().lower(): {imp.name.decode() for imp in entry.imports}
               for entry in pe.DIRECTORY_ENTRY_IMPORT}
    if imports != IMPORTS:
        problems.append("imports %r, expected %r" % (imports, IMPORTS))
    if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]:
        problems.append("not a GUI-subsystem program (subsystem %d)" % pe.OPTIONAL_HEADER.Subsystem)
    if pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        problems.append("not a PE32+ (x86-64) image")
    sections = [section.Name.rstrip(b"\0").decode() for section in pe.sections]
    for bad in (".CRT", ".tls"):
        if bad in sections:
            problems.append("section %s present" % bad)
    if pe.OPTIONAL_HEADER.AddressOfEntryPoint == 0:
        problems.append("no entry point")
    # The reports name the exe that ran by its SHA-256: the same sources must
    # make the same file, whenever and wherever they are built.
    if pe.FILE_HEADER.TimeDateStamp != 0:
        problems.append("the header carries a build time (%d): the same sources make another file each time"
                        % pe.FILE_HEADER.TimeDateStamp)
    # The shipped file is stripped; its twin with symbols has the same code
    # and names every call target.
    twin = os.path.join(os.path.dirname(opts["exe"]), "dravlet.sym.exe")
    if code_section(twin) != code_section(opts["exe"]):
        problems.append("dravlet.sym.exe does not hold the same code")
    code = subprocess.run([opts["objdump"], "-d", twin], capture_output=True, text=True, check=True).stdout
    targets = set(re.findall(r"call\s+[^<\n]*<([^>+]+)", code))
    support = sorted(t for t in targets if SUPPORT_ROUTINES.search(t))
    if support:
        problems.append("calls to support routines: %s" % support)
    if not any(t.startswith("__imp_") for t in targets):
        problems.append("no call through the import table found: the disassembly was not read")
    return problems


def run_sh_beside_the_tests(opts):
    """The kit's main job, run while the tests run, uses a prefix of its own: the server of
    the tests' prefix, which their Wine programs need, is still the same one afterwards, and
    the main job leaves no program of its own prefix running."""
    pid_file = opts["prefix"] + ".server.pid"
    before = procs.read_pid(pid_file)
    if before is None or not procs.alive(before):
        return ["the tests' Wine server is not running: %s" % pid_file]
    result = procs.run(["bash", os.path.join(opts["top"], "scripts", "run.sh")], timeout=HANG)
    print(result.stdout + result.stderr)
    problems = harness.expect(result, status=0)
    # What the README shows of it, as a reader sees it on standard output.
    problems += doc_examples.compare("README.md", "$ bash scripts/run.sh", "$ bash scripts/run.sh\n" + result.stdout)
    if procs.read_pid(pid_file) != before or not procs.alive(before):
        problems.append("the tests' Wine server (pid %d) was ended" % before)
    own = os.path.join(opts["top"], "build", "run", "wineprefix")
    if not procs.until(lambda: not procs.with_env("WINEPREFIX", own), 10):
        problems.append("the main job left programs of its prefix running: %s" % procs.with_env("WINEPREFIX", own))
    return problems


def readme_example(opts):
    """The README's run of the checker under Wine, as it is shown, in a folder of the test's own
    and the tests' prefix: what it prints is what the README shows."""
    lines = [line for line in doc_examples.example("README.md", "$ kit=$PWD; mkdir -p /tmp/dravlet-try")
             if doc_examples.PROMPT.match(line)]
    folder = fresh_dir(os.path.join(opts["runs"], "readme"))
    env = dict(os.environ, WINEPREFIX=opts["prefix"], WINEDLLOVERRIDES="mscoree,mshtml=")
    printed = doc_examples.transcript([line.replace("/tmp/dravlet-try", folder) for line in lines], opts["top"],
                                      env=env, timeout=HANG)
    print(printed)
    return doc_examples.compare("README.md", "$ kit=$PWD; mkdir -p /tmp/dravlet-try",
                                printed.replace(folder, "/tmp/dravlet-try"))


def prepare(opts):
    """The folder of a whole run: empty, or holding a stale result file."""
    folder = fresh_dir(opts["folder"])
    if opts.get("stale") == "1":
        with open(os.path.join(folder, "dravlet.txt"), "wb") as f:
            f.write(STALE)
    return []


CASES = {
    "empty-folder-file": lambda opts: result_file(opts, "empty"),
    "stale-file-replaced": lambda opts: result_file(opts, "stale"),
    "child-by-hand": child_by_hand,
    "spawn-failure-long-path": spawn_failure,
    "side-by-side": side_by_side,
    # Nothing can be created; the file is created but no line fits; the name is taken.
    "not-recorded-read-only-folder": lambda opts: not_recorded(opts, read_only, {}),
    "not-recorded-full-disk": lambda opts: not_recorded(opts, full, {"dravlet.txt": ("file", 0)}),
    "not-recorded-directory-in-the-way": lambda opts: not_recorded(opts, directory_in_the_way,
                                                                   {"dravlet.txt": "folder"}),
    "exe-shape": shape,
    "run-sh-beside-the-tests": run_sh_beside_the_tests,
    "readme-example": readme_example,
}


if __name__ == "__main__":
    sys.exit(harness.main_for(dict(CASES, prepare=prepare), listed=CASES,
                              labels=lambda name: "unit" if name == "exe-shape" else "wine"))
