"""The report as records, and what every reader asks and says of them; above
the statistics, below everything else.

    codec      typed JSON: each value held to its annotation and its caps
    model      the report as keyword-only records, read and written as JSON
    machine    where a report was made
    queries    what every reader asks of a report
    view       the words, and the findings as records the writers mark up
    cases      the report as test cases (report.xml, totals, exit status)
    untrusted  reading a folder that came from elsewhere
    manifest   a Windows runner's folder, as one builder of a merge
"""
