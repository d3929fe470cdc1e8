"""What a command line asks: every parser, its types and its help (the
reference). It parses and runs nothing; it reads the records below it.

    options   the matrix's, the merge's, the trees' and decide's command lines
"""
