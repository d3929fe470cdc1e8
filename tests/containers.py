"""Containers for the kit's tests: podman with a configuration of the tests'
own (CONTAINERS_CONF and CONTAINERS_STORAGE_CONF; the machine's is never
touched), and the images the tests run in, made here (no registry is
reachable) and kept in the kit's cache:

    debian:bookworm      the kit's minimal bookworm tree (kit.trees), imported:
                         a clean Debian 12
    the helper image     gitlab-ci-local's (docker.io/firecow/gitlab-ci-local-util),
                         which it only needs bash and rsync of: debian:bookworm
                         with rsync
    kit-merge:KEY        debian:bookworm after the kit's setup.sh --for merge
    kit-builder:KEY      kit-merge:KEY after the kit's setup.sh --for matrix

KEY is a digest of the tree and of setup.sh: a setup.sh that changes makes
new images, from the clean tree, so that the images prove what setup.sh
installs on a fresh Debian 12, and a warm test run installs nothing.

What this machine needs, found here: podman 4.3 from Debian 12 with runc and
cgroupfs (its default runtime, crun, refuses this kernel's hybrid cgroup
layout), no default ulimits (podman's ask for more open files and processes
than the machine's hard limits allow), events logged to a file.
"""

import contextlib
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys

import cpu_shares
from kit import folders, procs, trees

CONF = """\
[containers]
default_ulimits = []
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
"""
HELPER = "docker.io/firecow/gitlab-ci-local-util:latest"
DEBIAN = "docker.io/library/debian:bookworm"
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Unavailable(Exception):
    """Containers cannot be had here: the test reports itself skipped, saying why."""


def home():
    return os.path.join(folders.user_cache(), "podman")


def environment():
    """The environment podman runs in, with the tests' own configuration."""
    os.makedirs(home(), exist_ok=True)
    conf = os.path.join(home(), "containers.conf")
    storage = os.path.join(home(), "storage.conf")
    with open(conf, "w") as f:
        f.write(CONF)
    graphroot = os.path.join(home(), "storage")
    # The runtime's state and sockets: a short path (a socket's holds at most 108 bytes),
    # one per store.
    runroot = "/run/kit-podman-%s" % _digest(graphroot)[:8]
    with open(storage, "w") as f:
        f.write('[storage]\ndriver = "overlay"\ngraphroot = "%s"\nrunroot = "%s"\n' % (graphroot, runroot))
    return dict(os.environ, CONTAINERS_CONF=conf, CONTAINERS_STORAGE_CONF=storage)


def podman(args, timeout=120, check=True, **popen):
    """podman with the tests' configuration; its procs.Result."""
    result = procs.run(["podman"] + args, env=environment(), timeout=timeout, **popen)
    if check and result.status != 0:
        raise RuntimeError("podman %s failed (%d): %s" % (" ".join(args[:3]), result.status,
                                                         (result.stderr.strip().splitlines() or ["?"])[-1]))
    return result


def _exists(image):
    return podman(["image", "exists", image], check=False).status == 0


def _digest(*texts):
    return hashlib.sha256("\0".join(texts).encode()).hexdigest()[:12]


def _setup_digest():
    with open(os.path.join(TOP, "scripts", "setup.sh")) as f:
        return _digest(f.read())


# The machine's own store of downloaded packages: apt in a container takes what
# it has from there instead of downloading it again. What gets installed is the
# clean tree's apt's choice all the same.
APT_ARCHIVES = "/var/cache/apt/archives"


def _commit_after(base, image, command, volumes=(), timeout=1200):
    """image: base after command ran in it; made whole or not at all."""
    name = "kit-make-%d" % os.getpid()
    podman(["rm", "-f", name], check=False)
    args = ["run", "--name", name]
    for host, inside in volumes:
        args += ["--volume", "%s:%s:ro" % (host, inside)]
    if os.path.isdir(APT_ARCHIVES):
        args += ["--volume", "%s:%s" % (APT_ARCHIVES, APT_ARCHIVES)]
    try:
        ran = podman(args + [base] + command, timeout=timeout, check=False)
        if ran.status != 0:
            raise RuntimeError("making %s: %s failed (%d):\n%s" % (image, " ".join(command), ran.status,
                                                                   (ran.stdout + ran.stderr)[-3000:]))
        podman(["commit", "-q", name, image], timeout=600)
    finally:
        podman(["rm", "-f", name], check=False)


