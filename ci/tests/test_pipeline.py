"""The GitLab CI template run for real on this machine by gitlab-ci-local (from
the npm registry, pinned to a release that runs on Debian 12's Node.js,
installed once into the kit's cache), checked as a user would look at it.

    gitlab-pipeline         the shell executor: a user's pipeline that includes
                            the template, in a project whose own source holds a
                            folder matrix/tests (as the kit's own does), its
                            merge fetching the kit from a repository at a pinned
                            commit, the builders using a kit the runner holds, with two
                            builders of quick settings, one that fails before it
                            reports, one that its deadline cuts short, and one
                            that is expected but has no job (as when its runner
                            never ran it), then the merge and the page. The
                            template passes the schema check and uses every
                            variable it documents; the kit's own pipeline passes
                            it too; each job's artifacts are where the template
                            says; the merged report names every builder as what
                            it was; report.xml reads back with the right counts.
    gitlab-pipeline-podman, gitlab-pipeline-podman-privileged
                            the Docker executor as most users run it, with podman
                            as the container engine (tests/containers.py): a
                            project with the kit checked out as kit/, a builder
                            of one run in its image, the merge in its own (each
                            made from a clean Debian 12 by the kit's setup.sh),
                            and the page. Unprivileged, the builder can make no
                            namespace: the system's Wine and PipeWire run, every
                            cell of a release tree is reported as not run, saying
                            why; privileged, trixie's Wine runs in its tree.
    gitlab-pipeline-until-sure
                            the shell executor, a builder until sure over a
                            stand-in Wine, twice: the first pipeline's deadline
                            cuts it short, with its runs in GitLab's cache; the
                            second pipeline's job takes them up and decides.
    gitlab-pipeline-history the shell executor, the history job over seven
                            pipelines, each merge's report a night of a
                            made-up history (kit/series.py) whose event-pulse
                            begins to fail at night 5: the cache keeps the
                            last five reports; the first pipeline's job says
                            the history begins with the second, the next ones
                            find nothing until night 5's, whose job fails on
                            the change it finds; history.md in the artifacts.
    run-in-container        the README's run command in a privileged container
                            of the builder's image: a fresh machine's first run.

Skipped when npm or its registry, podman, or the archive cannot be had.

    test_pipeline.py top=DIR scratch=DIR CASE
"""

import json
import os
import re
import shutil
import subprocess
import sys

import containers
import harness
import junit_check
import stand_in_wine
import yaml
from kit import folders, procs, sandbox, trees
from matrix.asked import options

# 4.55.0: the last release before a native regular-expression engine (re2) came in, which,
# with no prebuilt binary to be had from the registry, npm compiles for minutes.
GITLAB_CI_LOCAL = "gitlab-ci-local@4.55.0"
TEMPLATE = os.path.join("ci", "dravlet-tessolin.gitlab-ci.yml")
ROOT = "dravlet-tessolin-matrix"
MERGED = "dravlet-tessolin-merged"
SYSTEM = trees.codename()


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


def project(folder, pipeline_text, template_from=None):
    """A project of its own, a git repository: a pipeline, and the template in its
    place, as a shell runner takes it: gitlab-ci-local would start a container for a
    job's image, which a shell runner ignores, so the copy leaves the images out."""
    os.makedirs(folder, exist_ok=True)
    if template_from:
        os.makedirs(os.path.join(folder, "ci"))
        with open(os.path.join(template_from, TEMPLATE)) as f:
            text = f.read()
        with open(os.path.join(folder, TEMPLATE), "w") as f:
            f.write(re.sub(r"^  image: \$MATRIX_IMAGE\n", "", text, flags=re.M))
    with open(os.path.join(folder, ".gitlab-ci.yml"), "w") as f:
        f.write(pipeline_text)
    for command in (["git", "init", "-q"], ["git", "add", "-A"],
                    ["git", "-c", "user.name=kit", "-c", "user.email=kit@example.invalid", "commit", "-qm", "ci"]):
        subprocess.run(command, cwd=folder, check=True)


