"""Containers for the kit's tests: podman with a configuration of the tests'
own (CONTAINERS_CONF and CONTAINERS_STORAGE_CONF; the machine's is never
touched), and the images the tests run in, made here (no registry is
reachable) and kept in the kit's cache:

    debian:bookworm      the kit's minimal bookworm tree (kit.trees), imported:
                         a clean Debian 12
    the helper image     gitlab-ci-local's (docker.io/firecow/gitlab-ci-local-util),
                         which it only needs bash and rsync of: debian:bookworm
                         with rsync
    kit-merge:KEY        the kit's ci/Containerfile built on debian:bookworm
                         with LEVEL=merge
    kit-builder:KEY      the same with LEVEL=matrix: what a user makes for the
                         template's MATRIX_IMAGE

KEY is a digest of the tree, the Containerfile and setup.sh: a change to
either makes new images, from the clean tree, so that the images prove what
the Containerfile makes of a fresh Debian 12, and a warm test run installs
nothing.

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
import tempfile

from kit import folders, paths, procs, trees

CONF = """\
[containers]
default_ulimits = []
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
tmp_dir = "%s"
"""
HELPER = "docker.io/firecow/gitlab-ci-local-util:latest"
DEBIAN = "docker.io/library/debian:bookworm"
TOP = paths.TOP


class Unavailable(Exception):
    """Containers cannot be had here: the test reports itself skipped, saying why."""


def home():
    return os.path.join(folders.user_cache(), "podman")


def environment():
    """The environment podman runs in, with the tests' own configuration."""
    os.makedirs(home(), exist_ok=True)
    conf = os.path.join(home(), "containers.conf")
    storage = os.path.join(home(), "storage.conf")
    graphroot = os.path.join(home(), "storage")
    runroot = _runroot(graphroot)
    # The engine's own state beside the store's: a store made anew (a new cache) never meets
    # the state of one that is gone.
    with open(conf, "w") as f:
        f.write(CONF % os.path.join(runroot, "libpod"))
    with open(storage, "w") as f:
        f.write('[storage]\ndriver = "overlay"\ngraphroot = "%s"\nrunroot = "%s"\n' % (graphroot, runroot))
    return dict(os.environ, CONTAINERS_CONF=conf, CONTAINERS_STORAGE_CONF=storage)


def _runroot(graphroot):
    """The runtime's state and sockets of a store: a short path (a socket's holds at most
    108 bytes), one per store."""
    return "/run/kit-podman-%s" % _digest(graphroot)[:8]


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


CONTAINERFILE = os.path.join(TOP, "ci", "Containerfile")


def _inputs_digest():
    """The digest of what the kit's images are made of, beside the clean tree."""
    texts = []
    for path in (CONTAINERFILE, os.path.join(TOP, "scripts", "setup.sh"), os.path.join(TOP, ".dockerignore")):
        with open(path) as f:
            texts.append(f.read())
    return _digest(*texts)


# The machine's own store of downloaded packages: apt in a container takes what
# it has from there instead of downloading it again. What gets installed is the
# clean tree's apt's choice all the same.
APT_ARCHIVES = "/var/cache/apt/archives"


def _build(image, args, context, timeout=1200):
    """image: podman build of the context with args; made whole or not at all."""
    volumes = ["--volume", "%s:%s" % (APT_ARCHIVES, APT_ARCHIVES)] if os.path.isdir(APT_ARCHIVES) else []
    built = podman(["build", "--quiet", "--pull=never", "--tag", image] + volumes + args + [context],
                   timeout=timeout, check=False)
    if built.status != 0:
        raise RuntimeError("making %s: podman build failed (%d):\n%s" % (image, built.status,
                                                                        (built.stdout + built.stderr)[-3000:]))


# No apt-get clean: the store of downloaded packages is the machine's (APT_ARCHIVES, mounted
# while the image is made, never part of it), and cleaning it would make every image after
# this one download its packages again.
HELPER_FILE = """FROM %s
RUN apt-get update -q && apt-get install -y -q --no-install-recommends rsync
""" % DEBIAN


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
    key = _digest(made_from, _inputs_digest())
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
            with tempfile.TemporaryDirectory() as context:
                with open(os.path.join(context, "Containerfile"), "w") as f:
                    f.write(HELPER_FILE)
                _build(HELPER, [], context)
        # Both from the clean tree, each with what its level installs, as a user makes them.
        for name, level in (("merge", "merge"), ("builder", "matrix")):
            if not _exists(names[name]):
                progress("making %s: ci/Containerfile with LEVEL=%s" % (names[name], level))
                _build(names[name], ["--file", CONTAINERFILE, "--build-arg", "BASE=" + DEBIAN,
                                     "--build-arg", "LEVEL=" + level], TOP)
        _prune(set(names.values()) | {clean})
    return names


@contextlib.contextmanager
def _one_maker():
    """The images' lock, held: one maker of them at a time."""
    os.makedirs(home(), exist_ok=True)
    with open(os.path.join(home(), "images.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def _prune(keep):
    """The kit's images of earlier trees and setup.sh go (a builder's is 3 GB), with
    their layers."""
    listed = podman(["images", "--format", "{{.Repository}}:{{.Tag}}"]).stdout.split()
    old = [image for image in listed if image.startswith("localhost/kit-") and image not in keep]
    if old:
        podman(["rmi", "-f"] + old, timeout=300)
        podman(["image", "prune", "-f"], timeout=300)


def copy_of_kit(folder):
    """The kit's files as its repository holds them (no build, no cache) in folder."""
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=TOP, capture_output=True, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        shutil.copy2(os.path.join(TOP, name), os.path.join(folder, name))
    return folder


def remove_store():
    """Removes the tests' store (its containers, images and layers) and its runtime state:
    for a cache that goes whole, as CI's does."""
    if not os.path.isdir(home()):
        return
    if shutil.which("podman") is not None:
        podman(["system", "reset", "--force"], timeout=600, check=False)
    shutil.rmtree(_runroot(os.path.join(home(), "storage")), ignore_errors=True)
    folders.remove(home())


def main(argv):
    """Makes the images (or finds them made): 77 when they cannot be had here. With
    --remove-store, removes them and their store instead."""
    if argv[1:] == ["--remove-store"]:
        remove_store()
        return 0
    if argv[1:]:
        print("usage: containers.py [--remove-store]", file=sys.stderr)
        return 2
    try:
        for role, name in sorted(images().items()):
            print("%s: %s" % (role, name))
    except Unavailable as e:
        print("skipped: %s" % e)
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
