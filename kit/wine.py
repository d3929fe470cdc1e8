"""Wine prefixes and their servers, for Python callers: the commands of
wine.sh, which holds the lifecycle itself (it also runs inside release trees,
where there is no Python)."""

import os
import subprocess

WINE_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine.sh")


def command(action, *args):
    """The argument vector of one wine.sh command; the environment variable
    WINE names the Wine's launcher (default wine-stable)."""
    return ["sh", WINE_SH, action] + [str(a) for a in args]


def start(prefix, watch=None):
    """Makes the prefix if needed and keeps its server running until process
    watch (by default the caller) ends, or stop()."""
    subprocess.run(command("start", prefix, watch or os.getpid()), check=True, stdin=subprocess.DEVNULL)


def stop(prefix):
    """Ends the prefix's server and every program of it; removes its folder."""
    subprocess.run(command("stop", prefix), check=False, stdin=subprocess.DEVNULL)


def clean(prefix):
    """Removes the folder of the prefix's server (after it has ended)."""
    subprocess.run(command("clean", prefix), check=False, stdin=subprocess.DEVNULL)


def run_argv(prefix, program, *args):
    """The argument vector that runs a Windows program in the prefix."""
    return command("run", prefix, program, *args)


def version(launcher, timeout=60):
    """What the Wine of launcher says it is (run on the host), or None when it does not run."""
    try:
        done = subprocess.run(command("version"), capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, WINE=launcher))
    except (OSError, subprocess.TimeoutExpired):
        return None
    text = done.stdout.strip()
    return text if done.returncode == 0 and text else None
