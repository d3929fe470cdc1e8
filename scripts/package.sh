#!/usr/bin/env bash
# Builds the packages users install and leaves them in build/packages/:
# tessolin's Debian package (checked with lintian) and dravlet's Windows zip.
# Fails when a package was not made or lintian reports an error or a warning.
set -euo pipefail
[ $# -eq 0 ] || { echo "package.sh: takes no arguments (usage: bash scripts/package.sh)" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scratch=
trap '[ -z "$scratch" ] || rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
bash scripts/setup.sh >&2

out="$top/build/packages"
rm -rf "$out"
mkdir -p "$out"
shopt -s nullglob
for preset in linux mingw; do
  echo "package: building the $preset preset"
  bash scripts/build.sh "$preset"
  rm -rf "build/$preset/cpack"
  if ! (cd "build/$preset" && cpack >"../cpack-$preset.log" 2>&1); then
    tail -n 20 "build/cpack-$preset.log" >&2
    echo "package: cpack failed for the $preset preset (its output: build/cpack-$preset.log)" >&2
    exit 1
  fi
  made=("build/$preset"/cpack/*.deb "build/$preset"/cpack/*.zip)
  if [ ${#made[@]} -ne 1 ]; then
    echo "package: the $preset preset made ${#made[@]} packages, not 1: ${made[*]}" >&2
    exit 1
  fi
  cp "${made[0]}" "$out"/
done

echo "package: lintian on the Debian package"
# lintian leaves files of its own in its temporary folder: give it one to remove.
scratch=$(mktemp -d)
if ! TMPDIR=$scratch lintian --fail-on error,warning --display-info "$out"/tessolin_*.deb; then
  echo "package: lintian reported errors or warnings" >&2
  exit 1
fi
echo "package: made"
ls -l "$out"
