"""The docs' examples are output a reader can get: each example that shows
output (tests/doc_examples.py says which) is compared with what its command
prints now, here or in the test that runs the command anyway (the checker
under Wine and the main job: dravlet/tests/test_dravlet.py). A bench's
example is a measurement of a long run: its command runs here with less to
do (fewer runs, tries or machines), and the lines it prints are held to the
example's, number for number by shape.

    test_docs.py top=DIR CASE
"""

import ast
import os
import sys

import doc_examples
import harness
from kit import folders


def _calls(top):
    """(file, doc, first) of every doc_examples.compare() call in the kit's Python, with the
    document and the beginning of the first line as written."""
    found = []
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d not in (".git", "build", "__pycache__", "node_modules")]
        for name in files:
            if not name.endswith(".py"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read(), path)
            for node in ast.walk(tree):
                if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and \
                        node.func.attr == "compare" and getattr(node.func.value, "id", None) == "doc_examples" and \
                        len(node.args) >= 2 and all(isinstance(a, ast.Constant) for a in node.args[:2]):
                    found.append((os.path.relpath(path, top), node.args[0].value, node.args[1].value))
    return found


def all_tested(opts):
    """Every example that shows output is compared by a test, and every comparison names one
    example."""
    calls = _calls(opts["top"])
    problems = []
    for doc, first in doc_examples.examples():
        if not any(d == doc and first.startswith(f) for _, d, f in calls):
            problems.append("%s: no test compares the example %r with what its command prints" % (doc, first[:80]))
    for where, doc, first in calls:
        try:
            doc_examples.example(doc, first)
        except KeyError as e:
            problems.append("%s compares %s" % (where, e.args[0]))
    return problems


def layer_fault(opts):
    """README: the checker on the test layer told to lose every pulse, in a folder of its own."""
    lines = [line for line in doc_examples.example("README.md", "$ LAYER_FAULT=")
             if doc_examples.PROMPT.match(line)]
    with folders.scratch_dir("kit-docs-") as folder:
        env = dict(os.environ, kit=opts["top"])
        env.pop("LAYER_FAULT", None)
        printed = doc_examples.transcript(lines, folder, env=env)
    return doc_examples.compare("README.md", "$ LAYER_FAULT=", printed)


def _bench(opts, argv, timeout=1800):
    """What a bench tool prints on its standard output, run with argv."""
    return doc_examples.transcript(["$ " + " ".join(argv)], opts["top"], timeout=timeout,
                                   errors=False).split("\n", 1)[1]


def hunt_readme(opts):
    """README: bench/hunt plainly and on one CPU, one run of each: its columns and rows (its
    figures are chance's)."""
    printed = _bench(opts, ["bench/hunt", "--conditions", "'plain;one-core'", "--tries", "1", "--cap", "1"])
    return doc_examples.compare("README.md", "$ bench/hunt --conditions",
                                '$ bench/hunt --conditions "plain;one-core"\n' + printed, words=2)


HUNTED = "event-auto-set-race"


def hunt_matrix(opts):
    """docs/matrix.md: bench/hunt under every condition this machine has, the first race fault
    alone, one run under each: its columns and rows (its figures are chance's)."""
    printed = _bench(opts, ["bench/hunt", "--tries", "1", "--cap", "1", HUNTED])
    shown = {line.split()[1] for line in doc_examples.example("docs/matrix.md", "$ bench/hunt")[2:]}
    ran = {line.split()[1] for line in printed.splitlines()[1:] if line.strip()}
    missing = shown - ran - {"quota=50"}  # a cgroup: only where this machine may make one
    if missing:
        return ["bench/hunt ran no %s column" % ", ".join(sorted(missing))]
    return doc_examples.compare("docs/matrix.md", "$ bench/hunt", "$ bench/hunt\n" + printed,
                                keep=lambda line: line.startswith("fault ") or (line.split()[0] == HUNTED and
                                                                               line.split()[1] in ran), words=2)


# docs/testing.md's bench/layer example, each prompt's first setting run twice.
LAYER_SETTINGS = ["-", "event-pulse-lost,worker-wait-begins-late=150"]


def layer_bench(opts):
    """docs/testing.md: bench/layer, a correct layer and a broken one, two runs each."""
    prompts = [line for line in doc_examples.example("docs/testing.md", "$ bench/layer")
               if doc_examples.PROMPT.match(line)]
    printed = "".join("%s\n%s" % (prompt, _bench(opts, ["bench/layer", "--runs", "2", "--jobs", "2", setting]))
                      for prompt, setting in zip(prompts, LAYER_SETTINGS))
    return doc_examples.compare("docs/testing.md", "$ bench/layer", printed,
                                keep=lambda line: line.split()[0] in LAYER_SETTINGS)


