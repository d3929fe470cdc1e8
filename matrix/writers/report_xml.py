"""report.xml: the report as JUnit XML, the form CI systems (GitLab, Jenkins,
GitHub's test reporters) show in their test view: the test cases of
cases.built(), one suite each, so that its counts are report.json's and a
failure here is what makes the matrix exit 1. A failing case carries its
message and details, and what its failing runs said as the case's output
(system-out). Standard library only."""

import re
import xml.etree.ElementTree as ET

from kit import folders

from ..records import cases, model, view

# XML 1.0 has no place for these characters, even escaped.
_NOT_XML = re.compile("[\ufffe\uffff]")


def _text(value, lines=False):
    return _NOT_XML.sub(lambda m: "\\u%04x" % ord(m.group(0)), view.plain(str(value), lines))


def _timestamp(made):
    """'2026-12-13 06:29:41 UTC' -> '2026-12-13T06:29:41', as JUnit wants it (a report of before has
    its minute: '2026-12-13 06:29 UTC' -> '2026-12-13T06:29:00')."""
    found = re.fullmatch(r"(\d{4}-\d\d-\d\d) (\d\d:\d\d)(:\d\d)?(?: UTC)?", made or "")
    return "%sT%s%s" % (found.group(1), found.group(2), found.group(3) or ":00") if found else None


def document(report, suites):
    """The ElementTree of report.xml: report's suites (cases.built())."""
    root = ET.Element("testsuites", name=model.TITLE)
    for suite in suites:
        element = ET.SubElement(root, "testsuite", name=_text(suite.name))
        for key, value in cases.counts(suite.cases).items():
            element.set(key, str(value))
        element.set("errors", "0")
        element.set("hostname", _text(suite.hostname))
        stamp = _timestamp(suite.made)
        if stamp:
            element.set("timestamp", stamp)
        props = ET.SubElement(element, "properties")
        for key, value in suite.properties:
            ET.SubElement(props, "property", name=key, value=_text(value))
        for case in suite.cases:
            node = ET.SubElement(element, "testcase", classname=_text(case.classname), name=_text(case.name))
            if case.outcome == "failed":
                failure = ET.SubElement(node, "failure", message=_text(case.message), type="FAIL")
                failure.text = _text(case.details or case.message, lines=True)
            elif case.outcome == "skipped":
                ET.SubElement(node, "skipped", message=_text(case.message))
            if case.output:
                ET.SubElement(node, "system-out").text = _text(case.output, lines=True)
    for key, value in report.totals.to_json().items():
        root.set(key, str(value))
    root.set("errors", "0")
    return ET.ElementTree(root)


def write(path, report, suites):
    tree = document(report, suites)
    ET.indent(tree)
    folders.write_whole(path, ET.tostring(tree.getroot(), encoding="UTF-8", xml_declaration=True))
