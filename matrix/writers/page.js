// report.html's script (report_html.py pulls it in whole). It shows what the
// page's data says and decides nothing of its own: report_html.py gives each
// cell its words and the key of its count, each run its words on each row
// where it did not plainly pass, and the verdict of every pair of counts the
// page can compare, with how it was shown.
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("data").textContent);
  const grid = document.getElementById("grid");
  const panel = document.getElementById("runs");
  const svgNS = "http://www.w3.org/2000/svg";
  let opener = null;

  function element(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  function label(x, y, anchor, text) {
    const t = document.createElementNS(svgNS, "text");
    t.setAttribute("x", x);
    t.setAttribute("y", y);
    t.setAttribute("text-anchor", anchor);
    t.setAttribute("class", "axis");
    t.textContent = text;
    return t;
  }

  function drawBand(cell) {
    const place = document.getElementById("band");
    place.replaceChildren();
    if (!cell.band) return;
    const svg = document.createElementNS(svgNS, "svg");
    svg.setAttribute("width", data.band[0]);
    svg.setAttribute("height", data.band[1]);
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", cell.sequence + ": " + cell.decision);
    const polygon = document.createElementNS(svgNS, "polygon");
    polygon.setAttribute("points", cell.band.points);
    const axes = cell.band.axes;
    const target = document.createElementNS(svgNS, "line");
    target.setAttribute("x1", axes.left);
    target.setAttribute("x2", axes.right);
    target.setAttribute("y1", cell.band.target_y);
    target.setAttribute("y2", cell.band.target_y);
    svg.append(polygon, target);
    // The numbers on the axes: the rates on the left, the runs below.
    for (const [y, text] of axes.rates) svg.append(label(axes.left - 4, y + 4, "end", text));
    for (const [x, text] of axes.runs) svg.append(label(x, axes.bottom + 14, x === axes.left ? "start" : "end", text));
    place.append(svg, element("p", cell.sequence + " (the band; the dashed line is the target): " + cell.decision));
  }

  function openCell(row, col, button) {
    const column = data.columns[col];
    const cell = data.cells[row][col];
    const list = document.getElementById("runs-list");
    if (opener) opener.setAttribute("aria-expanded", "false");
    opener = button;
    button.setAttribute("aria-expanded", "true");
    document.getElementById("runs-h").textContent = data.rows[row] + " under " + column.name +
      (column.version ? " (" + column.version + ")" : "") + ": " + (cell.said || cell.text);
    document.getElementById("runs-interval").textContent = column.skipped ? "This Wine could not run: " +
      column.skipped : "The failure rate's " + cell.interval;
    drawBand(cell);
    list.replaceChildren();
    const probe = data.probes_from >= 0 && row >= data.probes_from;
    for (const run of column.runs) {
      const item = element("li");
      const said = run.says[row] || {text: "ok", kind: "", failed: false};
      const file = probe ? run.probes_file : run.file;
      item.value = run.run;
      if (said.failed) item.className = "failed";
      item.append(element("span", "run " + run.run + ": "), element("span", said.text, said.kind));
      if (file) {
        const link = element("a", data.files[probe ? 1 : 0]);
        link.href = file;
        link.className = "result-file";
        item.append(" (", link, ")");
      } else {
        item.append(element("small", " (no result file kept)"));
      }
      list.append(item);
    }
    panel.hidden = false;
    panel.focus();
  }

  function closePanel() {
    panel.hidden = true;
    if (opener) {
      opener.setAttribute("aria-expanded", "false");
      opener.focus();
    }
  }

  grid.addEventListener("click", event => {
    const button = event.target.closest("button[data-row]");
    if (button) openCell(Number(button.dataset.row), Number(button.dataset.col), button);
  });
  document.getElementById("runs-close").addEventListener("click", closePanel);
  panel.addEventListener("keydown", event => { if (event.key === "Escape") closePanel(); });

  // The grid is one tab stop: the arrow keys, Home and End move among its cells.
  function cellAt(row, col) {
    return grid.querySelector('button[data-row="' + row + '"][data-col="' + col + '"]');
  }
  grid.addEventListener("keydown", event => {
    const button = event.target.closest("button[data-row]");
    if (!button) return;
    let row = Number(button.dataset.row), col = Number(button.dataset.col);
    const moves = {ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1]};
    if (event.key in moves) {
      row += moves[event.key][0];
      col += moves[event.key][1];
    } else if (event.key === "Home") {
      col = 0;
    } else if (event.key === "End") {
      col = data.columns.length - 1;
    } else {
      return;
    }
    const next = cellAt(row, col);
    if (!next) return;
    event.preventDefault();
    button.tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
  });

  // The verdict of two counts, as report_html.py worked it out; none for a
  // count without runs, or a pair the page does not compare.
  function verdict(ca, cb) {
    if (ca.key === cb.key) return {differs: false, said: "the same counts"};
    const pair = Math.min(ca.key, cb.key) + " " + Math.max(ca.key, cb.key);
    return data.verdicts[pair] || null;
  }

  const compareA = document.getElementById("compare-a");
  function compare() {
    const a = Number(compareA.value);
    const b = Number(document.getElementById("compare-b").value);
    const body = document.querySelector("#compare-table tbody");
    let differing = 0;
    body.replaceChildren();
    data.rows.forEach((name, row) => {
      const ca = data.cells[row][a], cb = data.cells[row][b];
      const v = verdict(ca, cb);
      const differs = v !== null && v.differs;
      const tr = element("tr", undefined, differs ? "differs" : "");
      const th = element("th", name);
      th.scope = "row";
      tr.append(th, element("td", ca.counted), element("td", cb.counted),
                element("td", v ? v.said : "not compared (no runs)"), element("td", differs ? "≠ differs" : ""));
      if (differs) differing++;
      body.append(tr);
    });
    document.getElementById("compare-summary").textContent = differing + " of " + data.rows.length +
      " rows differ beyond chance between " + data.columns[a].name + " and " + data.columns[b].name + ".";
  }
  if (compareA) {
    for (const id of ["compare-a", "compare-b"]) document.getElementById(id).addEventListener("change", compare);
    compare();
  }
})();
