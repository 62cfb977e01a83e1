#!/usr/bin/env bash
# From the start of the program to the first paint of its settings window, on a desktop
# without a tray host (so the settings window opens at start-up), against a bare Qt window
# started the same way: medians and worst of several starts, side by side in one run.
#   bench/startup_paint.sh [build dir] [runs] [other program]   (defaults: build, 10)
# With another program (an older build's src/sonvik) it is measured too, as "before". The
# tiny model is installed first (through the stand-in backend), so that checking and loading
# an installed model is on the road as it is for a user.
# Needs the build with -DSONVIK_BUILD_BENCH=ON (for build/bench/sonvik_bare_window).
set -u -o pipefail
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-10}
OTHER=${3:-}
SRC=$(cd "$(dirname "$0")/.." && pwd)
SONVIK=$BUILD/src/sonvik
BARE=$BUILD/bench/sonvik_bare_window
SONVIK_TEST_BACKEND=$BUILD/tests/sonvik_test_backend
MODEL=$BUILD/fixtures/tiny-sense-voice
[ -x "$SONVIK" ] && [ -x "$BARE" ] && [ -x "$SONVIK_TEST_BACKEND" ] && [ -d "$MODEL" ] \
  || { echo "build the program, the tests and the benchmarks first" >&2; exit 1; }
source "$SRC/tests/support/x11-session.sh"
x11_session_start --no-tray
x11_audio_start || fail "PulseAudio did not start"
export LANG=C.UTF-8

now_ms() { date +%s%3N; }
data="$HOME/.local/share/sonvik"
mkdir -p "$data"
echo '{"onboarded": true, "autostart": {"enabled": false}}' >"$data/config.json"
port=$((20000 + $$ % 20000))
x11_backend_start "$port" --model-dir "$MODEL"
export SONVIK_BACKEND_URL="http://127.0.0.1:$port"
# The model comes through the program's own download.
(cd "$WORK" && exec "$SONVIK") >"$WORK/install.out" 2>&1 &
pid=$!
x11_wait_for 60 grep -q "ASR 模型已加载" "$WORK/install.out" || fail "the model was not installed"
kill "$pid"; wait "$pid" 2>/dev/null

# start_once PROGRAM: the milliseconds from its start to its first paint.
start_once() {
  local program=$1 began painted pid
  rm -f "$data/logs/sonvik.log"
  began=$(now_ms)
  if [ "$program" = "$BARE" ]; then
    painted=$("$BARE" | awk '/^first window painted/ {print $4}')
  else
    (cd "$WORK" && SPDLOG_LEVEL="info,sonvik::latency=debug" exec "$program") >"$WORK/run.out" 2>&1 &
    pid=$!
    # The log is written out every second.
    x11_wait_for 20 grep -q "first window painted" "$data/logs/sonvik.log" || fail "$program: no paint"
    painted=$(awk '/\[sonvik::latency\] first window painted/ {print $NF; exit}' "$data/logs/sonvik.log")
    kill "$pid"; wait "$pid" 2>/dev/null
  fi
  perl -e 'printf "%.1f\n", $ARGV[1] - $ARGV[0]' "$began" "$painted"
}

labels=(bare)
programs=("$BARE")
if [ -n "$OTHER" ]; then labels+=(before); programs+=("$OTHER"); fi
labels+=(after)
programs+=("$SONVIK")
# Interleaved, so that a change in the machine's load falls on all of them alike.
for run in $(seq "$RUNS"); do
  for i in "${!labels[@]}"; do
    start_once "${programs[$i]}" >>"$WORK/${labels[$i]}.times"
  done
done
printf "%-8s %9s %9s %9s\n" "program" "median" "worst" "x bare"
bare_median=$(sort -n "$WORK/bare.times" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
for label in "${labels[@]}"; do
  sort -n "$WORK/$label.times" | awk -v l="$label" -v b="$bare_median" \
    '{a[NR]=$1} END {m=a[int((NR+1)/2)]; printf "%-8s %9.1f %9.1f %9.2f\n", l, m, a[NR], m/b}'
done
echo "runs: $RUNS; load: $(uptime)"
