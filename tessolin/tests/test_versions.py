"""tessolin with another PipeWire release on either side of the connection.

The client line must name the library that was loaded at run time, never the
headers tessolin was built with; the daemon line the daemon that answered.
Expected versions come from the package versions.

    test_versions.py tessolin=PATH daemon=STATE_DIR scratch=DIR CASE
"""

import os
import sys

import backports
import harness
from kit import procs, pwdaemon

# name: (which release the daemon runs, which release the client loads)
CASES = {
    "newer-daemon": ("backports", "system"),
    "newer-client-library": ("system", "backports"),
}


def versions_of(release, cache):
    """(client library version, daemon version) of a release."""
    if release == "system":
        return backports.installed_version("libpipewire-0.3-0"), backports.installed_version("pipewire")
    return (backports.package_version(cache, "libpipewire-0.3-0"),
            backports.package_version(cache, "pipewire"))


def run_case(name, case, opts):
    daemon_release, client_release = case
    cache = backports.cache_dir()
    if backports.status(cache) != "ok":
        print("other release not available (%s): skipped" % backports.status(cache))
        return harness.SKIP
    tree = backports.root(cache)
    client_version = versions_of(client_release, cache)[0]
    daemon_version = versions_of(daemon_release, cache)[1]
    if client_version == daemon_version:
        return harness.finish(name, ["both releases are %s: nothing to tell apart" % client_version])

    state = opts["daemon"]
    own_daemon = daemon_release == "backports"
    if own_daemon:
        state = os.path.join(opts["scratch"], name)
        pwdaemon.start(state, tree)
    try:
        env = pwdaemon.client_env(pwdaemon.runtime_dir(state),
                                  pwdaemon.tree_env(tree) if client_release == "backports" else None)
        result = procs.run([opts["tessolin"]], env=env)
    finally:
        if own_daemon:
            pwdaemon.stop(state)
    want = "client=%s\ndaemon=%s\n" % (client_version, daemon_version)
    return harness.finish(name, harness.expect(result, want, "", 0))


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case))
