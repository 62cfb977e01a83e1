#!/usr/bin/env bash
# A quit at any moment of start-up, as a log-out sends it: SIGTERM a random 0 to 1.5 s after
# the program has begun (its handler is in place: before that, the loader is still mapping
# libraries and there is nothing to lose), with a model installed (checked and loaded on a worker meanwhile), the sound
# server up and a tray host. Every start ends with status 0, on its own, and its log, written
# out to the end, says it quit.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
source "$SRC/tests/support/installed-model.sh"
command -v pactl >/dev/null || { echo "SKIP: pactl is not installed"; exit 0; }
x11_session_start || fail "no desktop"
x11_audio_start || fail "PulseAudio did not start"

installed_model_home
# The catalog refresh goes to a port nobody listens on.
export SONVIK_BACKEND_URL="http://127.0.0.1:9"

# The program has begun: it is the running image and catches SIGTERM (bit 15 of SigCgt).
catches_term() {
  [ "$(readlink "/proc/$1/exe")" = "$(readlink -f "$SONVIK")" ] || return 1
  local caught
  caught=$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status")
  (( (16#$caught >> 14) & 1 ))
}

ROUNDS=30
loaded=0
for round in $(seq $ROUNDS); do
  rm -f "$SONVIK_LOG"
  ms=$((RANDOM % 1500))
  delay=$(printf "%d.%03d" $((ms / 1000)) $((ms % 1000)))
  (cd "$WORK" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
  pid=$!
  x11_wait_for 10 catches_term $pid || fail "round $round: the program never began"
  sleep "$delay"
  kill -TERM $pid
  for _ in $(seq 400); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
  kill -0 $pid 2>/dev/null && { kill -KILL $pid; fail "round $round (${delay}s): did not end"; }
  wait $pid
  status=$?
  [ $status -eq 0 ] || fail "round $round (${delay}s): exit status $status (above 128: a signal)"
  # Held until the event loop runs, however early it came: the quit is always logged.
  grep -q "INFO \[sonvik::app\] Sonvik 正在退出" "$SONVIK_LOG" 2>/dev/null \
    || fail "round $round (${delay}s): the quit is not in the log"
  grep -q "ASR 模型已加载" "$SONVIK_LOG" && loaded=$((loaded + 1))
done
echo "$ROUNDS quits during start-up ended with status 0 ($loaded after the model was loaded)"
echo "1 passed, 0 failed"
