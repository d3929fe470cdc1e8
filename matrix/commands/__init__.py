"""The matrix's commands, one module each (python3 -m matrix COMMAND): the
top floor, which runs the runners and writes through the writers.

    run      one run of the matrix: trees, grid, Wines, reports
    decide   one check under one Wine until Wald's test decides
    merge    one report from many folders, trusting nothing in them
    trees    the release trees alone
    cache    what the kit keeps in the user's cache

A merge, which a CI runs on a machine that has no Wine, imports nothing from
runners/.
"""
