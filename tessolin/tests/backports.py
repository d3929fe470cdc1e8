"""Another PipeWire release for the tests: the packages of Debian's backports
of the system's release, fetched once into the user's cache and used
unpacked, without touching the system's packages or apt state
(kit.trees.unpacked).

    backports.py fetch      fetch them (exit status 77, skipped, when the
                            archive cannot be reached)
"""

import sys

import harness
from kit import cli, trees

PACKAGES = ["pipewire", "pipewire-bin", "libpipewire-0.3-0", "libpipewire-0.3-modules",
            "libspa-0.2-modules", "libpipewire-0.3-common"]


def release():
    """The unpacked release (kit.trees.Unpacked); trees.Unavailable when it is
    not in the cache and the archive cannot be reached."""
    return trees.unpacked(trees.codename() + "-backports", PACKAGES, progress=print)


def main(argv):
    parser = cli.parser("backports.py", "backports.py fetch", __doc__)
    parser.add_argument("action", choices=["fetch"])
    parser.parse_args(argv[1:])
    try:
        print("the release is in %s" % release().folder)
    except trees.Unavailable as e:
        print("%s: skipped" % e)
        return harness.SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