def builder(name, **variables):
    lines = "matrix-%s:\n  extends: .dravlet-tessolin-builder\n  variables:\n    MATRIX_NAME: %s\n" % (name, name)
    return lines + "".join("    %s: \"%s\"\n" % item for item in variables.items())


# ---- the shell executor ----

# The builders of the shell pipeline and what each must come out as in the merged report.
QUICK = ["one"]
BROKEN = "broken"  # fails before it reports: --runs 0 is a bad command line
SLOW = "slow"      # its deadline cuts it short
SLOW_DEADLINE = 15
GHOST = "ghost"    # expected, but no job ever ran: no folder at all
WINDOWS = "windows-wine"  # the Windows builder's runner, run here under Wine as it would run on Windows
# The Windows builder's job runs PowerShell on GitLab's Windows runners, which are not here: in its
# place, a job that runs the same runner with the same arguments under Wine, from the same build job.
SHELL_PIPELINE = """\
include:
  - local: {template}
variables:
  DRAVLET_TESSOLIN_KIT: "{top}"
  MATRIX_RUNS: "1"
  MATRIX_ARGS: "--wines {system} --no-pipewire"
  MATRIX_BUILDERS: "{expected}"
{builders}pages:
  extends: .dravlet-tessolin-pages
# The merge fetches the kit at a pinned commit, as a project of a user's does.
dravlet-tessolin-merge:
  variables:
    DRAVLET_TESSOLIN_KIT: fetched-kit
    DRAVLET_TESSOLIN_URL: "{kit_url}"
    DRAVLET_TESSOLIN_REF: "{kit_ref}"
dravlet-tessolin-windows-programs:
  extends: .dravlet-tessolin-windows-programs
matrix-{windows}:
  stage: test
  needs:
    - job: dravlet-tessolin-windows-programs
      artifacts: true
  script:
    - mkdir -p dravlet-tessolin-matrix/{windows}
    # The job's folder as a drive of its own, as short as a Windows runner's: under a deep
    # checkout its runs' folders would be past a Windows path.
    - sh "{top}/kit/wine.sh" warm "{prefix}"
    - sh "{top}/kit/wine.sh" drive "{prefix}" w "$PWD"
    - >-
      sh "{top}/kit/wine.sh" run "{prefix}" dravlet-tessolin-windows/dravlet-runner.exe --runs "$MATRIX_RUNS"
      --run-timeout "$MATRIX_RUN_TIMEOUT" --name {windows} --out dravlet-tessolin-matrix/{windows}
    - sh "{top}/kit/wine.sh" drive "{prefix}" w
    - sh "{top}/kit/wine.sh" finish "{prefix}"
  artifacts:
    when: always
    paths:
      - dravlet-tessolin-matrix/{windows}/
"""


def kit_repository(folder):
    """The kit's files as a git repository of their own, as the kit's project serves them; the
    commit to fetch."""
    containers.copy_of_kit(folder)
    for command in (["git", "init", "-q"], ["git", "add", "-A"],
                    ["git", "-c", "user.name=kit", "-c", "user.email=kit@example.invalid", "commit", "-qm", "kit"]):
        subprocess.run(command, cwd=folder, check=True)
    return subprocess.run(["git", "rev-parse", "HEAD"], cwd=folder, capture_output=True, text=True,
                          check=True).stdout.strip()


def shell_pipeline(top, scratch):
    builders = "".join(builder(name) for name in QUICK) + builder(BROKEN, MATRIX_RUNS="0") + \
        builder(SLOW, MATRIX_RUNS="30", MATRIX_DEADLINE=str(SLOW_DEADLINE))
    kit_url = os.path.join(scratch, "kit-repository")
    shutil.rmtree(kit_url, ignore_errors=True)
    kit_ref = kit_repository(kit_url)
    return SHELL_PIPELINE.format(template=TEMPLATE, top=top, system=SYSTEM, builders=builders, windows=WINDOWS,
                                 prefix=os.path.join(scratch, "windows-prefix"), kit_url=kit_url, kit_ref=kit_ref,
                                 expected=",".join(QUICK + [BROKEN, SLOW, GHOST, WINDOWS]))


