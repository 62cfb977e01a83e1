#!/usr/bin/env bash
# The X server going away under the running program (every log-out does it), idle and in
# the middle of a recording with "mute output while recording" on, a few times each: the
# program ends by itself with status 1, not by a signal, its last log line says why, and the
# speakers are no longer muted.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
command -v pactl >/dev/null || { echo "SKIP: pactl is not installed"; exit 0; }

export AUDIO_DIR="$WORK/audio"
mkdir -p "$AUDIO_DIR"
PULSE="$SRC/tests/support/pulse-audio.sh"
bash "$PULSE" start || { cat "$AUDIO_DIR/pulse.log" >&2; fail "PulseAudio did not start"; }
trap 'bash "$PULSE" stop; x11_session_stop' EXIT
export PULSE_SERVER=unix:$AUDIO_DIR/run/pulse/native
muted() { LC_ALL=C pactl get-sink-mute @DEFAULT_SINK@ | grep -q "Mute: yes"; }

# round NAME RECORD: a desktop of its own, the program on it, the desktop killed under it.
round() {
  local name=$1 record=$2
  rm -rf "$WORK/home"
  x11_session_start --no-tray || fail "$name: no desktop"
  local data="$HOME/.local/share/sonvik"
  SONVIK_LOG="$data/logs/sonvik.log"
  mkdir -p "$data"
  echo '{"onboarded": true, "audio": {"auto_mute_output_during_recording": true}}' >"$data/config.json"
  (cd "$WORK" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
  local pid=$!
  x11_wait_for 15 grep -q "系统托盘图标已创建" "$SONVIK_LOG" || fail "$name: start-up did not finish"
  if [ "$record" = 1 ]; then
    x11_wait_for 10 grep -q "Hotkey registered" "$SONVIK_LOG" || fail "$name: no binding"
    xdotool key shift+alt+r
    x11_wait_for 10 grep -q "Recording started." "$SONVIK_LOG" || fail "$name: recording did not start"
    x11_wait_for 10 muted || fail "$name: output not muted while recording"
  fi

  kill -KILL "${X11_PIDS[0]}"
  local i
  for i in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
  kill -0 $pid 2>/dev/null && { kill -KILL $pid; fail "$name: the program did not end"; }
  wait $pid
  local status=$?
  [ $status -eq 1 ] || fail "$name: exit status $status (above 128: a signal)"
  [ "$(tail -n 1 "$SONVIK_LOG")" = "WARN [sonvik::app] 与 X 显示服务器的连接已断开，Sonvik 退出" ] \
    || fail "$name: last log line: $(tail -n 1 "$SONVIK_LOG")"
  ! muted || { pactl set-sink-mute @DEFAULT_SINK@ 0; fail "$name: the output stayed muted"; }
  grep -q "^Segmentation\|double linked list\|QObject::killTimer" "$WORK/sonvik.out" \
    && fail "$name: the program did not end cleanly"
  ls -A "$data" | grep -q '^\.config\.json\.' && fail "$name: a half-written settings file"
  x11_desktop_stop
  echo "$name: ok"
}

for n in 1 2 3; do
  round "idle $n" 0
  round "recording $n" 1
done
echo "1 passed, 0 failed"
