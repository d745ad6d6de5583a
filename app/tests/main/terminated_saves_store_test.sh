#!/usr/bin/env bash
# A program ended by SIGTERM, SIGINT or SIGHUP (a session ending, `kill`, Ctrl+C) still does its
# exit work: the library file is written once more, and nothing is said on standard error. Runs on
# the test desktop.
set -u
program=$1
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
status=0
for sig in TERM INT HUP; do
  rm -rf "${data:?}"/*
  XDG_DATA_HOME=$data "$program" >/dev/null 2>"$data/stderr" &
  pid=$!
  file=$data/studio.olvren.brimtala/brimtala-store.json
  # The store writes nothing before exit on a fresh start, so wait for the window, then for the
  # page to have opened its file (it does so first thing).
  for _ in $(seq 400); do
    xwininfo -name "Brimtala — by Olvren Studio" >/dev/null 2>&1 && break
    sleep 0.05
  done
  sleep 2
  kill -"$sig" "$pid"
  wait "$pid"
  rc=$?
  [ "$rc" -eq 0 ] || { echo "SIG$sig: exit code $rc"; status=1; }
  [ -f "$file" ] || { echo "SIG$sig: no library file"; status=1; continue; }
  [ "$(cat "$file")" = "{}" ] || { echo "SIG$sig: unexpected file: $(cat "$file")"; status=1; }
  [ -s "$data/stderr" ] && { echo "SIG$sig: standard error was not empty:"; cat "$data/stderr"; status=1; }
  echo "SIG$sig: library file written at exit"
done
exit $status
