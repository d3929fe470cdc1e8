"""dravlet's Windows zip as users meet it.

    test_zip.py version=V packages=DIR man=DIR exe=PATH runner=PATH CASE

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
        if names != [folder + "README.txt", folder + "dravlet-runner.exe", folder + "dravlet.exe"]:
            return ["zip holds %s" % names]
        readme = z.read(folder + "README.txt")
        for name, built in (("dravlet.exe", opts["exe"]), ("dravlet-runner.exe", opts["runner"])):
            with open(built, "rb") as f:
                if z.read(folder + name) != f.read():
                    problems.append("the zipped %s is not the one the build made" % name)
    text = readme.decode("ascii")
    if "\r\n" not in text or re.search(r"[^\r]\n", text):
        problems.append("README.txt does not have Windows line ends throughout")
    rendered = render(os.path.join(opts["man"], "dravlet.1"), "ascii")[0]
    if text.replace("\r\n", "\n") != rendered:
        problems.append("README.txt is not the rendering of dravlet.1")
    for must in ("dravlet.txt", "ok check", "FAIL check (line number, lasterr error)",
                 "FAIL xproc-spawn (lasterr error)", "info timeout_10x5ms_ms=n",
                 "info pingpong_roundtrips_per_s=n", "info sem_pairs_per_s=n", "SUMMARY pass=p fail=f",
                 "EXIT STATUS", "GetLastError", "could not be recorded in full", "Runs side by side",
                 "dravlet-runner --runs N", "manifest.json"):
        if must not in " ".join(text.split()):
            problems.append("README.txt does not say %r" % must)
    return problems


if __name__ == "__main__":
    sys.exit(harness.main_for({"zip-contents": zip_contents}))
