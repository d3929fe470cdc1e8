"""report.svg: each Wine's three figures as distributions over its runs, side
by side, and every check's pass rate per Wine; a Wine's column is named
machine/label. Made with matplotlib.

    plot.py REPORT_JSON SVG     (also used by the matrix itself)
"""

import io
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import LinearSegmentedColormap  # noqa: E402

sys.path[:0] = [os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]  # the kit's shared package
from kit import cli, folders  # noqa: E402
import model  # noqa: E402

TITLES = {
    "timeout_10x5ms_ms": "ten 5 ms timed waits (ms)",
    "pingpong_roundtrips_per_s": "event ping-pong (round trips/s)",
    "sem_pairs_per_s": "semaphore release/wait (pairs/s)",
}


def _figure_panel(ax, wines, key):
    labels = [model.column(w) for w in wines]
    values = [model.per_run(w["run_results"], key) for w in wines]
    ax.boxplot([v if v else [float("nan")] for v in values], labels=labels, widths=0.5, showfliers=False)
    for i, v in enumerate(values, start=1):
        # The runs themselves, spread a little sideways so that equal values stay visible.
        offsets = [(j % 5 - 2) * 0.04 for j in range(len(v))]
        ax.scatter([i + o for o in offsets], v, s=12, alpha=0.7, zorder=3)
    ax.set_title(TITLES[key], fontsize=10)
    ax.tick_params(axis="x", labelrotation=30, labelsize=8)
    for label in ax.get_xticklabels():
        label.set_horizontalalignment("right")
    ax.grid(axis="y", alpha=0.3)


def _pass_panel(ax, wines):
    rates = [[w["checks"][name] / w["runs"] if w["runs"] else 0.0 for w in wines] for name in model.CHECKS]
    # Light where every run passed, so that anything less stands out in red.
    colours = LinearSegmentedColormap.from_list("pass", ["#d7301f", "#fdd49e", "#e5f5e0"])
    image = ax.imshow(rates, cmap=colours, vmin=0.0, vmax=1.0, aspect="auto")
    ax.set_yticks(range(len(model.CHECKS)), model.CHECKS, fontsize=7)
    # The Wine's own name for its version, short enough for a column ("wine-8.0").
    ax.set_xticks(range(len(wines)), ["%s\n%s" % (model.column(w), (w["version"] or "?").split(" ")[0])
                                      for w in wines], fontsize=8)
    ax.xaxis.tick_top()
    for row, name in enumerate(model.CHECKS):
        for col, w in enumerate(wines):
            count = w["checks"][name]
            ax.text(col, row, "%d/%d" % (count, w["runs"]), ha="center", va="center", fontsize=7,
                    fontweight="normal" if count == w["runs"] else "bold")
    ax.set_title("runs in which each check passed", fontsize=10, pad=28)
    plt.colorbar(image, ax=ax, fraction=0.03, label="pass rate")


def _title(report, wines):
    machines = report["machines"]
    if len(machines) > 1:
        at_once = sorted({m["jobs"] for m in machines})
        return "dravlet under each Wine on %d machines, %s" % (
            len(machines), "one run at a time" if at_once == [1] else
            "up to %d runs at once (figures of runs side by side not comparable with runs alone)" % at_once[-1])
    m = machines[0]
    return "dravlet under each Wine on %s, %d runs each, %s" % (
        m["name"], max(w["runs"] for w in wines), "one at a time" if m["jobs"] == 1 else
        "%d at once (figures not comparable with runs alone)" % m["jobs"])


def draw(report, path):
    wines = model.ran(report)
    matplotlib.rcParams["svg.hashsalt"] = "dravlet-matrix"  # the same report draws the same file
    matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text: smaller, and it can be searched
    # Wide enough for every Wine's column, however many machines were merged.
    fig = plt.figure(figsize=(max(11, 4 + 0.9 * len(wines)), 11), layout="constrained")
    if wines:
        grid = fig.add_gridspec(2, 3, height_ratios=[1, 2.2])
        for col, key in enumerate(model.FIGURES):
            _figure_panel(fig.add_subplot(grid[0, col]), wines, key)
        _pass_panel(fig.add_subplot(grid[1, :]), wines)
        fig.suptitle(_title(report, wines))
    else:
        fig.suptitle("dravlet: no Wine could run")
    svg = io.BytesIO()
    fig.savefig(svg, format="svg", metadata={"Date": None})
    plt.close(fig)
    folders.write_whole(path, svg.getvalue())


def main(argv):
    parser = cli.parser("plot.py", "plot.py REPORT_JSON SVG", __doc__)
    parser.add_argument("report_json")
    parser.add_argument("svg")
    args = parser.parse_args(argv[1:])
    draw(model.load(args.report_json), args.svg)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
