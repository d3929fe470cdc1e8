#!/usr/bin/env bash
# Runs every test of the kit: installs what is missing, configures, builds, tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

cmake --workflow --preset linux