def images(progress=print):
    """{"debian", "helper", "merge", "builder"}: the images' names, each made once
    and cached. Unavailable when podman or the clean tree cannot be had."""
    if shutil.which("podman") is None:
        raise Unavailable("no podman")
    try:
        tree = trees.tree("bookworm", progress=progress)
    except trees.Unavailable as e:
        raise Unavailable("no clean bookworm tree: %s" % e)
    made_from = _digest(os.path.basename(tree.folder), str(tree.info.get("made")))
    key = _digest(made_from, _setup_digest())
    names = {"debian": DEBIAN, "helper": HELPER, "merge": "localhost/kit-merge:%s" % key,
             "builder": "localhost/kit-builder:%s" % key}
    with _one_maker():  # the others find the images made
        clean = "localhost/kit-debian:%s" % made_from
        if not _exists(clean):
            progress("importing the clean bookworm tree as %s" % clean)
            tar = subprocess.Popen(["tar", "-C", tree.root, "-c", "."], stdout=subprocess.PIPE)
            imported = subprocess.run(["podman", "import", "-", clean], stdin=tar.stdout, env=environment(),
                                      capture_output=True, timeout=600)
            tar.stdout.close()
            if tar.wait() != 0 or imported.returncode != 0:
                raise RuntimeError("podman import of the bookworm tree failed: %s" % imported.stderr[-500:])
        podman(["tag", clean, DEBIAN])
        if not _exists(HELPER):
            progress("making gitlab-ci-local's helper image")
            _commit_after(DEBIAN, HELPER, ["sh", "-c", "apt-get update -q && apt-get install -y -q "
                                           "--no-install-recommends rsync && apt-get clean"])
        # The builder's is made from the merge's: what --for matrix installs beside what
        # --for merge did, both into the clean tree alone.
        scripts = os.path.join(TOP, "scripts")
        for name, base, level in (("merge", DEBIAN, "merge"), ("builder", names["merge"], "matrix")):
            if not _exists(names[name]):
                progress("making %s: the clean tree after setup.sh --for %s" % (names[name], level))
                _commit_after(base, names[name], ["bash", "/kit-scripts/setup.sh", "--for", level],
                              volumes=[(scripts, "/kit-scripts")])
        _prune(set(names.values()) | {clean})
    return names


@contextlib.contextmanager
def _one_maker():
    """The images' lock, held: one maker of them at a time."""
    os.makedirs(home(), exist_ok=True)
    with open(os.path.join(home(), "images.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def after_maker():
    """Returns once no other process is making the images: on a cold cache that takes
    minutes of the processor and the disk, which a test whose Wine runs are timed waits
    out."""
    with _one_maker():
        pass


def _prune(keep):
    """The kit's images of earlier trees and setup.sh go (a builder's is 3 GB), with
    their layers."""
    listed = podman(["images", "--format", "{{.Repository}}:{{.Tag}}"]).stdout.split()
    old = [image for image in listed if image.startswith("localhost/kit-") and image not in keep]
    if old:
        podman(["rmi", "-f"] + old, timeout=300)
        podman(["image", "prune", "-f"], timeout=300)


def low_priority():
    """Within: the containers started (with cgroupfs, podman puts each in a cgroup of its
    own under libpod_parent), together, weigh as one process at nice 10: they take the time
    that the host's timed Wine runs leave. (Niceness would not do: podman and its
    containers are sessions and cgroups of their own.) Tests that start containers hold
    CTest's podman lock, so no other changes the weight meanwhile."""
    return cpu_shares.weighing("libpod_parent", 0.1)


def copy_of_kit(folder):
    """The kit's files as its repository holds them (no build, no cache) in folder."""
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=TOP, capture_output=True, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        shutil.copy2(os.path.join(TOP, name), os.path.join(folder, name))
    return folder


def main():
    """Makes the images (or finds them made): 77 when they cannot be had here."""
    try:
        for role, name in sorted(images().items()):
            print("%s: %s" % (role, name))
    except Unavailable as e:
        print("skipped: %s" % e)
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
