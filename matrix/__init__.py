"""The version matrix: both programs across the Wine and PipeWire releases
users run, repeated or until sure, with reports; and one report merged from
many. Run as python3 -m matrix (scripts/matrix.sh), or python3 -m matrix
decide (scripts/decide.sh) for one check's verdict under one Wine.

Its floors, each a folder; a module imports only from its own floor and the
floors below it:

    __main__     the one entry: the command line read, its command run
    commands/    each command: run, merge, trees, decide, cache
    runners/     what runs on this machine and makes the records
    writers/     the reports and the page: they read the records
    asked/       every command line, its types and its help
    records/     the report's records, what readers ask and say of them, and
                 the reads of what came from elsewhere
    statistics/  how sure a count is, whether two differ, and when to stop

A merge, which a CI runs on a machine that has no Wine, imports nothing from
runners/.
"""
