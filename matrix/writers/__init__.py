"""The reports: they read the records and import no runner.

    reports      every report, in one table, each made whole
    report_md    for a terminal or a merge request
    report_xml   JUnit XML, for a CI's test view
    report_svg   the figures and the grid as a picture
    report_html  the page for people (page.html.j2, page.css, page.js)
"""
