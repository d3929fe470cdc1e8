"""The version matrix: both programs across the Wine and PipeWire releases
users run, repeated or until sure, with reports; and one report merged from
many. Run as python3 -m matrix (scripts/matrix.sh), or python3 -m
matrix.decide (scripts/decide.sh) for one check's verdict under one Wine.

    command        the command line, and what it dispatches to
    run            one run of the matrix: trees, grid, Wines, reports
    until_sure     Wines run in waves until each check is decided
    decide         one check under one Wine until Wald's test decides
    context        what every step of a run shares: limits, marks, sandboxes
    wine_side      the checker under one Wine, in waves (wine-runs.sh)
    pipewire_side  tessolin across PipeWire releases
    machine        where a report was made
    model          the report as named types, read and written as JSON
    stats          how sure a count is, and when to stop
    view           what the drawn reports show
    report_md, report_xml, report_html (page.*), report_svg, writers
                   the reports
    merge          one report from many, trusting none of them

The runners make the model's records; the writers and the merge read them
and import no runner.
"""
