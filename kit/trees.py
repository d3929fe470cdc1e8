"""Minimal root file systems of Debian releases, made with mmdebstrap and
cached; packages of a suite fetched and unpacked alone; and the versions of
the packages in them.

A tree, or a set of unpacked packages, is made once per suite and package
list and kept in the user's cache (folders.made: whole or not at all, shared
by parallel runs). The packages come from the archive URI the machine's apt
sources already use; the system's packages and apt state are untouched.

    python3 -m kit.trees SUITE [PACKAGE...]             make (or find) a tree, print its root
    python3 -m kit.trees --unpacked SUITE PACKAGE...    fetch (or find) the packages, unpacked;
                                                        print their root
"""

import glob
import hashlib
import json
import os
import platform
import subprocess
import sys
import time
import urllib.error
import urllib.request

from kit import cache, cli, folders, procs

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# The snapshot served here keeps sid's Release file past its Valid-Until date.
EXPIRED_RELEASE_OK = {"sid": ["Acquire::Check-Valid-Until \"false\""]}
SID_MAX_AGE = 3 * 24 * 3600  # sid moves: a cached sid tree older than this is made anew
SKIP = 77  # the command's status when the archive cannot be reached


# Seconds that making a tree may take, and that a run waits for another
# making the same tree: a tree takes one to three minutes to make.
MAKE_TIMEOUT = 1200


class Unavailable(Exception):
    """The archive cannot be reached: whatever needs the tree is skipped, not passed."""


class Failed(RuntimeError):
    """A tree could not be made (mmdebstrap failed or did not end, another run
    held it too long): whatever needs it is skipped, and the failure told."""


def codename():
    """The system's Debian release."""
    return platform.freedesktop_os_release()["VERSION_CODENAME"]


def archive_uri():
    """The URI the machine's apt sources use for the system's own suite."""
    suite = codename()
    out = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE)",
                          "Identifier: Packages"], capture_output=True, text=True, check=True)
    for line in out.stdout.splitlines():
        uri, _, release = line.partition(" ")
        if release == suite:
            return uri.rstrip("/")
    raise RuntimeError("no apt source for %s" % suite)


def reachable(suite, timeout=15):
    """Raises Unavailable unless the archive answers for the suite."""
    url = "%s/dists/%s/Release" % (archive_uri(), suite)
    try:
        with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=timeout):
            pass
    except (urllib.error.URLError, OSError) as e:
        raise Unavailable("archive unreachable (%s: %s)" % (url, e))


def upstream_version(debian_version):
    """'1:1.4.2-1~bpo12+1' -> '1.4.2': the release a Debian package version carries."""
    from debian.debian_support import Version  # python3-debian: loaded where versions are read
    return Version(debian_version).upstream_version


def package_version(root, package):
    """The Debian version of a package installed in the tree at root, or None."""
    out = subprocess.run(["dpkg-query", "--admindir=%s/var/lib/dpkg" % root, "-W", "-f", "${Version}", package],
                         capture_output=True, text=True)
    return out.stdout.strip() or None


def owner_of(root, path_glob):
    """The package of the tree at root that installs the file matching path_glob."""
    out = subprocess.run(["dpkg-query", "--admindir=%s/var/lib/dpkg" % root, "-S", path_glob],
                         capture_output=True, text=True, check=True)
    return out.stdout.split(":", 1)[0].strip()


def library_version(root, path_glob):
    """The Debian version of the package of the tree at root that installs a library,
    whatever the package is called in that release (libfoo0 or libfoo0t64)."""
    return package_version(root, owner_of(root, path_glob))


class Tree:
    """A made tree: root is the file system, info what it was made from."""

    def __init__(self, folder, stale=False):
        self.folder, self.stale = folder, stale
        self.root = os.path.join(folder, "root")
        with open(os.path.join(folder, "made.json")) as f:
            self.info = json.load(f)


def cache_root():
    return os.path.join(folders.user_cache(), "trees")


