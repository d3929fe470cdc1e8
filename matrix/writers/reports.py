"""The reports and their writers, in one table: every run and every merge
writes each of them, whole, from the one report and its test cases, made
once and counted first. A writer is write(path, report, suites)."""

import os

from kit import folders

from . import report_html, report_md, report_svg, report_xml
from ..records import cases, model


def save(path, report, _suites=None):
    """report.json, for tools (and the merge): the report as it is."""
    folders.write_whole(path, lambda f: model.dump(report, f))


WRITERS = [
    ("report.json", save),              # for tools
    ("report.md", report_md.write),     # for a terminal or a merge request
    ("report.xml", report_xml.write),   # JUnit XML, for a CI's test view
    ("report.svg", report_svg.write),   # the figures and the grid as a picture
    ("report.html", report_html.write),  # the page for people
]
REPORTS = [name for name, _ in WRITERS]


def write_all(out, report):
    """Each report, made whole; writing changes nothing in the report but its totals. Its test
    cases are made once, counted, and handed to each writer."""
    made = cases.built(report)
    cases.finish(report, made)
    for name, write in WRITERS:
        write(os.path.join(out, name), report, made)
