#!/usr/bin/env bash
# A start while the running copy is closing ends with a window all the same. The first copy is
# ended (SIGTERM, as a session's end does) while its exit save is held up on purpose: it still owns
# the application's name on the session bus, but shows nothing any more. The second start reaches
# it and must then wait, with no window and without opening the library, until the first copy has
# saved and gone; then it runs itself and shows its window. Runs on the test desktop, on a session
# bus of its own (see second_start_hands_over_test.sh).
set -u
if [ -z "${BRIMTALA_OWN_SESSION_BUS:-}" ]; then
  BRIMTALA_OWN_SESSION_BUS=1 exec dbus-run-session --config-file="$(dirname "$0")/session_bus.conf" \
    -- "$0" "$@"
fi
program=$1
hold_sync=$2
title="Brimtala — by Olvren Studio"
data=$(mktemp -d)
first= second= monitor=
cleanup() {
  for p in $first $second $monitor; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$data"
}
trap cleanup EXIT

wait_until() {  # condition..., for at most 120 s: a loaded machine starts web views slowly
  for _ in $(seq 2400); do "$@" && return 0; sleep 0.05; done
  "$@"
}
own_capture_stream() {  # pid
  pactl list source-outputs 2>/dev/null | grep -q "application.process.id = \"$1\""
}
window_of() {  # pid
  xdotool search --all --onlyvisible --pid "$1" --name "^$title\$" 2>/dev/null | grep -q .
}

folder=$data/home/studio.olvren.brimtala
file=$folder/brimtala-store.json
mkdir -p "$folder"
printf '%s' '{"settings":{"masterVolume":0.8,"micDevice":"Sine source at 440 Hz","micGain":1,"onboarded":true,"primaryDevice":null,"virtualDevice":"CABLE Input"}}' >"$file"
hold=$data/hold
mkfifo "$hold"

LD_PRELOAD=$hold_sync BRIMTALA_HOLD_SYNC_NAME=brimtala-store.json.tmp- BRIMTALA_HOLD_SYNC_FIFO=$hold \
  XDG_DATA_HOME=$data/home "$program" >/dev/null 2>"$data/first.err" &
first=$!
# The page starts the mixer once it has read the library: the store is open.
wait_until own_capture_stream "$first" || { echo "the first copy did not open its library"; exit 1; }
# An unchanged library is written at exit only when its file is missing.
rm -f "$file"

# What the second start asks of the first, seen on the bus.
dbus-monitor --session "type='method_call',interface='brimtala.framework.Window'" >"$data/monitor" 2>&1 &
monitor=$!
wait_until test -s "$data/monitor" || { echo "dbus-monitor did not start"; exit 1; }

kill -TERM "$first"
wait_until test -e "$hold.held" || { echo "the first copy's exit save was not held"; exit 1; }

XDG_DATA_HOME=$data/home "$program" >/dev/null 2>"$data/second.err" &
second=$!
asked_or_ended() {
  grep -q 'member=Shown' "$data/monitor" || ! kill -0 "$second" 2>/dev/null || window_of "$second"
}
wait_until asked_or_ended
if ! kill -0 "$second" 2>/dev/null; then
  wait "$second"
  echo "the second start ended with status $? while the first copy was closing, and no window is up"
  exit 1
fi
status=0
if window_of "$second"; then
  echo "the second start showed a window while the first copy still saved:"; cat "$data/second.err"
  exit 1
fi

: >"$hold"  # the save goes on
wait "$first"
rc=$?
first=
[ "$rc" -eq 0 ] || { echo "the first copy ended with status $rc"; status=1; }
grep -q '"virtualDevice": "CABLE Input"' "$file" || { echo "the first copy's exit save did not write the library"; status=1; }

wait_until window_of "$second" || { echo "the second start showed no window once the first copy had gone"; exit 1; }
kill -TERM "$second"
wait "$second"  # the ctest time-out bounds it
rc=$?
second=
[ "$rc" -eq 0 ] || { echo "the second copy ended with status $rc"; status=1; }
for f in first second; do
  [ -s "$data/$f.err" ] && { echo "the $f copy wrote:"; cat "$data/$f.err"; status=1; }
done
[ $status -eq 0 ] && echo "the start during the first copy's exit save showed its window once that copy had gone"
exit $status
