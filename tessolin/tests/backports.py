"""Fetches another PipeWire release (Debian's bookworm-backports suite) into the user's cache.

The system's packages and apt state stay untouched: apt-get runs with a private
sources list, lists folder and cache, and the packages are only unpacked with
dpkg -x. The archive URI is the one the machine's apt sources already use. The
release is fetched once, into a temporary folder that is renamed when complete,
and reused afterwards.

    backports.py fetch

On success the cache's status file holds "ok"; when the archive cannot be
reached nothing is kept and the command exits with 77 (skipped).
"""

import fcntl
import glob
import os
import shutil
import subprocess
import sys

import harness
import rootfs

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


def write_status(cache, text):
    with open(os.path.join(cache, "status"), "w") as f:
        f.write(text + "\n")


def cache_dir():
    return os.path.join(rootfs.user_cache(), "pipewire-backports")


def fetch(cache):
    """Fetches the release into cache unless a complete earlier fetch is there."""
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    with open(cache + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another test run may be fetching it
        if status(cache) == "ok":
            print("reusing %s" % cache)
            return 0
        for leftover in glob.glob(cache + ".tmp-*"):
            shutil.rmtree(leftover, ignore_errors=True)
        tmp = "%s.tmp-%d" % (cache, os.getpid())
        made = _fetch_into(tmp)
        if made != 0:
            shutil.rmtree(tmp, ignore_errors=True)
            return made
        shutil.rmtree(cache, ignore_errors=True)  # an incomplete one of old
        os.rename(tmp, cache)
        return 0


def _fetch_into(folder):
    backports = rootfs.codename() + "-backports"
    for sub in ("lists/partial", "apt-cache/archives/partial", "debs", "root"):
        os.makedirs(os.path.join(folder, sub))
    with open(os.path.join(folder, "sources.list"), "w") as f:
        f.write("deb [signed-by=%s] %s %s main\n" % (rootfs.KEYRING, rootfs.archive_uri(), backports))
    opts = apt_options(folder)
    update = subprocess.run(["apt-get"] + opts + ["update"], capture_output=True, text=True)
    if not glob.glob(os.path.join(folder, "lists", "*_Packages*")):
        sys.stdout.write(update.stdout + update.stderr)
        print("archive unreachable: skipped")
        return harness.SKIP
    subprocess.run(["apt-get"] + opts + ["download"] + ["%s/%s" % (p, backports) for p in PACKAGES],
                   cwd=os.path.join(folder, "debs"), check=True)
    for deb in sorted(glob.glob(os.path.join(folder, "debs", "*.deb"))):
        subprocess.run(["dpkg-deb", "-x", deb, os.path.join(folder, "root")], check=True)
    write_status(folder, "ok")
    return 0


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
    return harness.upstream_version(out.stdout.strip())


def installed_version(package):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                         text=True, check=True)
    return harness.upstream_version(out.stdout.strip())


def root(cache):
    return os.path.join(cache, "root")


if __name__ == "__main__":
    if sys.argv[1:] != ["fetch"]:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(fetch(cache_dir()))