def folder_of(suite, packages=()):
    """Where the tree of suite with packages is kept in the user's cache."""
    packages = sorted(packages)
    key = hashlib.sha256(json.dumps([suite, packages, EXPIRED_RELEASE_OK.get(suite, [])]).encode()).hexdigest()[:12]
    return os.path.join(cache_root(), "%s-%s" % (suite, key))


def to_make(suite, packages=()):
    """Whether the tree must be made (it is not in the cache, or too old) before it can be used."""
    final = folder_of(suite, packages)
    return not os.path.isdir(final) or _too_old(final, suite)


def tree(suite, packages=(), progress=None, limit=MAKE_TIMEOUT):
    """The cached tree of suite with packages, made when missing (or too old).

    Raises Unavailable when it has to be made and the archive cannot be reached;
    a tree that is only too old is then returned as it is, marked stale.
    progress, if given, is called with one line before a tree is made. limit:
    the seconds that waiting for another maker of the tree, and making it, may
    take (Failed after that)."""
    packages = sorted(packages)
    aptopts = EXPIRED_RELEASE_OK.get(suite, [])
    final = folder_of(suite, packages)

    def make(folder):
        reachable(suite)
        if progress:
            progress("making the %s tree (%s) with mmdebstrap" % (suite, ", ".join(packages) or "minimal"))
        _make(folder, suite, packages, aptopts, max(1, until - time.monotonic()), progress)

    until = time.monotonic() + limit
    try:
        made = Tree(folders.made(final, make, keep=lambda path: os.path.isdir(path) and not _too_old(path, suite),
                                 wait=limit))
    except TimeoutError as e:
        raise Failed("the %s tree: %s" % (suite, e))
    except Unavailable:
        if not os.path.isdir(final):
            raise
        made = Tree(final, stale=True)  # old, but better than none
    cache.use(final)  # kept from the cache's bound while this process runs
    return made


def _too_old(folder, suite):
    if suite != "sid":
        return False
    try:
        return time.time() - Tree(folder).info["made"] > SID_MAX_AGE
    except (OSError, ValueError, KeyError):
        return True


# How often a tree being made says how far it got.
PROGRESS_EVERY = 30


def _make(folder, suite, packages, aptopts, limit, progress=None):
    uri = archive_uri()
    argv = ["mmdebstrap", "--mode=unshare", "--variant=apt", "--keyring=" + KEYRING]
    argv += ["--aptopt=" + opt for opt in aptopts]
    if packages:
        argv.append("--include=" + ",".join(packages))
    argv += [suite, os.path.join(folder, "root"), uri]
    log_path = os.path.join(folder, "mmdebstrap.log")
    with open(log_path, "w") as log:
        made = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        began = time.monotonic()
        try:
            while True:
                try:
                    made.wait(min(PROGRESS_EVERY, max(0.1, began + limit - time.monotonic())))
                    break
                except subprocess.TimeoutExpired:
                    if time.monotonic() >= began + limit:
                        raise
                    if progress:
                        progress("making the %s tree: %d s so far, %s written" % (
                            suite, time.monotonic() - began, _written(folder)))
        except subprocess.TimeoutExpired:
            procs.end(made, group=True)
            raise Failed("mmdebstrap %s did not end within %d s (its log: %s)" % (suite, limit, log_path))
        except BaseException:
            procs.end(made, group=True)  # interrupted: apt and the rest go with it
            raise
    if made.returncode != 0:
        with open(log_path) as f:
            tail = f.read()[-2000:]
        raise Failed("mmdebstrap %s failed with status %d:\n%s" % (suite, made.returncode, tail))
    with open(os.path.join(folder, "made.json"), "w") as f:
        json.dump({"suite": suite, "packages": packages, "aptopts": aptopts, "uri": uri,
                   "made": time.time()}, f)


def _written(folder):
    du = subprocess.run(["du", "-sm", "--one-file-system", folder], capture_output=True, text=True)
    return "%s MB" % du.stdout.split()[0] if du.returncode == 0 and du.stdout else "nothing yet"


