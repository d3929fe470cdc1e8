#!/usr/bin/env bash
# The kit's main job: builds both programs and runs them, printing what they found.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh >&2 || exit 1

cmake --preset linux >/dev/null && cmake --build --preset linux >/dev/null || exit 1

echo "== tessolin (your PipeWire session)"
out=$(build/linux/tessolin/tessolin 2>&1); status=$?
printf '%s\nexit status %d\n' "$out" "$status"
if [ "$status" -ne 0 ]; then
  echo
  echo "No PipeWire daemon answered in this session. Against a private daemon started for this run:"
  python3 - "$top" <<'PY'
import os, subprocess, sys, tempfile
sys.path[:0] = [os.path.join(sys.argv[1], "tessolin", "tests"), os.path.join(sys.argv[1], "tests")]
import pwdaemon
with tempfile.TemporaryDirectory() as state:
    pwdaemon.start(state)
    try:
        env = pwdaemon.client_env(pwdaemon.runtime_dir(state))
        proc = subprocess.run([os.path.join(sys.argv[1], "build/linux/tessolin/tessolin")],
                              env=env, stderr=subprocess.STDOUT, stdout=subprocess.PIPE, text=True)
        print(proc.stdout, end="")
        print("exit status %d" % proc.returncode)
    finally:
        pwdaemon.stop(state)
PY
fi

echo
echo "== dravlet (under Wine, in a fresh temporary folder)"
cmake --preset mingw >/dev/null && cmake --build --preset mingw >/dev/null || exit 1
prefix="$top/build/mingw/wineprefix"
sh dravlet/tests/wine-prefix.sh start "$prefix" || exit 1
folder=$(mktemp -d)
(cd "$folder" && sh "$top/dravlet/tests/wine-run.sh" "$prefix" "$top/build/mingw/dravlet/dravlet.exe")
status=$?
cat "$folder/dravlet.txt"
echo "exit status $status"
rm -rf "$folder"
sh dravlet/tests/wine-prefix.sh stop "$prefix"
