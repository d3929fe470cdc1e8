"""The GitLab CI template run for real on this machine by gitlab-ci-local (from
the npm registry, pinned to a release that runs on the machine's Node.js 20,
installed once into the kit's cache), with the shell executor: a pipeline
that includes the template as a user's project does, with two builders of
quick settings and a third that fails before it reports, then the merge and
the page. Checked as a user would look at it: the template passes the schema
check and uses every variable it documents; each job's artifacts are where
the template says; the merged report names both builders and the absent one;
report.xml reads back with python3-junitparser with the right counts; the
page is there.

Skipped when npm or the registry cannot be reached, or the trees the matrix
needs cannot be had.

    test_pipeline.py top=DIR scratch=DIR CASE
"""

import json
import os
import re
import shutil
import subprocess
import sys

import harness
import junit_check
import yaml
from kit import folders, procs

# 4.55.0: the last release before a native regular-expression engine (re2) came in, which,
# with no prebuilt binary to be had from the registry, npm compiles for minutes.
GITLAB_CI_LOCAL = "gitlab-ci-local@4.55.0"
TEMPLATE = os.path.join("ci", "dravlet-tessolin.gitlab-ci.yml")
BUILDERS = ["one", "two"]
BROKEN = "broken"  # a builder that fails before it reports: --runs 0 is a bad command line


class Unavailable(Exception):
    pass


def gitlab_ci_local():
    """The gitlab-ci-local program, installed once into the kit's cache."""
    if shutil.which("npm") is None:
        raise Unavailable("no npm")
    if subprocess.run(["npm", "ping"], capture_output=True, timeout=60).returncode != 0:
        raise Unavailable("the npm registry cannot be reached")

    def install(folder):
        subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund", GITLAB_CI_LOCAL],
                       stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=600)
    made = folders.made(os.path.join(folders.user_cache(), "npm", GITLAB_CI_LOCAL.replace("@", "-")), install)
    return os.path.join(made, "node_modules", ".bin", "gitlab-ci-local")


PIPELINE = """\
include:
  - local: {template}
variables:
  DRAVLET_TESSOLIN_KIT: "{top}"
  MATRIX_RUNS: "1"
  MATRIX_ARGS: "--wines {system} --no-pipewire"
{builders}
matrix-{broken}:
  extends: .dravlet-tessolin-builder
  variables:
    MATRIX_NAME: {broken}
    MATRIX_RUNS: "0"
pages:
  extends: .dravlet-tessolin-pages
"""


def project(folder, top, pipeline_text):
    """A project of its own: the template in its place, and a pipeline."""
    os.makedirs(os.path.join(folder, "ci"))
    shutil.copy(os.path.join(top, TEMPLATE), os.path.join(folder, TEMPLATE))
    with open(os.path.join(folder, ".gitlab-ci.yml"), "w") as f:
        f.write(pipeline_text)
    for command in (["git", "init", "-q"], ["git", "add", "-A"],
                    ["git", "-c", "user.name=kit", "-c", "user.email=kit@example.invalid", "commit", "-qm", "ci"]):
        subprocess.run(command, cwd=folder, check=True)


def users_pipeline(top):
    """A user's pipeline that includes the template: two quick builders and a broken one."""
    from kit import trees
    builders = "".join("matrix-%s:\n  extends: .dravlet-tessolin-builder\n  variables:\n    MATRIX_NAME: %s\n"
                       % (name, name) for name in BUILDERS)
    return PIPELINE.format(template=TEMPLATE, top=top, system=trees.codename(), builders=builders, broken=BROKEN)


# The kit's own pipeline's jobs (its pages job runs on the default branch alone).
OWN_JOBS = ["packages", "tests", "matrix-builder-a", "matrix-builder-b", "dravlet-tessolin-merge"]


def own_pipeline(program, scratch, top):
    """The kit's own .gitlab-ci.yml, made of the template, passes the schema check too."""
    folder = os.path.join(scratch, "own")
    with open(os.path.join(top, ".gitlab-ci.yml")) as f:
        project(folder, top, f.read())
    listed = procs.run([program, "--list", "--json-schema-validation"], cwd=folder, timeout=120)
    jobs = [line.split()[0] for line in listed.stdout.splitlines()[1:] if line.strip()]
    if listed.status != 0 or jobs[-len(OWN_JOBS):] != OWN_JOBS:
        return ["the kit's own pipeline: exit %d, jobs %s, expected %s\n%s" % (listed.status, jobs, OWN_JOBS,
                                                                               listed.stderr)]
    return []


