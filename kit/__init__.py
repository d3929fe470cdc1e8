"""What the kit's tools and its tests both run on: one home for each mechanism.

    cli        command lines: argparse, one line and exit status 2 for a bad one
    procs      run a program; end a process or its group; find processes by a
               marker in their environment; tie a child's life to its parent's
    folders    the kit's folder in the user's cache, folders made there whole or
               not at all, short temporary folders for sockets
    trees      minimal root file systems of Debian releases, and the versions
               of the packages in them
    sandbox    bubblewrap command lines, and the sandboxes a program has running
    supervise  a helper that lives exactly as long as another process
    pwdaemon   private PipeWire daemons
    wine       Wine prefixes and their servers (wine.sh does the work)
    results    what a result file of the checker says, and whether it is well formed
    hand_made  the matrix's reports made by hand, through its model, with the
               counts a test or a bench plants; the matrix's commands run on them
    series     made-up histories: a series of nightly reports (python3 -m kit.series)
    stamped    a program's output kept with the time of each line

Used by matrix/, scripts/, bench/ and every test; nothing here imports from a
tests folder.
"""
