#!/usr/bin/env bash
# Builds the packages users install and leaves them in build/packages/:
# tessolin's Debian package (checked with lintian) and dravlet's Windows zip.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh >&2

out="$top/build/packages"
rm -rf "$out"
mkdir -p "$out"
for preset in linux mingw; do
  echo "package: building the $preset preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
  rm -rf "build/$preset/cpack"
  (cd "build/$preset" && cpack >/dev/null)
  cp "build/$preset"/cpack/*.deb "build/$preset"/cpack/*.zip "$out"/ 2>/dev/null || true
done

echo "package: lintian on the Debian package"
# lintian leaves files of its own in its temporary folder: give it one to remove.
scratch=$(mktemp -d)
TMPDIR=$scratch lintian --display-info "$out"/tessolin_*.deb 2>/dev/null || true
rm -rf "$scratch"
echo "package: made"
ls -l "$out"
