#!/usr/bin/env bash
# Start-up and idle cost of the framework in a real window, on the test desktop:
#   scripts/test-desktop app/bench/framework_startup.sh [build dir] [runs] [idle seconds]
# 1. process start to the first page call answered (the probe page calls at load), median of runs;
# 2. CPU used by the idle program (with its web processes) over the idle period, % of one core.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-10}
idle=${3:-60}
app=$build/app/tests/framework/shell_test_app
[ -x "$app" ] || { echo "not built: $app" >&2; exit 1; }

now_ms() { date +%s%3N; }

times=()
for i in $(seq "$runs"); do
  out=$(mktemp)
  start=$(now_ms)
  "$app" --test-page >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 400); do grep -q first-call-answered "$out" && break; sleep 0.025; done
  answered=$(awk '/first-call-answered/ {print $2}' "$out")
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  rm -f "$out"
  [ -n "$answered" ] || { echo "run $i: no answer within 10 s" >&2; exit 1; }
  times+=($((answered - start)))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
n=${#sorted[@]}
if ((n % 2)); then median=${sorted[n / 2]}; else median=$(((sorted[n / 2 - 1] + sorted[n / 2]) / 2)); fi
echo "start to first answered call: median ${median} ms over $n runs (all: ${times[*]})"

# Idle CPU: ticks of the program and all its descendants (web and network processes).
tree_ticks() {
  local total=0 p
  for p in $(pstree -p -T "$1" 2>/dev/null | grep -o '([0-9]\+)' | tr -d '()'); do
    [ -r /proc/$p/stat ] || continue
    total=$((total + $(awk '{print $14 + $15}' /proc/$p/stat)))
  done
  echo $total
}
"$app" --test-page >/dev/null 2>&1 &
pid=$!
sleep 5  # let the page finish loading
t0=$(tree_ticks $pid)
sleep "$idle"
t1=$(tree_ticks $pid)
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
hz=$(getconf CLK_TCK)
awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$idle" \
  'BEGIN { printf "idle CPU over %d s: %.2f %% of one core (%d ticks)\n", s, 100 * d / hz / s, d }'
