"""The matrix's report: report.json for other tools, report.md for people, and
the summary printed at the end of a run."""

import json
import os

import wine_side

def write_json(path, report):
    with open(path + ".tmp", "w") as f:
        json.dump(report, f, indent=1, sort_keys=False)
        f.write("\n")
    os.rename(path + ".tmp", path)


def _number(value):
    if value is None:
        return "-"
    return "%g" % value


def _count_cell(count, runs):
    """A check's pass count; anything short of every run stands out."""
    text = "%d/%d" % (count, runs)
    return text if count == runs else "**%s** ✗" % text


def _wine_tables(wines):
    lines = ["## Wine: runs in which each check passed", ""]
    lines.append("| check | " + " | ".join("%s<br>%s" % (w["label"], w["version"]) for w in wines) + " |")
    lines.append("|---|" + "---|" * len(wines))
    for name in wine_side.CHECKS:
        lines.append("| %s | %s |" % (name, " | ".join(_count_cell(w["checks"][name], w["runs"]) for w in wines)))
    zero = [sum(1 for s in w["exit_statuses"] if s == 0) for w in wines]
    lines.append("| exit status 0 | %s |" % " | ".join(_count_cell(z, w["runs"]) for z, w in zip(zero, wines)))
    lines += ["", "## Wine: figures over the runs (min / median / max)", ""]
    lines.append("| figure | " + " | ".join(w["label"] for w in wines) + " |")
    lines.append("|---|" + "---|" * len(wines))
    for key in wine_side.FIGURES:
        cells = []
        for w in wines:
            spread = w["figures"][key]
            cells.append(" / ".join(_number(spread[k]) for k in ("min", "median", "max")))
        lines.append("| %s | %s |" % (key, " | ".join(cells)))
    problems = [(w["label"], p) for w in wines for p in w["problems"]]
    if problems:
        lines += ["", "Result files that are not as they must be:", ""]
        lines += ["- %s %s" % (label, p.replace("\n", " ")) for label, p in problems]
    return lines


def _pipewire_tables(cells, releases):
    full = {(c["client_release"], c["daemon_release"]): c for c in cells if c["mode"] == "full"}
    client = {c["client_release"]: c for c in cells if c["mode"] == "client"}
    versions = {c["client_release"]: c["client"] for c in cells}
    daemons = {c["daemon_release"]: c["daemon"] for c in cells if c["mode"] == "full"}
    lines = ["## PipeWire: tessolin in a client release against a daemon release", ""]
    lines.append("| client ↓ · daemon → | " + " | ".join("%s %s" % (d, daemons.get(d, "?")) for d in releases)
                 + " | client mode |")
    lines.append("|---|" + "---|" * (len(releases) + 1))
    for c in releases:
        row = ["%s %s" % (c, versions.get(c, "?"))]
        for d in releases + [None]:
            entry = full.get((c, d)) if d else client.get(c)
            row.append(_grid_cell(entry))
        lines.append("| " + " | ".join(row) + " |")
    wrong = [c for c in cells if not c["exact"]]
    if wrong:
        lines += ["", "Cells that are not exact:", ""]
        for c in wrong:
            lines.append("- %s client, %s: status %d, expected %r, stdout %r, stderr %r" %
                         (c["client_release"], c["daemon_release"] or "client mode", c["status"], c["expected"],
                          c["stdout"], c["stderr"]))
    return lines


def _grid_cell(entry):
    if entry is None:
        return "unavailable"
    if not entry["exact"]:
        return "**WRONG** ✗ (see below)"
    return "✓ `%s`" % entry["stdout"].strip().replace("\n", " ")


def write_markdown(path, report):
    lines = ["# dravlet and tessolin across releases", ""]
    lines.append("Made %s by `%s`." % (report["made"], report["command"]))
    lines.append("")
    lines.append("The checker ran %s under each Wine, in its one prefix%s." %
                 ("alone" if report["jobs"] == 1 else "%d at once" % report["jobs"],
                  "" if report["jobs"] == 1 else ": the figures of runs side by side do not compare with those "
                  "of runs alone"))
    lines.append("")
    if report["wine"]:
        lines += _wine_tables(report["wine"]) + [""]
    if report["pipewire"]:
        lines += _pipewire_tables(report["pipewire"], report["pipewire_releases"]) + [""]
    if report["unavailable"] or report["notes"]:
        lines += ["## Notes", ""]
        lines += ["- unavailable: %s" % u for u in report["unavailable"]]
        lines += ["- %s" % n for n in report["notes"]]
        lines.append("")
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(lines))
    os.rename(path + ".tmp", path)


def summary(report):
    """A few lines for the end of the run."""
    lines = []
    for w in report["wine"]:
        clean = sum(1 for status in w["exit_statuses"] if status == 0)
        medians = [w["figures"][k]["median"] for k in wine_side.FIGURES]
        lines.append("wine %-10s %-34s %2d/%-2d runs 27/27   medians: %s ms, %s round trips/s, %s pairs/s%s" %
                     (w["label"], w["version"], clean, w["runs"], *(_number(m) for m in medians),
                      "" if wine_side.came_out_right(w) else "   <- NOT ALL RIGHT"))
    cells = report["pipewire"]
    if cells:
        full = [c for c in cells if c["mode"] == "full"]
        client = [c for c in cells if c["mode"] == "client"]
        lines.append("pipewire: %d/%d pairs exact, %d/%d client mode exact" %
                     (sum(c["exact"] for c in full), len(full), sum(c["exact"] for c in client), len(client)))
    for u in report["unavailable"]:
        lines.append("unavailable: %s" % u)
    return lines