# The kit's own pipeline's jobs (its pages job runs on the default branch alone).
OWN_JOBS = ["packages", "dravlet-tessolin-windows-programs", "tests", "matrix-builder-a", "matrix-builder-b",
            "matrix-windows", "dravlet-tessolin-merge"]


def own_pipeline(program, scratch, top):
    """The kit's own .gitlab-ci.yml, made of the template, passes the schema check too."""
    folder = os.path.join(scratch, "own")
    with open(os.path.join(top, ".gitlab-ci.yml")) as f:
        project(folder, f.read(), template_from=top)
    listed = procs.run([program, "--list", "--json-schema-validation"], cwd=folder, timeout=120)
    jobs = [line.split()[0] for line in listed.stdout.splitlines()[1:] if line.strip()]
    if listed.status != 0 or jobs[-len(OWN_JOBS):] != OWN_JOBS:
        return ["the kit's own pipeline: exit %d, jobs %s, expected %s\n%s" % (listed.status, jobs, OWN_JOBS,
                                                                               listed.stderr)]
    return []


def windows_jobs(top):
    """The Windows builder as GitLab's hosted Windows runners take it: their tag, no image (they have
    none), PowerShell lines that claim the builder's folder and run the runner with the matrix's
    variables into it, the folder kept whatever happened; and the build job whose programs it needs."""
    with open(os.path.join(top, TEMPLATE)) as f:
        jobs = gitlab_yaml(f)
    problems = []
    build, windows = jobs.get(".dravlet-tessolin-windows-programs", {}), jobs.get(".dravlet-tessolin-windows-builder", {})
    if build.get("artifacts", {}).get("paths") != ["dravlet-tessolin-windows/"] or build.get("stage") != "build":
        problems.append("the Windows programs' job: %s" % build)
    if windows.get("tags") != ["saas-windows-medium-amd64"] or "image" in windows:
        problems.append("the Windows builder's tags %s, image %s" % (windows.get("tags"), windows.get("image")))
    if windows.get("needs") != [{"job": "dravlet-tessolin-windows-programs", "artifacts": True}]:
        problems.append("the Windows builder needs %s" % windows.get("needs"))
    kept = windows.get("artifacts", {})
    if kept.get("when") != "always" or kept.get("paths") != ["%s/$MATRIX_NAME/" % ROOT]:
        problems.append("the Windows builder keeps %s" % kept)
    script = " ".join(windows.get("script", []))
    for words in ("dravlet-runner.exe", "--runs $env:MATRIX_RUNS", "--run-timeout $env:MATRIX_RUN_TIMEOUT",
                  "--name $env:MATRIX_NAME", '--out "%s/$env:MATRIX_NAME"' % ROOT,
                  '"%s/$env:MATRIX_NAME/builder-$env:CI_JOB_ID"' % ROOT, "exit $LASTEXITCODE"):
        if words not in script:
            problems.append("the Windows builder's script does not say %r" % words)
    return problems


class _GitlabYaml(yaml.SafeLoader):
    """YAML as GitLab reads a pipeline: its !reference tag a list like any other."""


_GitlabYaml.add_constructor("!reference", lambda loader, node: loader.construct_sequence(node))


def gitlab_yaml(stream):
    return yaml.load(stream, Loader=_GitlabYaml)


# The template's variables that stand for an option of the matrix, and the matrix's default of it.
MATRIX_DEFAULTS = {"MATRIX_RUNS": str(options.RUNS), "MATRIX_JOBS": "1",
                   "MATRIX_RUN_TIMEOUT": str(options.RUN_TIMEOUT)}


