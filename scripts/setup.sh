#!/usr/bin/env bash
# Installs what the kit's commands need on Debian 12, as root, without
# questions. Installs only what is missing; safe to run again.
#   bash scripts/setup.sh [--for python|merge|matrix|all|windows]
# Each level holds the ones before it:
#   python  Python 3, for the matrix's command line
#   merge   what a merge of reports needs (scripts/matrix.sh merge): Python's
#           jinja2 and scipy
#   matrix  what a run of the matrix or the main job needs: the builds of both
#           programs, Wine, PipeWire, release trees and their sandboxes
#   all     (the default) what the tests need too, and packaging
# and beside them:
#   windows what the Windows programs' build needs alone (scripts/build.sh
#           --windows): Python 3, CMake and the mingw-w64 cross compiler
# Where another installation holds apt's lock (unattended upgrades on a new
# machine), it waits for it, saying so, at most 15 minutes (SETUP_LOCK_WAIT
# seconds), and then fails in one line.
set -euo pipefail
usage="usage: bash scripts/setup.sh [--for python|merge|matrix|all|windows]"
level=all
if [ $# -gt 0 ]; then
  [ $# -eq 2 ] && [ "$1" = --for ] || { echo "setup.sh: takes --for LEVEL alone ($usage)" >&2; exit 2; }
  level=$2
fi

python=(python3)
merge=("${python[@]}" python3-jinja2 python3-scipy)
matrix=("${merge[@]}"
  cmake make g++ pkg-config procps ca-certificates
  libpipewire-0.3-dev libspa-0.2-dev pipewire pipewire-bin
  g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 wine wine64
  mmdebstrap bubblewrap python3-debian groff-base)
windows=("${python[@]}" cmake make g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 groff-base)
all=("${matrix[@]}"
  valgrind strace dpkg-dev file lintian git
  pyflakes3 python3-junitparser python3-pefile python3-yaml
  chromium chromium-driver python3-selenium rsync
  podman runc)
case "$level" in
python) packages=("${python[@]}") ;;
merge) packages=("${merge[@]}") ;;
matrix) packages=("${matrix[@]}") ;;
windows) packages=("${windows[@]}") ;;
all)
  packages=("${all[@]}")
  # The pipeline tests install gitlab-ci-local with npm. A Node.js of another
  # origin (NodeSource's) brings its own npm, with which Debian's conflicts:
  # Debian's only where there is none.
  command -v npm >/dev/null || packages+=(npm)
  ;;
*) echo "setup.sh: no level $level ($usage)" >&2; exit 2 ;;
esac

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
# Another installation may hold apt's locks (a new cloud machine runs its unattended
# upgrades first): wait for it, saying so, for at most SETUP_LOCK_WAIT seconds.
lock_wait=${SETUP_LOCK_WAIT:-900}
lock_holder() {
  lslocks -n -o PATH,PID,COMMAND 2>/dev/null |
    awk '$1 ~ /^\/var\/lib\/dpkg\/lock(-frontend)?$|^\/var\/lib\/apt\/lists\/lock$|^\/var\/cache\/apt\/archives\/lock$/ {
      print $3 " (process " $2 ")"; exit }'
}
wait_for_apt() {
  local waited=0 holder
  while holder=$(lock_holder) && [ -n "$holder" ]; do
    if [ "$waited" -eq 0 ]; then
      echo "setup: another installation holds apt's lock ($holder): waiting for it to finish, at most $lock_wait s"
    fi
    if [ "$waited" -ge "$lock_wait" ]; then
      echo "setup: apt's lock is still held ($holder) after $lock_wait s: run this again once it is done" >&2
      exit 1
    fi
    sleep 5
    waited=$((waited + 5))
  done
  if [ "$waited" -gt 0 ]; then
    echo "setup: apt's lock is free after $waited s"
  fi
}
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  wait_for_apt
  apt-get -o DPkg::Lock::Timeout="$lock_wait" update -q
  wait_for_apt
  apt-get -o DPkg::Lock::Timeout="$lock_wait" install -y -q --no-install-recommends "${missing[@]}"
fi