def merge_bench(opts):
    """docs/testing.md: bench/merge, its valid builder of 200 runs and its costly report.json files."""
    return doc_examples.compare("docs/testing.md", "valid, ", _bench(opts, ["bench/merge", "200"]))


def matrix_bench(opts):
    """docs/testing.md: bench/matrix, one machine's reports merged once."""
    return doc_examples.compare("docs/testing.md", "20 machines x",
                                _bench(opts, ["bench/matrix", "1", "--rounds", "1"]))


def going_on(_opts):
    """docs/matrix.md: the line a try until sure that was stopped ends with."""
    from matrix.asked import options
    from matrix.commands import run
    argv = ["--until-sure", "--wines", "bookworm", "--no-pipewire"]
    return doc_examples.compare("docs/matrix.md", "matrix: the same command again",
                                "matrix: %s\n" % run.going_on(options.parse(argv)))


def decide_lines(_opts):
    """docs/matrix.md: decide's last lines, for 32 runs that passed, of which the test counted
    those it needed."""
    from kit import results
    from matrix.asked import options
    from matrix.commands import decide
    from matrix.records import model
    said = results.Run(results.text().encode())
    records = [model.RunRecord.of_file(said, run=n, status=0, hung=None, file=None, problems=[])
               for n in range(1, 33)]
    chosen = options.DecideOptions(wine=("dev", "wine"), check="event-pulse", good_below=1, bad_above=10,
                                   max_runs=200, jobs=1, limit=600, out="build/decide")
    test = decide.test_of(chosen.good_below, chosen.bad_above)
    for record in records:
        if test.verdict() == "undecided":
            test.add(record.failed(chosen.check))
    folder = os.path.join(chosen.out, results.RUNS_FOLDER, "dev")
    printed = ["decide: " + decide.runs_line(records, chosen.check, False, folder, test.runs),
               "decide: " + decide.verdict_line(test, chosen, len(records))]
    return doc_examples.compare("docs/matrix.md", "decide: its ", "\n".join(printed))


def history_bench(opts):
    """docs/testing.md: bench/history with fewer histories and reports."""
    return doc_examples.compare("docs/testing.md", "null: ", _bench(opts, ["bench/history", "--histories", "20",
                                                                            "--reports", "20"]))


def history_example(opts):
    """docs/matrix.md: the made-up history written and read, and the bisection history.md gives,
    the kit's own path as the docs write it."""
    lines = [line for line in doc_examples.example("docs/matrix.md", "$ python3 -m kit.series")
             if doc_examples.PROMPT.match(line)]
    with folders.scratch_dir("kit-docs-") as folder:
        printed = doc_examples.transcript([line.replace("build/", folder + "/") for line in lines], opts["top"])
        printed = printed.replace(folder + "/", "build/")
        problems = doc_examples.compare("docs/matrix.md", "$ python3 -m kit.series", printed)
        with open(os.path.join(folder, "nights-history", "history.md"), encoding="utf-8") as f:
            made = [line.strip() for line in f if line.strip().startswith("git bisect ")]
    shown = next((body for _, body, _info in doc_examples.blocks("docs/matrix.md")
                  if body and body[0].startswith("git bisect start 804853a3c965")), None)
    made = [line.replace(os.path.join(opts["top"], "scripts"), "~/dravlet-tessolin/scripts") for line in made]
    if shown != made:
        problems.append("docs/matrix.md's bisection %r, history.md's %r" % (shown, made))
    return problems


CASES = {
    "examples-all-tested": all_tested,
    "readme-layer-fault": layer_fault,
    "readme-hunt": hunt_readme,
    "matrix-hunt": hunt_matrix,
    "matrix-going-on": going_on,
    "matrix-decide-lines": decide_lines,
    "matrix-history": history_example,
    "testing-bench-history": history_bench,
    "testing-bench-layer": layer_bench,
    "testing-bench-merge": merge_bench,
    "testing-bench-matrix": matrix_bench,
}
LABELS = {"testing-bench-history": "host", "readme-hunt": "host", "matrix-hunt": "host", "testing-bench-layer": "host", "testing-bench-merge": "host",
          "testing-bench-matrix": "browser"}


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, labels=lambda name: LABELS.get(name, "unit")))