def documented_and_used(top):
    """Every variable the template's opening comment lists has a default and is used; the default
    its comment gives is the one it sets, and the one the matrix has where it stands for an
    option."""
    with open(os.path.join(top, TEMPLATE)) as f:
        text = f.read()
    comment = text.split("# Variables, with their defaults:", 1)[1]
    listed = re.findall(r"^#   ([A-Z_]+)\s", comment, re.M)
    said = dict(re.findall(r'^#   ([A-Z_]+)\s+"([^"]*)"', comment, re.M))
    defaults = gitlab_yaml(text)["variables"]
    body = "\n".join(line for line in text.splitlines() if not line.startswith("#") and not line.startswith("  MATRIX")
                     and not line.startswith("  DRAVLET"))
    problems = []
    if sorted(listed) != sorted(defaults):
        problems.append("the template lists %s, its variables are %s" % (sorted(listed), sorted(defaults)))
    for name in listed:
        if not re.search(r"\$%s\b|\$\{%s\b" % (name, name), body):
            problems.append("the template documents %s but never uses it" % name)
    for name, value in said.items():
        if defaults.get(name) != value:
            problems.append("the template's comment gives %s the default %r, its variables %r" % (
                name, value, defaults.get(name)))
    for name, value in MATRIX_DEFAULTS.items():
        if defaults.get(name) != value:
            problems.append("the template's %s is %r, the matrix's default %r" % (name, defaults.get(name), value))
    return problems


def _run(program, folder, args=(), timeout=1200):
    """gitlab-ci-local's whole pipeline, one job at a time: the builders then find their
    Wine's prefix made, and take turns with it."""
    ran = procs.run([program, "--concurrency", "1"] + list(args), cwd=folder, timeout=timeout)
    print(ran.stdout[-8000:] + ran.stderr[-2000:])
    return ran


def shell(opts):
    program = gitlab_ci_local()
    base = os.path.join(opts["scratch"], "pipeline")
    for old in (base, os.path.join(opts["scratch"], "own")):
        shutil.rmtree(old, ignore_errors=True)
    project(base, shell_pipeline(opts["top"], opts["scratch"]), template_from=opts["top"])
    # A source folder like the kit's own beside the builders' root: no builder of the merge's.
    os.makedirs(os.path.join(base, "matrix", "tests"))
    problems = own_pipeline(program, opts["scratch"], opts["top"]) + \
        windows_jobs(opts["top"])
    listed = procs.run([program, "--list", "--json-schema-validation"], cwd=base, timeout=120)
    if listed.status != 0:
        return problems + ["the template fails gitlab-ci-local's schema check:\n%s%s" % (listed.stdout,
                                                                                         listed.stderr)]
    ran = _run(program, base, ["--shell-isolation"])
    if "Unavailable" in ran.stdout or "cannot be made" in ran.stdout:
        print("the matrix's trees cannot be had: skipped")
        return None
    # The merge names the absent builders and the one cut short: failed cases, and a failed merge job.
    if ran.status == 0:
        problems.append("the pipeline passed, with builders that did not report")
    kept = os.path.join(base, ".gitlab-ci-local", "artifacts")
    problems += artifacts(kept, QUICK + [SLOW], [BROKEN])
    for exe in ("dravlet.exe", "dravlet-runner.exe"):
        if not os.path.isfile(os.path.join(kept, "dravlet-tessolin-windows-programs", "dravlet-tessolin-windows", exe)):
            problems.append("the Windows programs' build left no %s" % exe)
    if not os.path.isfile(os.path.join(kept, "matrix-" + WINDOWS, ROOT, WINDOWS, "manifest.json")):
        problems.append("the Windows builder left no manifest in %s/%s" % (ROOT, WINDOWS))
    if problems:
        return problems
    report, absent = merged_report(kept)
    want = {BROKEN: "no report.json", GHOST: "its job left no folder"}
    if sorted(m["name"] for m in report["machines"]) != sorted(QUICK + [SLOW, WINDOWS]) or \
            sorted(absent) != sorted(want) or any(want[n] not in absent[n] for n in want):
        problems.append("the merged report names machines %s and absent %s" % (
            [m["name"] for m in report["machines"]], absent))
    slow = next(m for m in report["machines"] if m["name"] == SLOW)
    if not any("deadline of %d s ran out" % SLOW_DEADLINE in p for p in slow["problems"]):
        problems.append("the slow builder's problems do not name its deadline: %s" % slow["problems"])
    got, counts = junit_check.read(os.path.join(kept, "dravlet-tessolin-merge", MERGED, "report.xml"))
    failed = sorted(key for key, (outcome, _) in got.items() if outcome == "failed")
    want_failed = sorted([("builders without a report", BROKEN), ("builders without a report", GHOST),
                          ("%s: the matrix" % SLOW, "the matrix")])
    if failed != want_failed:
        problems.append("report.xml's failed cases: %s, expected %s" % (failed, want_failed))
    return problems


