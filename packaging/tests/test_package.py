"""tessolin's Debian package as users meet it, and both manual pages.

    test_package.py version=V packages=DIR man=DIR CASE

packages is the folder the package was made into; man holds the configured
manual pages (tessolin.1, dravlet.1).
"""

import gzip
import os
import re
import shutil
import subprocess
import sys

import harness
from kit import folders, procs, results, sandbox, trees

MAN_SECTIONS = {
    "tessolin": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES",
                 "SEE ALSO"],
    "dravlet": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "ENVIRONMENT",
                "EXAMPLES", "SEE ALSO"],
}
DEB_FILES = {"./usr/bin/tessolin", "./usr/share/man/man1/tessolin.1.gz", "./usr/share/doc/tessolin/copyright",
             "./usr/share/doc/tessolin/changelog.gz"}
DEP5 = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
LIBPIPEWIRE = "*/libpipewire-0.3.so.0"


def deb_path(opts):
    return os.path.join(opts["packages"], "tessolin_%s_amd64.deb" % opts["version"])


def render(page, device="utf8"):
    """groff's rendering of a manual page and its warnings (with every warning on)."""
    out = subprocess.run(["groff", "-man", "-T" + device, "-ww", "-P-cbou", page], capture_output=True,
                         text=True)
    return out.stdout, out.stderr


def manual_pages(opts):
    problems = []
    for page, sections in MAN_SECTIONS.items():
        path = os.path.join(opts["man"], page + ".1")
        text, warnings = render(path)
        if warnings:
            problems.append("%s.1 renders with warnings:\n%s" % (page, warnings))
        headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
        missing = [s for s in sections if s not in headings]
        if missing:
            problems.append("%s.1 lacks the sections %s" % (page, missing))
        with open(path) as f:
            th = re.search(r'^\.TH \S+ 1 \S+ "(\S+) (\S+)"', f.read(), re.M)
        if th is None or th.groups() != (page, opts["version"]):
            problems.append("%s.1: .TH names %s, not %s %s" % (page, th and th.groups(), page, opts["version"]))
    # The line formats stand in dravlet's page, in the order and with the line
    # numbers the checker uses.
    text = render(os.path.join(opts["man"], "dravlet.1"))[0]
    for name, line in results.CATALOGUE:
        if not re.search(r"\b%s %d\b" % (re.escape(name), line), text):
            problems.append("dravlet.1 does not give %s with line %d" % (name, line))
    return problems


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True,
                          check=True).stdout.strip()


