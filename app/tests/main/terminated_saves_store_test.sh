#!/usr/bin/env bash
# A program ended by SIGTERM, SIGINT or SIGHUP (a session ending, `kill`, Ctrl+C) still does its
# exit work: the library file is written once more, and nothing is said on standard error. Runs on
# the test desktop.
#
# The library's settings turn mixing on, and the page starts the mixer only after it has read the
# library: the program's own capture stream on the sound server is the sign that the store is
# open (other programs on this display and server are not looked at). The file is then taken
# away: an unchanged store writes at exit only a file that is missing, in its own multi-line form.
set -u
# A session bus of its own: on the desktop's, a copy that another test started meanwhile would
# take this one's start over.
if [ -z "${BRIMTALA_OWN_SESSION_BUS:-}" ]; then
  BRIMTALA_OWN_SESSION_BUS=1 exec dbus-run-session --config-file="$(dirname "$0")/session_bus.conf" \
    -- "$0" "$@"
fi
program=$1
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
library='{"settings":{"masterVolume":0.8,"micDevice":"Sine source at 440 Hz","micGain":1,"onboarded":true,"primaryDevice":null,"virtualDevice":"CABLE Input"}}'

own_capture_stream() {  # pid
  pactl list source-outputs 2>/dev/null | grep -q "application.process.id = \"$1\""
}

status=0
for sig in TERM INT HUP; do
  rm -rf "${data:?}"/*
  folder=$data/studio.olvren.brimtala
  file=$folder/brimtala-store.json
  mkdir -p "$folder"
  printf '%s' "$library" >"$file"
  XDG_DATA_HOME=$data "$program" >/dev/null 2>"$data/stderr" &
  pid=$!
  opened=no
  while kill -0 "$pid" 2>/dev/null; do
    if own_capture_stream "$pid"; then opened=yes; break; fi
    sleep 0.05
  done
  if [ "$opened" = no ]; then
    echo "SIG$sig: the program ended before its page started the mixer:"; cat "$data/stderr"
    status=1; continue
  fi
  rm -f "$file"
  kill -"$sig" "$pid"
  wait "$pid"
  rc=$?
  [ "$rc" -eq 0 ] || { echo "SIG$sig: exit code $rc"; status=1; }
  if [ ! -f "$file" ] || [ "$(head -c 1 "$file")" != "{" ] || [ "$(wc -l <"$file")" -lt 2 ] ||
     ! grep -q '^    "virtualDevice": "CABLE Input"' "$file"; then
    echo "SIG$sig: the library was not written at exit: $(cat "$file")"; status=1; continue
  fi
  [ -s "$data/stderr" ] && { echo "SIG$sig: standard error was not empty:"; cat "$data/stderr"; status=1; }
  echo "SIG$sig: library file written at exit"
done
exit $status