def artifacts(kept, builders, empty=()):
    """Each job's artifacts where the template says, and the merged report as a user reads it."""
    problems = []
    for name in builders:
        if not os.path.isfile(os.path.join(kept, "matrix-" + name, ROOT, name, "report.json")):
            problems.append("the builder %s's artifacts hold no %s/%s/report.json" % (name, ROOT, name))
    for name in empty:
        if not os.path.isdir(os.path.join(kept, "matrix-" + name, ROOT, name)):
            problems.append("the builder %s, which failed, left no folder" % name)
    merged = os.path.join(kept, "dravlet-tessolin-merge", MERGED)
    for report in ("report.html", "report.md", "report.json", "report.xml", "report.svg"):
        if not os.path.isfile(os.path.join(merged, report)):
            problems.append("the merge's artifacts hold no %s/%s" % (MERGED, report))
    if not os.path.isfile(os.path.join(kept, "pages", "public", "index.html")):
        problems.append("the page's artifacts hold no public/index.html")
    if not problems:
        with open(os.path.join(merged, "report.json")) as f:
            problems += junit_check.agrees(os.path.join(merged, "report.xml"), json.load(f))
    return problems


def merged_report(kept):
    merged = os.path.join(kept, "dravlet-tessolin-merge", MERGED)
    with open(os.path.join(merged, "report.json")) as f:
        report = json.load(f)
    with open(os.path.join(merged, "report.md"), encoding="utf-8") as f:
        print(f.read().split("## Failures by check")[0])  # what was found, and the machines
    return report, {a["name"]: a["reason"] for a in report["absent"]}


# ---- until sure, over two pipelines ----

UNTIL_SURE_PIPELINE = """\
include:
  - local: {template}
variables:
  DRAVLET_TESSOLIN_KIT: "{top}"
  MATRIX_UNTIL_SURE: "60"
  MATRIX_JOBS: "4"
  MATRIX_WINES: "s={launcher}"
  MATRIX_ARGS: "--wines s --no-pipewire"
  MATRIX_BUILDERS: "sure"
{builder}"""
# The first pipeline's deadline: the stand-in's set-up, its first runs, and the runs after
# HANG_AFTER, which hang until the deadline cuts them short.
UNTIL_SURE_DEADLINE = 60
HANG_AFTER = 8


