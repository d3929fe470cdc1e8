"""The tests CTest knows in a build folder, as `ctest --show-only=json-v1`
lists them: each one's name, command line and properties. The benches ask
here (bench/timeline for the fixtures, locks and labels, bench/mutants for
the rows' command lines and settings); nothing here runs a test.

What CTest prints is taken in its own shape only: an entry that is not a
name with a command of strings is left out, a property that is not a name
with a string or strings is left out.
"""

import json
import subprocess


class Unlisted(Exception):
    """CTest could not list the folder's tests (one line: why)."""


class Listed:
    def __init__(self, name, command, properties):
        self.name, self.command, self.properties = name, command, properties

    def values(self, prop):
        """A property's values (a list of strings; none when it is not set)."""
        return self.properties.get(prop, [])

    def environment(self):
        """The settings the test runs with (its ENVIRONMENT), as a dict."""
        return dict(entry.split("=", 1) for entry in self.values("ENVIRONMENT") if "=" in entry)


def _strings(value):
    values = value if isinstance(value, list) else [value]
    return values if all(isinstance(v, str) for v in values) else None


def _entry(entry):
    if not isinstance(entry, dict) or not isinstance(entry.get("name"), str):
        return None
    command = entry.get("command", [])
    if not isinstance(command, list) or not all(isinstance(arg, str) for arg in command):
        return None
    properties = {}
    for prop in entry.get("properties", []) if isinstance(entry.get("properties"), list) else []:
        if isinstance(prop, dict) and isinstance(prop.get("name"), str) and _strings(prop.get("value")) is not None:
            properties[prop["name"]] = _strings(prop["value"])
    return Listed(entry["name"], command, properties)


def listed(folder, pattern=None, timeout=120):
    """The tests of the build folder (those whose names match the pattern, a CTest -R regex)."""
    argv = ["ctest", "--show-only=json-v1", "--test-dir", folder] + (["-R", pattern] if pattern else [])
    try:
        shown = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Unlisted("ctest could not be run: %s" % e)
    return parsed(shown.stdout, folder)


def parsed(text, folder):
    """The tests of CTest's listing text (of the folder, for the reason it was not one)."""
    try:
        tests = json.loads(text)["tests"]
    except (ValueError, KeyError, TypeError):
        tests = None
    if not isinstance(tests, list):
        raise Unlisted("ctest did not list the tests of %s" % folder)
    return [t for t in map(_entry, tests) if t is not None]
