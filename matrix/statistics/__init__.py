"""The matrix's lowest floor: the methods, each named with its source, that
say how sure a count of failures is, whether two columns differ and when a
check is decided. It imports nothing of the matrix.

    stats   intervals, tests and sequential decisions
"""