def until_sure(opts):
    """A builder until sure over two pipelines: the first stopped by its deadline after its first
    runs, which GitLab's cache keeps; the second's job takes them up, goes on from the next run
    number and decides every row; each pipeline's artifacts hold what its job came to."""
    program = gitlab_ci_local()
    base = os.path.join(opts["scratch"], "pipeline-until-sure")
    shutil.rmtree(base, ignore_errors=True)
    with folders.scratch_dir("kit-stand-in-") as scratch:
        launcher = stand_in_wine.stand_in(os.path.join(scratch, "s"), {}, name="pipeline-until-sure",
                                          hang_after=HANG_AFTER)
        project(base, UNTIL_SURE_PIPELINE.format(template=TEMPLATE, top=opts["top"], launcher=launcher,
                                                 builder=builder("sure", MATRIX_DEADLINE=str(UNTIL_SURE_DEADLINE))),
                template_from=opts["top"])
        folder = os.path.join(base, ".gitlab-ci-local", "artifacts", "matrix-sure", ROOT, "sure")
        first = _run(program, base, ["--shell-isolation", "matrix-sure"])
        problems, runs = [], []
        try:
            with open(os.path.join(folder, "report.json")) as f:
                report = json.load(f)
            runs = [r["run"] for r in report["wine"][0]["run_results"] if not r.get("cut")]
            decisions = report["wine"][0]["decisions"]
            if first.status == 0 or len(runs) < HANG_AFTER or all(d["verdict"] != "undecided"
                                                                   for d in decisions.values()):
                problems.append("the first pipeline: exit %d, %d runs, decisions %s" % (
                    first.status, len(runs), sorted({d["verdict"] for d in decisions.values()})))
        except (OSError, ValueError, KeyError, IndexError) as e:
            return ["the first pipeline left no report of its runs (%s)" % e]
        stand_in_wine.configure(launcher, hang_after=None)
        second = _run(program, base, ["--shell-isolation", "matrix-sure"])
        with open(os.path.join(folder, "report.json")) as f:
            report = json.load(f)
        w = report["wine"][0]
        numbers = [r["run"] for r in w["run_results"]]
        if second.status != 0 or any(d["verdict"] != "below" for d in w["decisions"].values()):
            problems.append("the second pipeline: exit %d, decisions %s" % (
                second.status, sorted({d["verdict"] for d in w["decisions"].values()})))
        if numbers != list(range(1, len(numbers) + 1)) or len(numbers) <= len(runs):
            problems.append("the second pipeline's runs %s after the first's %d" % (numbers[:12], len(runs)))
        if "wine s: takes up its %d runs kept" % len(runs) not in second.stdout:
            problems.append("the second pipeline does not say it takes up the %d runs kept" % len(runs))
        # The job's own folder (gitlab-ci-local adds each job's artifacts and cache to the last's,
        # where GitLab replaces them): the claim the cache brought back is gone.
        claims = [n for n in os.listdir(os.path.join(base, ".gitlab-ci-local", "builds", "matrix-sure", ROOT, "sure"))
                  if n.startswith("builder-")]
        if len(claims) != 1:
            problems.append("the builder's folder holds %d claims: %s" % (len(claims), claims))
    return problems


# ---- the history, over seven pipelines ----

# Each pipeline's merge hands on a night of a made-up history in place of the builders' reports.
HISTORY_PIPELINE = """\
include:
  - local: {template}
variables:
  DRAVLET_TESSOLIN_KIT: "{top}"
  MATRIX_HISTORY_KEEP: "{keep}"
dravlet-tessolin-merge:
  script:
    - rm -rf dravlet-tessolin-merged
    - cp -r "{nights}/night-$NIGHT" dravlet-tessolin-merged
dravlet-tessolin-history:
  extends: .dravlet-tessolin-history
"""
HISTORY_NIGHTS = 7
HISTORY_KEEP = 5
HISTORY_CHANGE_AT = 5


def history(opts):
    """The history job over HISTORY_NIGHTS pipelines: what each job says and comes to, the
    window its cache keeps, and the history of the last in its artifacts."""
    from kit import series
    program = gitlab_ci_local()
    base = os.path.join(opts["scratch"], "pipeline-history")
    shutil.rmtree(base, ignore_errors=True)
    nights = os.path.join(base + "-nights")
    shutil.rmtree(nights, ignore_errors=True)
    series.history(nights, HISTORY_NIGHTS, 40, failing=lambda n, label, runs: {
        "event-pulse": list(range(4, runs + 1, 4))} if n >= HISTORY_CHANGE_AT else {})
    project(base, HISTORY_PIPELINE.format(template=TEMPLATE, top=opts["top"], keep=HISTORY_KEEP, nights=nights),
            template_from=opts["top"])
    problems = []
    kept = os.path.join(base, ".gitlab-ci-local", "artifacts", "dravlet-tessolin-history", "dravlet-tessolin-history")
    for n in range(1, HISTORY_NIGHTS + 1):
        ran = _run(program, base, ["--shell-isolation", "--variable", "NIGHT=%02d" % n], timeout=600)
        # What the job kept and read: its folder, the cache brought back and the oldest let go
        # (gitlab-ci-local adds a job's cache to the last's, where GitLab replaces it).
        window = os.path.join(base, ".gitlab-ci-local", "builds", "dravlet-tessolin-history",
                              "dravlet-tessolin-history-in")
        cached = sorted(os.listdir(window)) if os.path.isdir(window) else []
        want = ["pipeline-%010d" % i for i in range(max(0, n - HISTORY_KEEP), n)]
        if cached != want:
            problems.append("pipeline %d: the job kept %s, not %s" % (n, cached, want))
        if n > 1 and "history: %d folders" % min(n, HISTORY_KEEP) not in ran.stdout:
            problems.append("pipeline %d: the history did not read the %d reports kept" % (n, min(n, HISTORY_KEEP)))
        worse = n >= HISTORY_CHANGE_AT
        if (ran.status != 0) != worse:
            problems.append("pipeline %d: exit %d, %s" % (n, ran.status, "with a change to worse in its window" if worse
                                                            else "with none"))
        if n == 1 and "1 report kept so far" not in ran.stdout:
            problems.append("the first pipeline's history job does not say it waits for a second report")
        if n > 1 and worse and "worse: event-pulse under nightly/dev" not in ran.stdout:
            problems.append("pipeline %d: the job does not say the change" % n)
    try:
        with open(os.path.join(kept, "history.md"), encoding="utf-8") as f:
            md = f.read()
        if "| event-pulse | nightly/dev | to worse |" not in md or "git bisect start %s %s" % (
                series.commit(HISTORY_CHANGE_AT), series.commit(HISTORY_CHANGE_AT - 1)) not in md:
            problems.append("the last history.md does not give the change and its bisection:\n%s" % md[:1500])
        if not md.startswith("# The history of %d report folders" % HISTORY_KEEP):
            problems.append("the last history did not read the %d reports kept" % HISTORY_KEEP)
    except OSError as e:
        problems.append("the history job's artifacts hold no history.md (%s)" % e)
    return problems


