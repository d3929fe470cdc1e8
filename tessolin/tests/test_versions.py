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
from kit import procs, pwdaemon, trees

# name: (which release the daemon runs, which release the client loads)
CASES = {
    "newer-daemon": ("backports", "system"),
    "newer-client-library": ("system", "backports"),
}


def versions_of(release, other):
    """(client library version, daemon version) of a release: "system", or the other one."""
    if release == "system":
        versions = {p: trees.package_version("/", p) for p in ("libpipewire-0.3-0", "pipewire")}
    else:
        versions = other.versions
    return trees.upstream_version(versions["libpipewire-0.3-0"]), trees.upstream_version(versions["pipewire"])


def run_case(name, case, opts):
    daemon_release, client_release = case
    try:
        other = backports.release()
    except trees.Unavailable as e:
        print("other release not available (%s): skipped" % e)
        return harness.SKIP
    tree = other.root
    client_version = versions_of(client_release, other)[0]
    daemon_version = versions_of(daemon_release, other)[1]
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
    sys.exit(harness.main_for(CASES, run_case, labels="host"))
