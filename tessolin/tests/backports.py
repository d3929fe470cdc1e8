"""Fetches another PipeWire release (Debian's bookworm-backports suite) into the user's cache.

The system's packages and apt state stay untouched: apt-get runs with a private
sources list, lists folder and cache, and the packages are only unpacked with
dpkg -x. The archive URI is the one the machine's apt sources already use. The
release is fetched once (kit.folders.made: whole or not at all) and reused.

    backports.py fetch

When the archive cannot be reached nothing is kept and the command exits
with 77 (skipped).
"""

import glob
import os
import subprocess
import sys

import harness
from kit import cli, folders, trees

PACKAGES = ["pipewire", "pipewire-bin", "libpipewire-0.3-0", "libpipewire-0.3-modules",
            "libspa-0.2-modules", "libpipewire-0.3-common"]


def apt_options(cache):
    return ["-o", "Dir::Etc::SourceList=%s/sources.list" % cache,
            "-o", "Dir::Etc::SourceParts=/dev/null",
            "-o", "Dir::State::Lists=%s/lists" % cache,
            "-o", "Dir::Cache=%s/apt-cache" % cache,
            "-o", "Debug::NoLocking=1",
            "-o", "APT::Sandbox::User=root",
            "-o", "Acquire::Retries=0",
            "-o", "Acquire::http::Timeout=20",
            "-q"]


def cache_dir():
    return os.path.join(folders.user_cache(), "pipewire-backports")


def fetch(cache):
    """Fetches the release into cache unless a complete earlier fetch is there."""
    try:
        folders.made(cache, _fetch_into, keep=lambda path: status(path) == "ok")
    except trees.Unavailable as e:
        print("%s: skipped" % e)
        return harness.SKIP
    print("the release is in %s" % cache)
    return 0


def _fetch_into(folder):
    backports = trees.codename() + "-backports"
    for sub in ("lists/partial", "apt-cache/archives/partial", "debs", "root"):
        os.makedirs(os.path.join(folder, sub))
    with open(os.path.join(folder, "sources.list"), "w") as f:
        f.write("deb [signed-by=%s] %s %s main\n" % (trees.KEYRING, trees.archive_uri(), backports))
    opts = apt_options(folder)
    update = subprocess.run(["apt-get"] + opts + ["update"], capture_output=True, text=True)
    if not glob.glob(os.path.join(folder, "lists", "*_Packages*")):
        sys.stdout.write(update.stdout + update.stderr)
        raise trees.Unavailable("archive unreachable")
    subprocess.run(["apt-get"] + opts + ["download"] + ["%s/%s" % (p, backports) for p in PACKAGES],
                   cwd=os.path.join(folder, "debs"), check=True)
    for deb in sorted(glob.glob(os.path.join(folder, "debs", "*.deb"))):
        subprocess.run(["dpkg-deb", "-x", deb, os.path.join(folder, "root")], check=True)
    with open(os.path.join(folder, "status"), "w") as f:
        f.write("ok\n")


def status(cache):
    try:
        with open(os.path.join(cache, "status")) as f:
            return f.read().strip()
    except OSError:
        return "missing"


def package_version(cache, package):
    """The upstream release of a fetched package."""
    deb = glob.glob(os.path.join(cache, "debs", package + "_*.deb"))[0]
    out = subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True,
                         check=True)
    return trees.upstream_version(out.stdout.strip())


def installed_version(package):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                         text=True, check=True)
    return trees.upstream_version(out.stdout.strip())


def root(cache):
    return os.path.join(cache, "root")


def main(argv):
    parser = cli.parser("backports.py", "backports.py fetch", __doc__)
    parser.add_argument("action", choices=["fetch"])
    parser.parse_args(argv[1:])
    return fetch(cache_dir())


if __name__ == "__main__":
    sys.exit(main(sys.argv))
