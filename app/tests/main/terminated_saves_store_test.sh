#!/usr/bin/env bash
# A program ended by SIGTERM (a session ending, `kill`) still does its exit work: the library
# file is written once more. Runs on the test desktop.
set -u
program=$1
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
XDG_DATA_HOME=$data "$program" >/dev/null 2>&1 &
pid=$!
file=$data/studio.olvren.brimtala/brimtala-store.json
# The store writes nothing before exit on a fresh start, so wait for the window, then for the
# page to have opened its file (it does so first thing).
for _ in $(seq 400); do
  xwininfo -name "Brimtala — by Olvren Studio" >/dev/null 2>&1 && break
  sleep 0.05
done
sleep 2
kill -TERM "$pid"
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || { echo "exit code $rc after SIGTERM"; exit 1; }
[ -f "$file" ] || { echo "no library file after SIGTERM"; exit 1; }
[ "$(cat "$file")" = "{}" ] || { echo "unexpected file: $(cat "$file")"; exit 1; }
echo "library file written at exit"
