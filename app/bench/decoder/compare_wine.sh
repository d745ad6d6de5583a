#!/usr/bin/env bash
# The three-minute MP3 (scripts/make-fixtures DIR long) decoded three ways in one run, median of 5
# each: the Windows build's decoder (Media Foundation) under Wine, the Linux build's (FFmpeg), both
# timed in-process by decode_time (open and decode to 16-bit through read()), and the ffmpeg
# program decoding to float (`ffmpeg -i f.mp3 -f f32le -y /dev/null`), timed as a whole process.
# Wine's process start is outside the Windows figure; the Wine process's whole time is printed
# beside it. Run at normal priority on a quiet machine; the load average is printed before and
# after.
#   scripts/build-windows && cmake --build build --target decode_time
#   app/bench/decoder/compare_wine.sh
set -uo pipefail
cd "$(dirname "$0")/../../.."
win=build-win/app/bench/decoder/decode_time.exe
lin=build/app/bench/decoder/decode_time
fixtures=$PWD/build-win/fixtures
mp3=$fixtures/long_3min.mp3
runs=${BRIMTALA_BENCH_RUNS:-5}

if [ "${1:-}" != --inside ]; then
  for f in "$win" "$lin"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "compare_wine: $f is missing" >&2; exit 1; }
  done
  command -v wine >/dev/null || { echo "compare_wine: no wine (scripts/test-windows installs it)" >&2; exit 1; }
  [ -s "$mp3" ] || scripts/make-fixtures "$fixtures" long || exit 1
  exec scripts/test-desktop "$0" --inside
fi

# --- on the test desktop
prefix=$(mktemp -d /tmp/brimtala-wine-bench.XXXXXX)
export WINEPREFIX=$prefix/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" HOME=$prefix/home
mkdir -p "$HOME"
cleanup() {
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$prefix"
}
trap cleanup EXIT
wineboot -i >"$prefix/wineboot.log" 2>&1 || { tail -20 "$prefix/wineboot.log" >&2; exit 1; }

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== Windows build (Media Foundation) under Wine, in-process"
t0=$(now)
wine "$win" "$(winepath -w "$mp3")" "$runs" | tr -d '\r'
t1=$(now)
echo "(the Wine process, its start and the $runs runs: $(echo "$t1 - $t0" | bc) s)"

echo "== Linux build (FFmpeg), in-process"
"$lin" "$mp3" "$runs"

echo "== ffmpeg -i f.mp3 -f f32le -y /dev/null, whole process"
for i in $(seq "$runs"); do
  t0=$(now)
  ffmpeg -nostdin -v error -i "$mp3" -f f32le -y /dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc
done >"$prefix/ffmpeg.times"
awk '{ printf "run %d: %.3f s\n", NR, $1 }' "$prefix/ffmpeg.times"
samples=$(( $(ffmpeg -nostdin -v error -i "$mp3" -f f32le - | wc -c) / 4 ))
echo "median $(median <"$prefix/ffmpeg.times") s, $samples samples"

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
