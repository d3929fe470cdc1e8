"""report.xml: the report as JUnit XML, the form CI systems (GitLab, Jenkins,
GitHub's test reporters) show in their test view. Standard library only.

One test suite per machine and Wine, named machine/label and the Wine's
version, whose cases are each check of each run ("event-pulse (run 7)") and
each run's result file; one suite per machine for the PipeWire grid, a case
per cell. A failing case carries the result file's FAIL line as its message
and names the kept file; a cell that could not run is a skipped case with the
reason. The cases are report.suites(), so the counts are report.json's.
"""

import os
import re
import xml.etree.ElementTree as ET

import report as report_files

# XML 1.0 has no place for these characters, even escaped.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\ufffe\uffff]")


def _text(value):
    return _NOT_XML.sub(lambda m: "\\x%02x" % ord(m.group(0)), str(value))


def _timestamp(made):
    """'2026-12-13 06:29 UTC' -> '2026-12-13T06:29:00', as JUnit wants it."""
    found = re.fullmatch(r"(\d{4}-\d\d-\d\d) (\d\d:\d\d)(?: UTC)?", made or "")
    return "%sT%s:00" % found.groups() if found else None


def document(report):
    """The ElementTree of report.xml."""
    root = ET.Element("testsuites", name=report_files.TITLE)
    for machine, name, properties, cases in report_files.suites(report):
        suite = ET.SubElement(root, "testsuite", name=_text(name))
        for key, value in report_files.counts(cases).items():
            suite.set(key, str(value))
        suite.set("errors", "0")
        suite.set("hostname", _text(machine["name"]))
        stamp = _timestamp(machine.get("made"))
        if stamp:
            suite.set("timestamp", stamp)
        props = ET.SubElement(suite, "properties")
        for key, value in properties:
            ET.SubElement(props, "property", name=key, value=_text(value))
        for classname, case_name, outcome, message, details in cases:
            case = ET.SubElement(suite, "testcase", classname=_text(classname), name=_text(case_name))
            if outcome == "failed":
                failure = ET.SubElement(case, "failure", message=_text(message), type="FAIL")
                failure.text = _text(details or message)
            elif outcome == "skipped":
                ET.SubElement(case, "skipped", message=_text(message))
    for key, value in report_files.totals(report).items():
        root.set(key, str(value))
    root.set("errors", "0")
    return ET.ElementTree(root)


def write(path, report):
    tree = document(report)
    ET.indent(tree)
    tree.write(path + ".tmp", encoding="UTF-8", xml_declaration=True)
    os.rename(path + ".tmp", path)
