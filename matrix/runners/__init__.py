"""What runs on this machine: the Wines and the PipeWire releases, the
programs under them, and the records of what they did. Only the commands
above import from here.

    until_sure     Wines run in waves until each check is decided
    choose         the Wines a run has and the columns under load conditions
    command        a command as a whole: its set-up, build and guarded body
    context        what every step of a run shares: limits, marks, sandboxes
    prefixes       the Wines' prefixes a run leases
    resume         runs until sure that were stopped, taken up again
    releases       the known Wines and PipeWire releases, and their trees
    wine_side      the checker under one Wine, in waves (wine-runs.sh)
    pipewire_side  tessolin across PipeWire releases
"""
