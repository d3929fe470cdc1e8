"""Every test of a build carries labels that name what it needs (harness.LABELS),
so that a tier (ctest -L unit) holds what it says.

    labelled.py BUILD_DIR
"""

import json
import subprocess
import sys

import harness
from kit import cli


def unlabelled(build):
    """Problems: the tests of the build without a label, or with one that names no tier."""
    listed = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True, text=True, check=True)
    problems = []
    for test in json.loads(listed.stdout)["tests"]:
        labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
        unknown = [label for label in labels if label not in harness.LABELS]
        if not labels or unknown:
            problems.append("%s is labelled %s" % (test["name"], labels or "nothing"))
    return problems


if __name__ == "__main__":
    parser = cli.parser("labelled.py", "labelled.py BUILD_DIR", __doc__)
    parser.add_argument("build")
    args = parser.parse_args()
    sys.exit(harness.finish("tests.labelled", unlabelled(args.build)))
