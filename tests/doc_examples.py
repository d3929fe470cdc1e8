"""The examples of the kit's docs (README.md, docs/*.md) that show output,
and their comparison with what the commands print now.

An example shows output when it is a block of code that holds a line a
program printed: after a prompt line ("$ command", "C:\\...> command"), a
fenced block of output alone, or an indented block of a program's own lines
("matrix: ...", "decide: ..."). The test that runs an example's command
calls compare() with the example's document and the beginning of its first line; the test
docs.examples-all-tested holds every example to one such call.

compare() holds each shown line to the printed one by its shape: every
number may differ (a time, a rate, a version), a run of numbers in
parentheses may be longer or shorter, white space may differ; the words
must be the same. "…" on a line of its own stands for any lines.
"""

import os
import re
import subprocess

from kit import paths

DOCS = ["README.md"] + sorted(os.path.join("docs", name) for name in os.listdir(os.path.join(paths.TOP, "docs"))
                              if name.endswith(".md"))
ANY_LINES = "…"
PROMPT = re.compile(r"^(\$ |C:\\[^>]*> )")
PROGRAM_LINE = re.compile(r"^[a-z][a-z-]*: ")


def blocks(doc):
    """The code blocks of doc (a path from the top): (first line's number, its lines, fenced
    with its info string or None for an indented one)."""
    with open(os.path.join(paths.TOP, doc), encoding="utf-8") as f:
        lines = f.read().splitlines()
    found, i = [], 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("```")), len(lines))
            found.append((i + 2, lines[i + 1:end], line[3:].strip()))
            i = end + 1
        elif line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            end = i
            while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                end += 1
            body = [text[4:] for text in lines[i:end]]
            while body and not body[-1].strip():
                body.pop()
            found.append((i + 1, body, None))
            i = end
        else:
            i += 1
    return found


def shows_output(body, info):
    """Whether a block holds a line a program printed."""
    if not body:
        return False
    prompts = [line for line in body if PROMPT.match(line)]
    if prompts:
        return len(prompts) < len([line for line in body if line.strip()])
    if info == "":
        return True
    return info is None and all(PROGRAM_LINE.match(line) for line in body if line.strip())


def examples():
    """{(doc, first line): its lines} of every example that shows output."""
    return {(doc, body[0]): body for doc in DOCS for _, body, info in blocks(doc) if shows_output(body, info)}


def example(doc, first):
    """The lines of the one example of doc whose first line begins with first; KeyError when there
    is none, or more than one."""
    found = [body for (where, line), body in examples().items() if where == doc and line.startswith(first)]
    if len(found) != 1:
        raise KeyError("%s: %d examples begin %r" % (doc, len(found), first))
    return found[0]


def commands(doc, first):
    """The commands of an example's prompt lines, in order."""
    return [PROMPT.sub("", line) for line in example(doc, first) if PROMPT.match(line)]


def shape(line):
    """A line as compare() holds it: numbers as # (a bound's ">" or ">=" with them), a run of
    them in parentheses as (#), white space folded."""
    line = re.sub(r"\((?:>=|>)?\d+(?:\.\d+)?(?: \d+(?:\.\d+)?)*\)", "(#)", line)
    line = re.sub(r"(?:>=|>)?\d+(?:\.\d+)?", "#", line)
    return " ".join(line.split())


def compare(doc, first, printed, keep=None, words=None):
    """Problems where the example of doc (its first line: first) is not what printed (the text a
    reader would see: its prompt lines as the example has them, each followed by what it
    printed) shows, line by line by shape. keep: the example's lines held (a function of a
    line; by default all), for a command run with less to do than the example's; words: of
    each line but a prompt, only the first so many held (a table whose figures are chance's)."""
    try:
        shown = example(doc, first)
    except KeyError as e:
        return [e.args[0]]
    shown = [line for line in shown if keep is None or PROMPT.match(line) or line == ANY_LINES or keep(line)]
    def held(line):
        kept = shape(line)
        return kept if words is None or PROMPT.match(line) else " ".join(kept.split()[:words])
    got = [held(line) for line in printed.splitlines() if line.strip()]
    wanted = [held(line) for line in shown if line.strip()]
    at = 0
    for i, want in enumerate(wanted):
        if want == ANY_LINES:
            following = wanted[i + 1] if i + 1 < len(wanted) else None
            while at < len(got) and got[at] != following:
                at += 1
            continue
        if keep is not None:
            found = next((j for j in range(at, len(got)) if got[j] == want), None)
            if found is None:
                return ["%s, the example %r: %r is printed nowhere after line %d of %r" % (
                    doc, first, shown[i], at + 1, printed[-1500:])]
            at = found + 1
            continue
        if at >= len(got) or got[at] != want:
            return ["%s, the example %r: line %d %r, but the command printed %r" % (
                doc, first, i + 1, shown[i], printed.splitlines()[at] if at < len(got) else "nothing more")]
        at += 1
    if keep is None and at < len(got):
        return ["%s, the example %r: the command printed more: %r" % (doc, first, printed.splitlines()[at:][:5])]
    return []


def transcript(lines, cwd, env=None, timeout=900, errors=True):
    """The prompt lines of an example run in one bash in cwd, as a reader sees them: each
    prompt line followed by what its command printed (standard output, and error unless errors
    is False)."""
    marker = "@@doc-example-%d@@" % os.getpid()
    script = "".join("echo %s\n%s\n" % (marker, PROMPT.sub("", line)) for line in lines)
    done = subprocess.run(["bash", "-c", script], cwd=cwd, env=env, stdin=subprocess.DEVNULL, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT if errors else subprocess.DEVNULL,
                          text=True, errors="replace")
    parts = done.stdout.split(marker + "\n")[1:]
    return "".join("%s\n%s" % (line, part) for line, part in zip(lines, parts))
