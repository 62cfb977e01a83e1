#!/usr/bin/env bash
# The X server going away under the running program (every log-out does it), idle and in
# the middle of a recording with "mute output while recording" on, a few times each: the
# program ends by itself with status 1, not by a signal, its last log line says why, and the
# speakers are no longer muted. Then the server killed at sixty random moments of start-up:
# never a signal either, always status 1 and the same last line, unless the server was gone
# before the program first reached it, which its last log line then says.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
command -v pactl >/dev/null || { echo "SKIP: pactl is not installed"; exit 0; }

x11_audio_start || fail "PulseAudio did not start"
muted() { LC_ALL=C pactl get-sink-mute @DEFAULT_SINK@ | grep -q "Mute: yes"; }

LOST_LINE="WARN [sonvik::app] 与 X 显示服务器的连接已断开，Sonvik 退出"

ended_cleanly() {
  grep -q "^Segmentation\|double linked list\|QObject::killTimer\|Aborted" "$WORK/sonvik.out" \
    && fail "$1: the program did not end cleanly"
  return 0
}

# ended NAME PID: waits for the program to end by itself; its exit status. One that does not
# end has its threads' stacks printed before it is killed: where it waits is the fault.
ended() {
  if ! x11_wait_for 10 x11_gone "$2"; then
    command -v gdb >/dev/null && gdb -p "$2" -batch -ex "thread apply all bt" 2>&1 | tail -n 150 >&2
    kill -KILL "$2"
    fail "$1: the program did not end"
  fi
  wait "$2"
}

# launch NAME SETTINGS [SESSION_OPTION]: a desktop and a home of their own, the program
# started on them with these settings; sets DATA, SONVIK_LOG and PID.
launch() {
  rm -rf "$WORK/home"
  x11_session_start "${3:---no-tray}" || fail "$1: no desktop"
  DATA="$HOME/.local/share/sonvik"
  SONVIK_LOG="$DATA/logs/sonvik.log"
  mkdir -p "$DATA"
  echo "$2" >"$DATA/config.json"
  (cd "$WORK" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
  PID=$!
}

# round NAME RECORD: the program on a desktop of its own, the desktop killed under it.
round() {
  local name=$1 record=$2
  launch "$name" '{"onboarded": true, "audio": {"auto_mute_output_during_recording": true}}'
  local data=$DATA pid=$PID
  x11_wait_for 15 grep -q "系统托盘图标已创建" "$SONVIK_LOG" || fail "$name: start-up did not finish"
  if [ "$record" = 1 ]; then
    x11_wait_for 10 grep -q "Hotkey registered" "$SONVIK_LOG" || fail "$name: no binding"
    xdotool key shift+alt+r
    x11_wait_for 10 grep -q "Recording started." "$SONVIK_LOG" || fail "$name: recording did not start"
    x11_wait_for 10 muted || fail "$name: output not muted while recording"
  fi

  kill -KILL "${X11_PIDS[0]}"
  ended "$name" $pid
  local status=$?
  [ $status -eq 1 ] || fail "$name: exit status $status (above 128: a signal)"
  [ "$(tail -n 1 "$SONVIK_LOG")" = "$LOST_LINE" ] \
    || fail "$name: last log line: $(tail -n 1 "$SONVIK_LOG")"
  ! muted || { pactl set-sink-mute @DEFAULT_SINK@ 0; fail "$name: the output stayed muted"; }
  ended_cleanly "$name"
  ls -A "$data" | grep -q '^\.config\.json\.' && fail "$name: a half-written settings file"
  x11_desktop_stop
  echo "$name: ok"
}

# startup_round NAME SPAN_MS: the server killed a random 0 to SPAN_MS ms after the program's
# first log line, which comes just before it first connects: 150 ms covers the connection and
# the making of the application, where a loss is hardest to meet, 600 ms the rest of the
# start-up here and most of it on a slow machine.
startup_round() {
  local name=$1 delay i
  delay=$(printf "0.%03d" $((RANDOM % $2)))
  # No window manager: its start would cost more than the round itself.
  launch "$name" '{"onboarded": true}' --bare
  local pid=$PID
  # Looked for more often than x11_wait_for does: the moments that matter are that short.
  for i in $(seq 1000); do grep -q "日志文件目录" "$WORK/sonvik.out" && break; sleep 0.01; done
  sleep "$delay"
  kill -KILL "${X11_PIDS[0]}"
  ended "$name" $pid
  local status=$?
  [ $status -eq 1 ] || fail "$name (${delay}s): exit status $status (above 128: a signal)"
  local last
  last=$(tail -n 1 "$SONVIK_LOG" 2>/dev/null)
  if [ "$last" != "$LOST_LINE" ]; then
    [[ "$last" == "ERROR [sonvik::app] Failed to create hotkey manager: 无法连接 X 显示服务器"* ]] \
      || fail "$name (${delay}s): last log line: $last"
    early=$((early + 1))
  fi
  ended_cleanly "$name"
  x11_desktop_stop
}

for n in 1 2 3; do
  round "idle $n" 0
  round "recording $n" 1
done
early=0
for n in $(seq 30); do
  startup_round "start-up $((2 * n - 1))" 150
  startup_round "start-up $((2 * n))" 600
done
echo "start-up: 60 rounds ok ($early with the server gone before it was reached)"
echo "1 passed, 0 failed"
