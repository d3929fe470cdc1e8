#!/usr/bin/env bash
# Installs what building and testing the kit needs on Debian 12, as root,
# without questions. Installs only what is missing; safe to run again.
set -euo pipefail
[ $# -eq 0 ] || { echo "setup.sh: takes no arguments (usage: bash scripts/setup.sh)" >&2; exit 2; }

packages=(
  cmake make g++ pkg-config python3 procps
  libpipewire-0.3-dev libspa-0.2-dev pipewire pipewire-bin
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64
  valgrind strace
  dpkg-dev lintian groff-base
  mmdebstrap bubblewrap python3-matplotlib python3-junitparser pyflakes3
  python3-debian python3-pefile python3-jinja2 python3-scipy
  chromium chromium-driver python3-selenium rsync
)
# The pipeline test installs gitlab-ci-local with npm. A Node.js of another
# origin (NodeSource's) brings its own npm, with which Debian's conflicts:
# Debian's only where there is none.
command -v npm >/dev/null || packages+=(npm)

# One question to dpkg for all of them. It exits 1 when it does not know some
# of them at all: those are missing too.
known=0
listing=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null) || known=$?
[ "$known" -le 1 ] || { echo "setup: dpkg-query failed with status $known" >&2; exit 1; }
installed=$(awk '/ install ok installed$/ {print $1}' <<<"$listing")
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