def documented_and_used(top):
    """Every variable the template's opening comment lists has a default and is used."""
    with open(os.path.join(top, TEMPLATE)) as f:
        text = f.read()
    listed = re.findall(r"^#   ([A-Z_]+)\s", text.split("# Variables, with their defaults:", 1)[1], re.M)
    defaults = yaml.safe_load(text)["variables"]
    body = "\n".join(line for line in text.splitlines() if not line.startswith("#") and not line.startswith("  MATRIX")
                     and not line.startswith("  DRAVLET"))
    problems = []
    if sorted(listed) != sorted(defaults):
        problems.append("the template lists %s, its variables are %s" % (sorted(listed), sorted(defaults)))
    for name in listed:
        if not re.search(r"\$%s\b|\$\{%s\}" % (name, name), body):
            problems.append("the template documents %s but never uses it" % name)
    return problems


def pipeline(opts):
    try:
        program = gitlab_ci_local()
    except Unavailable as e:
        print("%s: skipped" % e)
        return None
    shutil.rmtree(os.path.join(opts["scratch"], "own"), ignore_errors=True)
    base = os.path.join(opts["scratch"], "pipeline")
    shutil.rmtree(base, ignore_errors=True)
    project(base, opts["top"], users_pipeline(opts["top"]))
    problems = documented_and_used(opts["top"]) + own_pipeline(program, opts["scratch"], opts["top"])
    listed = procs.run([program, "--list", "--json-schema-validation"], cwd=base, timeout=120)
    print(listed.stdout)
    if listed.status != 0:
        return problems + ["the template fails gitlab-ci-local's schema check:\n%s%s" % (listed.stdout,
                                                                                         listed.stderr)]
    # One job at a time: the builders then find their Wine's prefix made, and take turns with it.
    ran = procs.run([program, "--shell-isolation", "--concurrency", "1"], cwd=base, timeout=900)
    print(ran.stdout[-6000:] + ran.stderr[-2000:])
    if "Unavailable" in ran.stdout or "cannot be made" in ran.stdout:
        print("the matrix's trees cannot be had: skipped")
        return None
    # The merge names the absent builder: a failed case, and a failed merge job.
    if ran.status == 0:
        problems.append("the pipeline passed, with a builder that did not report")
    return problems + artifacts(base)


def artifacts(base):
    """Each job's artifacts where the template says, and the merged report as a user reads it."""
    problems = []
    kept = os.path.join(base, ".gitlab-ci-local", "artifacts")
    for name in BUILDERS:
        if not os.path.isfile(os.path.join(kept, "matrix-" + name, "matrix", name, "report.json")):
            problems.append("the builder %s's artifacts hold no matrix/%s/report.json" % (name, name))
    if not os.path.isdir(os.path.join(kept, "matrix-" + BROKEN, "matrix", BROKEN)):
        problems.append("the builder that failed left no folder")
    merged = os.path.join(kept, "dravlet-tessolin-merge", "matrix-merged")
    for report in ("report.html", "report.md", "report.json", "report.xml", "report.svg"):
        if not os.path.isfile(os.path.join(merged, report)):
            problems.append("the merge's artifacts hold no matrix-merged/%s" % report)
    if not os.path.isfile(os.path.join(kept, "pages", "public", "index.html")):
        problems.append("the page's artifacts hold no public/index.html")
    if problems:
        return problems
    with open(os.path.join(merged, "report.json")) as f:
        report = json.load(f)
    machines = sorted(m["name"] for m in report["machines"])
    absent = [a["name"] for a in report["absent"]]
    if machines != BUILDERS or absent != [BROKEN]:
        problems.append("the merged report names machines %s and absent %s" % (machines, absent))
    problems += junit_check.agrees(os.path.join(merged, "report.xml"), report)
    got, counts = junit_check.read(os.path.join(merged, "report.xml"))
    if counts["failures"] != 1 or got.get(("builders without a report", BROKEN), ("?",))[0] != "failed":
        problems.append("report.xml: %d failures, the absent builder %s" % (
            counts["failures"], got.get(("builders without a report", BROKEN))))
    with open(os.path.join(merged, "report.md"), encoding="utf-8") as f:
        md = f.read()
    print(md.split("\n\n")[1])  # the machines' table
    return problems


if __name__ == "__main__":
    sys.exit(harness.main_for({"gitlab-pipeline": pipeline}))
