"""dravlet's Windows zip as users meet it.

    test_zip.py version=V packages=DIR man=DIR exe=PATH probes=PATH runner=PATH CASE

packages is the folder the zip was made into, man the folder of the configured
manual pages, exe the executable the cross build made.
"""

import os
import re
import sys
import zipfile

import harness
from test_package import render


def zip_contents(opts):
    path = os.path.join(opts["packages"], "dravlet-%s-win64.zip" % opts["version"])
    folder = "dravlet-%s-win64/" % opts["version"]
    problems = []
    with zipfile.ZipFile(path) as z:
        names = sorted(z.namelist())
        if names != [folder + "MANUAL.txt", folder + "README.txt", folder + "dravlet-probes.exe",
                     folder + "dravlet-runner.exe", folder + "dravlet.exe"]:
            return ["zip holds %s" % names]
        manual = z.read(folder + "MANUAL.txt")
        readme = z.read(folder + "README.txt")
        for name, built in (("dravlet.exe", opts["exe"]), ("dravlet-probes.exe", opts["probes"]),
                            ("dravlet-runner.exe", opts["runner"])):
            with open(built, "rb") as f:
                if z.read(folder + name) != f.read():
                    problems.append("the zipped %s is not the one the build made" % name)
    for name, data in (("MANUAL.txt", manual), ("README.txt", readme)):
        if b"\r\n" not in data or re.search(rb"[^\r]\n", data):
            problems.append("%s does not have Windows line ends throughout" % name)
    text = manual.decode("ascii")
    rendered = render(os.path.join(opts["man"], "dravlet.1"), "ascii")[0]
    if text.replace("\r\n", "\n") != rendered:
        problems.append("MANUAL.txt is not the rendering of dravlet.1")
    for must in ("dravlet.txt", "ok check", "FAIL check (line number, lasterr error)",
                 "FAIL xproc-spawn (lasterr error)", "info timeout_10x5ms_ms=n",
                 "info pingpong_roundtrips_per_s=n", "info sem_pairs_per_s=n", "SUMMARY pass=p fail=f",
                 "EXIT STATUS", "GetLastError", "could not be recorded in full", "Runs side by side",
                 "dravlet-runner --runs N", "manifest.json"):
        if must not in " ".join(text.split()):
            problems.append("MANUAL.txt does not say %r" % must)
    # The README is for a Windows user: how to run each program and read its status, what to
    # bring back and how it is merged; every name whole (no word broken at a line's end); the
    # catalogue's facts filled in.
    said = readme.decode("ascii")
    for must in ("start /wait dravlet.exe", "echo %ERRORLEVEL%", "dravlet-runner.exe --runs 20 --name office-pc "
                 "--out runs", "manifest.json", "bash scripts/matrix.sh merge runs build/matrix --out merged",
                 "timeout-5ms-sane", "dravlet %s for Windows" % opts["version"], "1 to 27", "40 to 499 ms",
                 "start /wait dravlet-probes.exe", "type dravlet-probes.txt", "the probes: 24 more",
                 "info unproved NAME"):
        if must not in said:
            problems.append("README.txt does not say %r" % must)
    if "@" in said or re.search(r"[A-Za-z]-\r\n\s*[a-z]", said):
        problems.append("README.txt holds a placeholder left unfilled, or a word broken at a line's end")
    return problems


if __name__ == "__main__":
    sys.exit(harness.main_for({"zip-contents": zip_contents}))