class Unpacked:
    """Packages of a suite, fetched and unpacked (dpkg-deb -x) into root
    without being installed; versions maps each package to its Debian version."""

    def __init__(self, folder):
        self.folder = folder
        self.root = os.path.join(folder, "root")
        with open(os.path.join(folder, "made.json")) as f:
            self.info = json.load(f)
        self.versions = self.info["versions"]


def unpacked(suite, packages, progress=None):
    """The packages of suite, fetched once into the user's cache and unpacked.
    Raises Unavailable when they have to be fetched and the archive cannot be reached."""
    packages = sorted(packages)
    key = hashlib.sha256(json.dumps([suite, packages]).encode()).hexdigest()[:12]

    def make(folder):
        reachable(suite)
        if progress:
            progress("fetching %s from %s" % (", ".join(packages), suite))
        _fetch(folder, suite, packages)
    final = os.path.join(folders.user_cache(), "unpacked", "%s-%s" % (suite, key))
    try:
        made = Unpacked(folders.made(final, make, wait=MAKE_TIMEOUT))
    except TimeoutError as e:
        raise Failed("the packages of %s: %s" % (suite, e))
    cache.use(final)
    return made


def _apt_options(folder):
    """apt-get with a sources list, lists and cache of the folder's own."""
    return ["-o", "Dir::Etc::SourceList=%s/sources.list" % folder, "-o", "Dir::Etc::SourceParts=/dev/null",
            "-o", "Dir::State::Lists=%s/lists" % folder, "-o", "Dir::Cache=%s/apt-cache" % folder,
            "-o", "Debug::NoLocking=1", "-o", "APT::Sandbox::User=root", "-o", "Acquire::Retries=0",
            "-o", "Acquire::http::Timeout=20", "-q"]


def _fetch(folder, suite, packages):
    for sub in ("lists/partial", "apt-cache/archives/partial", "debs", "root"):
        os.makedirs(os.path.join(folder, sub))
    with open(os.path.join(folder, "sources.list"), "w") as f:
        f.write("deb [signed-by=%s] %s %s main\n" % (KEYRING, archive_uri(), suite))
    apt = ["apt-get"] + _apt_options(folder)
    update = subprocess.run(apt + ["update"], capture_output=True, text=True)
    if not glob.glob(os.path.join(folder, "lists", "*_Packages*")):
        raise Unavailable("the archive's %s cannot be reached: %s" % (suite, (update.stderr.strip().splitlines()
                                                                          or ["apt-get update failed"])[-1]))
    subprocess.run(apt + ["download"] + ["%s/%s" % (p, suite) for p in packages], cwd=os.path.join(folder, "debs"),
                   stdin=subprocess.DEVNULL, capture_output=True, check=True)
    versions = {}
    for deb in sorted(glob.glob(os.path.join(folder, "debs", "*.deb"))):
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version"], capture_output=True, text=True,
                                check=True).stdout
        fields = dict(line.split(": ", 1) for line in fields.splitlines())
        versions[fields["Package"]] = fields["Version"]
        subprocess.run(["dpkg-deb", "-x", deb, os.path.join(folder, "root")], check=True)
    with open(os.path.join(folder, "made.json"), "w") as f:
        json.dump({"suite": suite, "packages": packages, "versions": versions, "made": time.time()}, f)


def main(argv):
    parser = cli.parser("trees", "python3 -m kit.trees [--unpacked] SUITE [PACKAGE...]", __doc__)
    parser.add_argument("--unpacked", action="store_true", help="fetch and unpack the packages alone")
    parser.add_argument("suite")
    parser.add_argument("packages", nargs="*")
    args = parser.parse_args(argv[1:])
    if args.unpacked and not args.packages:
        parser.error("--unpacked needs a PACKAGE")
    progress = lambda line: print(line, file=sys.stderr)  # noqa: E731
    try:
        made = unpacked(args.suite, args.packages, progress) if args.unpacked else \
            tree(args.suite, args.packages, progress)
    except Unavailable as e:
        print("trees: %s" % e, file=sys.stderr)
        return SKIP
    except Failed as e:
        print("trees: %s" % str(e).splitlines()[0], file=sys.stderr)
        return 1
    print(made.root)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
