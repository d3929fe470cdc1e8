"""Where the kit's parts are: the checkout's root, the catalogue, and the
programs as the build's presets leave them. Every tool and script asks here;
scripts through the command line:

    python3 -m kit.paths dravlet      # prints build/mingw/dravlet/dravlet.exe, absolute
"""

import argparse
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(TOP, "build")
CATALOGUE = os.path.join(TOP, "dravlet", "catalogue.tsv")

# Each program: the preset that builds it and its path under that preset's folder.
PROGRAMS = {
    "tessolin": ("linux", "tessolin/tessolin"),
    "dravlet": ("mingw", "dravlet/dravlet.exe"),
    "probes": ("mingw", "probes/dravlet-probes.exe"),
    "runner": ("mingw", "runner/dravlet-runner.exe"),
    # the checker built for the host against the Win32 test layer, short loops
    "layer-checker": ("linux", "win32layer/dravlet_host_short_loops"),
    # the probes' program built for the host against the Win32 test layer
    "layer-probes": ("linux", "win32layer/dravlet_probes_host"),
}


def built(name):
    preset, path = PROGRAMS[name]
    return os.path.join(BUILD, preset, *path.split("/"))


def preset_of(name):
    return PROGRAMS[name][0]


def script(name):
    return os.path.join(TOP, "scripts", name)


def main():
    parser = argparse.ArgumentParser(prog="python3 -m kit.paths",
                                     description="Print where a built program of the kit is (or the root).")
    parser.add_argument("what", choices=["top"] + sorted(PROGRAMS))
    parser.add_argument("--preset", action="store_true", help="print the preset that builds it instead")
    args = parser.parse_args()
    if args.what == "top":
        if args.preset:
            parser.error("the root has no preset")
        print(TOP)
    else:
        print(preset_of(args.what) if args.preset else built(args.what))


if __name__ == "__main__":
    sys.exit(main())
