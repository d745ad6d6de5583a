#!/usr/bin/env bash
# A second start of the program on the same desktop session hands over to the copy already
# running: it ends at once with status 0 and says nothing, and the first copy's window comes back
# to the front (here: mapped again after it was taken off the screen, as a minimised window is).
# Runs on the test desktop, on a session bus of its own, so that the copies other tests start on
# the same desktop meanwhile are neither taken for the first copy nor hand over to it.
set -u
if [ -z "${BRIMTALA_OWN_SESSION_BUS:-}" ]; then
  BRIMTALA_OWN_SESSION_BUS=1 exec dbus-run-session --config-file="$(dirname "$0")/session_bus.conf" \
    -- "$0" "$@"
fi
program=$1
title="Brimtala — by Olvren Studio"
data=$(mktemp -d)
first=
cleanup() {
  [ -n "$first" ] && kill -KILL "$first" 2>/dev/null
  rm -rf "$data"
}
trap cleanup EXIT

viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
wait_until() {  # condition..., for at most 120 s: a loaded machine starts web views slowly
  for _ in $(seq 2400); do "$@" && return 0; sleep 0.05; done
  "$@"
}

XDG_DATA_HOME=$data "$program" >/dev/null 2>"$data/first.err" &
first=$!
# Other tests' windows share the display: the first copy's is the one of its process.
win=$(timeout 120 xdotool search --sync --onlyvisible --pid "$first" --name "^$title\$" | head -n 1)
[ -n "$win" ] || { echo "the first copy showed no window"; exit 1; }
timeout 120 xdotool windowunmap --sync "$win" || { echo "the window could not be unmapped"; exit 1; }

XDG_DATA_HOME=$data timeout 120 "$program" >/dev/null 2>"$data/second.err"
rc=$?
status=0
[ "$rc" -eq 0 ] || { echo "the second start ended with status $rc (124: it kept running)"; status=1; }
[ -s "$data/second.err" ] && { echo "the second start wrote:"; cat "$data/second.err"; status=1; }
wait_until viewable "$win" || { echo "the first copy's window did not come back"; status=1; }
kill -0 "$first" 2>/dev/null || { echo "the first copy ended"; exit 1; }

kill -TERM "$first"
wait "$first"  # the ctest time-out bounds it
rc=$?
first=
[ "$rc" -eq 0 ] || { echo "the first copy ended with status $rc"; status=1; }
[ -s "$data/first.err" ] && { echo "the first copy wrote:"; cat "$data/first.err"; status=1; }
[ $status -eq 0 ] && echo "the second start handed over to the first copy"
exit $status