# ---- the Docker executor, with podman ----

PODMAN_PIPELINE = """\
include:
  - local: kit/{template}
variables:
  DRAVLET_TESSOLIN_KIT: kit
  MATRIX_RUNS: "1"
  MATRIX_ARGS: "--wines {system},trixie{pipewire}"
  MATRIX_BUILDERS: "box"
matrix-box:
  extends: .dravlet-tessolin-builder
  variables:
    MATRIX_NAME: box
    MATRIX_IMAGE: "{builder}"
dravlet-tessolin-merge:
  variables:
    MATRIX_IMAGE: "{merge}"
pages:
  extends: .dravlet-tessolin-pages
"""


def _images():
    try:
        return containers.images()
    except containers.Unavailable as e:
        raise Unavailable(str(e))


def in_containers(privileged, opts):
    """A builder and the merge in containers, unprivileged or privileged."""
    program = gitlab_ci_local()
    names = _images()
    base = os.path.join(opts["scratch"], "podman-%s" % ("privileged" if privileged else "unprivileged"))
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    containers.copy_of_kit(os.path.join(base, "kit"))
    # Unprivileged, the grid too, to show its release cells not run; privileged, trixie's Wine in
    # its tree shows the sandboxes at work.
    project(base, PODMAN_PIPELINE.format(template=TEMPLATE, system=SYSTEM, builder=names["builder"],
                                         merge=names["merge"], pipewire=" --no-pipewire" if privileged else ""))
    # The kit's cache, as a runner's cache volumes: the release trees the host made, and the
    # Wines' prefixes of this pipeline's own (a prefix is used by one Wine server at a time,
    # and a server in a container is out of sight of the host's and the other pipeline's).
    inside = "/root/.cache/dravlet-tessolin"
    trees_folder = os.path.join(folders.user_cache(), "trees")
    prefixes = os.path.join(containers.home(), "prefixes-%s" % ("privileged" if privileged else "unprivileged"))
    for folder in (trees_folder, prefixes):
        os.makedirs(folder, exist_ok=True)
    env_args = ["--container-executable", "podman", "--pull-policy", "if-not-present",
                "--volume", "%s:%s/trees" % (trees_folder, inside),
                "--volume", "%s:%s/prefixes" % (prefixes, inside)] + ["--privileged"] * privileged
    ran = procs.run([program, "--concurrency", "1"] + env_args, cwd=base, env=containers.environment(), timeout=1500)
    print(ran.stdout[-8000:] + ran.stderr[-2000:])
    kept = os.path.join(base, ".gitlab-ci-local", "artifacts")
    problems = artifacts(kept, ["box"])
    if problems:
        return problems
    report, absent = merged_report(kept)
    if [m["name"] for m in report["machines"]] != ["box"] or absent:
        problems.append("the merged report names machines %s and absent %s" % (report["machines"], absent))
    wines = {w["label"]: w for w in report["wine"]}
    system = wines.get(SYSTEM, {})
    if system.get("skipped") or not system.get("run_results") or not all(
            r["status"] == 0 and not r["problems"] for r in system["run_results"]):
        problems.append("the system's Wine did not run whole in the container: %s" % system)
    trixie = wines.get("trixie", {})
    if privileged and (trixie.get("skipped") or not trixie.get("run_results")):
        problems.append("privileged, trixie's Wine did not run: %s" % trixie.get("skipped"))
    if not privileged:
        problems += unprivileged_says_why(kept, report, trixie)
    return problems


