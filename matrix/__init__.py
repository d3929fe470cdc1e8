"""The version matrix: both programs across the Wine and PipeWire releases
users run, repeated or until sure, with reports; and one report merged from
many. Run as python3 -m matrix (scripts/matrix.sh), or python3 -m matrix
decide (scripts/decide.sh) for one check's verdict under one Wine.

    __main__       the one entry: the matrix, the merge, the trees, the decision
    options        every command line, its types and its help (the reference)
    releases       the known Wines and PipeWire releases, and their trees
    run            one run of the matrix: trees, grid, Wines, reports
    context        what every step of a run shares: limits, marks, sandboxes
    until_sure     Wines run in waves until each check is decided
    decide         one check under one Wine until Wald's test decides
    wine_side      the checker under one Wine, in waves (wine-runs.sh)
    pipewire_side  tessolin across PipeWire releases
    machine        where a report was made
    model          the report as keyword-only records, read and written as JSON
    queries        what every reader asks of a report
    cases          the report as test cases (report.xml, totals, exit status)
    stats          how sure a count is, whether two differ, and when to stop
    view           the words and the drawn readers' shapes
    report_md, report_xml, report_html (page.*), report_svg, writers
                   the reports
    merge          one report from many, trusting none of them
    manifest       a Windows runner's folder, as one builder of a merge
    untrusted      reading a folder that came from elsewhere

The runners make the model's records; the writers and the merge read them
and import no runner.
"""