def deb_contents(opts):
    deb = deb_path(opts)
    if not os.path.exists(deb):
        return ["no package %s; made: %s" % (deb, os.listdir(opts["packages"]))]
    problems = []
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    files = {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}
    if files != DEB_FILES:
        problems.append("files %s, expected %s" % (sorted(files), sorted(DEB_FILES)))
    owners = {line.split()[1] for line in listing.splitlines()}
    if owners != {"root/root"}:
        problems.append("owners %s" % owners)

    fields = {f: deb_field(deb, f) for f in ("Package", "Version", "Architecture", "Section", "Priority",
                                             "Maintainer", "Depends", "Description")}
    want = {"Package": "tessolin", "Version": opts["version"], "Architecture": "amd64", "Section": "sound",
            "Priority": "optional"}
    for field, value in want.items():
        if fields[field] != value:
            problems.append("%s: %r, expected %r" % (field, fields[field], value))
    depends = {d.strip().split(" ")[0] for d in fields["Depends"].split(",")}
    if depends != {"libc6", "libpipewire-0.3-0"}:
        problems.append("Depends: %r, expected libc6 and libpipewire-0.3-0 alone" % fields["Depends"])
    if not re.fullmatch(r"[^<>]+ <[^@\s]+@[^>\s]+>", fields["Maintainer"]):
        problems.append("Maintainer: %r" % fields["Maintainer"])
    description = fields["Description"].splitlines()
    if len(description) < 3 or len(description[0]) > 80 or description[0].lower().startswith("tessolin"):
        problems.append("Description needs a synopsis and an extended part: %r" % fields["Description"])

    with folders.scratch_dir() as scratch:
        subprocess.run(["dpkg-deb", "-x", deb, scratch], check=True)
        binary = os.path.join(scratch, "usr/bin/tessolin")
        sections = subprocess.run(["readelf", "-S", "-W", binary], capture_output=True, text=True).stdout
        if ".symtab" in sections or ".debug_" in sections:
            problems.append("usr/bin/tessolin is not stripped")
        run = procs.run([binary, "--client"])
        if run.status != 0 or not run.stdout.startswith("client="):
            problems.append("the packaged tessolin --client gave %r, status %d" % (run.stdout, run.status))
        for packed in ("usr/share/man/man1/tessolin.1.gz", "usr/share/doc/tessolin/changelog.gz"):
            with open(os.path.join(scratch, packed), "rb") as f:
                header = f.read(10)
            # Byte 3: flags (FNAME is 8); bytes 4 to 7: the time stamp.
            if header[3] & 8 or header[4:8] != b"\0\0\0\0":
                problems.append("%s carries a file name or time stamp" % packed)
        with gzip.open(os.path.join(scratch, "usr/share/man/man1/tessolin.1.gz"), "rt") as f:
            with open(os.path.join(opts["man"], "tessolin.1")) as g:
                if f.read() != g.read():
                    problems.append("the packaged manual page is not the built one")
        with open(os.path.join(scratch, "usr/share/doc/tessolin/copyright")) as f:
            copyright_text = f.read()
        if not copyright_text.startswith(DEP5 + "\n") or "\nLicense: " not in copyright_text:
            problems.append("copyright is not in the machine-readable format")
        with gzip.open(os.path.join(scratch, "usr/share/doc/tessolin/changelog.gz"), "rt") as f:
            newest = f.readline()
        if not newest.startswith("tessolin (%s) " % opts["version"]):
            problems.append("changelog starts with %r" % newest)
    return problems


def deb_lintian(opts):
    # lintian leaves files of its own in its temporary folder: give it one to remove.
    with folders.scratch_dir() as scratch:
        out = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info", deb_path(opts)],
                             capture_output=True, text=True, env=dict(os.environ, TMPDIR=scratch))
    print(out.stdout, end="")
    problems = []
    if out.returncode != 0:
        problems.append("lintian reported errors or warnings (status %d):\n%s%s" %
                        (out.returncode, out.stdout, out.stderr))
    return problems


def deb_installs(opts):
    """apt installs the package in a clean bookworm tree, dependencies from the archive."""
    try:
        tree = trees.tree(trees.codename(), progress=print)
        trees.reachable(trees.codename())
    except trees.Unavailable as e:
        print("%s: skipped" % e)
        return None
    with folders.scratch_dir() as scratch:
        root = os.path.join(scratch, "root")
        subprocess.run(["cp", "-a", "--reflink=auto", tree.root, root], check=True)
        deb = os.path.basename(deb_path(opts))
        shutil.copy(deb_path(opts), os.path.join(root, "root", deb))
        install = procs.run(sandbox.argv(root, ["sh", "-c", "apt-get update -q && apt-get install -y -q ./" + deb],
                                           writable=True, chdir="/root"), timeout=600)
        if install.status != 0:
            return ["apt-get could not install the package (status %d):\n%s%s" %
                    (install.status, install.stdout[-3000:], install.stderr[-3000:])]
        library = trees.upstream_version(trees.library_version(root, LIBPIPEWIRE))
        run = procs.run(sandbox.argv(root, ["tessolin", "--client"]))
        return harness.expect(run, "client=%s\n" % library, "", 0)


CASES = {
    "manual-pages": manual_pages,
    "deb-contents": deb_contents,
    "deb-lintian": deb_lintian,
    "deb-installs-in-bookworm": deb_installs,
}


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, labels=lambda name: "unit" if name == "manual-pages" else "host"))