def unprivileged_says_why(kept, report, trixie):
    """Where no namespace can be made, each cell of a release tree is not run, and says why
    in the user's terms: a skipped case with the reason, a line in report.md, on the page."""
    problems = []
    reason = sandbox.NO_NAMESPACES
    if trixie.get("skipped") != reason:
        problems.append("unprivileged, trixie's Wine is %r, not skipped because %r" % (trixie.get("skipped"), reason))
    cells = report["pipewire"]
    tree_cells = [c for c in cells if SYSTEM not in (c["client_release"], c["daemon_release"] or SYSTEM)]
    system_cells = [c for c in cells if c["client_release"] == SYSTEM and c["daemon_release"] in (SYSTEM, None)]
    if not tree_cells or any(c["skipped"] != reason for c in tree_cells):
        problems.append("the release trees' PipeWire cells: %s" % sorted({c["skipped"] for c in tree_cells}))
    if len(system_cells) != 2 or not all(c["exact"] for c in system_cells):
        problems.append("the system's PipeWire cells did not run exact: %s" % system_cells)
    merged = os.path.join(kept, "dravlet-tessolin-merge", MERGED)
    got, _ = junit_check.read(os.path.join(merged, "report.xml"))
    if got.get(("box/trixie", "wine trixie")) != ("skipped", reason):
        problems.append("report.xml: the trixie case is %s" % (got.get(("box/trixie", "wine trixie")),))
    for name in ("report.md", "report.html"):
        with open(os.path.join(merged, name), encoding="utf-8") as f:
            if reason not in f.read():
                problems.append("%s does not say why the release trees did not run" % name)
    return problems


def run_in_container(opts):
    """The README's run command, in a privileged container made from a clean Debian 12 by
    setup.sh alone: it builds both programs and runs them."""
    names = _images()
    base = os.path.join(opts["scratch"], "run-in-container")
    shutil.rmtree(base, ignore_errors=True)
    kit = containers.copy_of_kit(os.path.join(base, "kit"))
    ran = containers.podman(["run", "--rm", "--privileged", "--volume", "%s:/kit" % kit, "--workdir", "/kit",
                             names["builder"], "bash", "scripts/run.sh"], timeout=900, check=False)
    print(ran.stdout[-4000:] + ran.stderr[-3000:])
    problems = harness.expect(ran, status=0)
    if "SUMMARY pass=27 fail=0" not in ran.stdout or not re.search(r"^client=\S+$", ran.stdout, re.M):
        problems.append("run.sh did not show both programs' results")
    return problems


CASES = {"template-says-its-defaults": lambda opts: documented_and_used(opts["top"]),
         "gitlab-pipeline": shell, "gitlab-pipeline-until-sure": until_sure, "gitlab-pipeline-history": history,
         "gitlab-pipeline-podman": lambda opts: in_containers(False, opts),
         "gitlab-pipeline-podman-privileged": lambda opts: in_containers(True, opts),
         "run-in-container": run_in_container}


def run_case(name, case, opts):
    try:
        return harness.finish(name, case(opts))
    except Unavailable as e:
        print("%s: skipped" % e)
        return harness.finish(name, None)


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case, labels=lambda name: "unit" if name.startswith("template")
                              else "matrix" if name.startswith("gitlab-pipeline") and "podman" not in name and
                              "history" not in name else "containers"))
