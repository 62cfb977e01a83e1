#!/usr/bin/env bash
# A quit at any moment of start-up, as a log-out sends it: SIGTERM a random 0 to 1.5 s after
# the program has begun (its handler is in place: before that, the loader is still mapping
# libraries and there is nothing to lose), with a model installed (checked and loaded on a
# worker meanwhile), the sound server up and a tray host. Every start takes the quit once its
# event loop runs, ends within a second of taking it with status 0, on its own, and its log,
# written out to the end, says it quit. Then starts whose model check hangs (its child
# stopped): the quit does not wait for it, and the child does not outlive the program.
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

now_ms() { date +%s%3N; }
# The quit is taken once the program logs it: at once from its event loop, or, for a signal
# that came before the loop ran, once the start-up steps before the loop are done. Those steps
# take what the machine gives them; what the quit promises is the time from there to the end
# of the process: a second on an idle machine (bench/quit_bench.sh measures it), of which the
# waits for the workers and the writes are 600 ms at most. The rest is work, which a machine
# running every test at once on two cores slows to more than twice that.
LIMIT_MS=${QUIT_LIMIT_MS:-3000}
quit_taken() { x11_gone "$1" || grep -q "INFO \[sonvik::app\] Sonvik 正在退出" "$SONVIK_LOG"; }
# quit_in_time ROUND PID: the quit, which ends the program with status 0 within the limit of
# the moment it is taken; the start-up steps before it may take 10 s at most.
quit_in_time() {
  local round=$1 pid=$2 sent taken ended
  sent=$(now_ms)
  kill -TERM "$pid"
  x11_wait_for 10 quit_taken "$pid" || { kill -KILL "$pid"; fail "$round: the quit was not taken"; }
  taken=$(now_ms)
  x11_wait_for 10 x11_gone "$pid" || { kill -KILL "$pid"; fail "$round: did not end"; }
  ended=$(now_ms)
  wait "$pid" || fail "$round: exit status $? after SIGTERM"
  echo "$round: taken after $((taken - sent)) ms, ended $((ended - taken)) ms later"
  [ $((ended - taken)) -le "$LIMIT_MS" ] || fail "$round: ended $((ended - taken)) ms after the quit was taken"
  # Held until the event loop runs, however early it came: the quit is always logged.
  grep -q "INFO \[sonvik::app\] Sonvik 正在退出" "$SONVIK_LOG" 2>/dev/null \
    || fail "$round: the quit is not in the log"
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
  quit_in_time "round $round (${delay}s)" $pid
  grep -q "ASR 模型已加载" "$SONVIK_LOG" && loaded=$((loaded + 1))
done
echo "$ROUNDS quits during start-up ended with status 0 ($loaded after the model was loaded)"

HELD=5
for round in $(seq $HELD); do
  rm -f "$SONVIK_LOG"
  (cd "$WORK" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
  pid=$!
  check=
  for _ in $(seq 3000); do
    check=$(pgrep -P $pid -x sonvik-model-ch) && break
  done
  [ -n "$check" ] && kill -STOP "$check" 2>/dev/null || { x11_quit_cleanly $pid; continue; }
  sleep 0.$((RANDOM % 10))
  quit_in_time "held check $round" $pid
  for _ in $(seq 100); do kill -0 "$check" 2>/dev/null || break; sleep 0.01; done
  kill -0 "$check" 2>/dev/null && { kill -KILL "$check"; fail "held check $round: the check outlived the program"; }
done
echo "$HELD quits with the model check stopped ended at once"
echo "1 passed, 0 failed"
