#!/usr/bin/env bash
# The real program living with the sound server as a desktop's server lives: a dictation, the
# server killed and started again, and the next dictation typed; the program killed while a
# recording holds the speakers muted, and its next start giving the sound back (read with
# pactl on the test's own server) and a later dictation leaving it; the program started before
# any server: a press that cannot record is left by the next press, the onboarding's check
# answers once a server is up, and a dictation is typed, all without a restart.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
: "${SONVIK_TEST_BACKEND:?}" "${SONVIK_TINY_MODEL_DIR:?}"
ARTIFACTS=$(dirname "$SONVIK")/../artifacts
mkdir -p "$ARTIFACTS"
x11_require espeak-ng sox xdotool wish import convert pulseaudio pactl
x11_session_start

x11_audio_start || fail "PulseAudio did not start"
espeak-ng -w "$WORK/spoken.wav" "hello world, this is a dictation test" || fail "espeak-ng"
sox "$WORK/spoken.wav" "$WORK/speech.wav" pad 0 0.5 || fail "sox"
EXPECTED="Hello, world. This is a dictation test."

data="$HOME/.local/share/sonvik"
SONVIK_LOG="$data/logs/sonvik.log"
mkdir -p "$data"
settings() { echo "$1" >"$data/config.json"; }
settings '{"onboarded": true}'

x11_backend_start 0 --model-dir "$SONVIK_TINY_MODEL_DIR" --polish-text "$EXPECTED"
export SONVIK_BACKEND_URL="http://127.0.0.1:$X11_BACKEND_PORT"

# The field: a tk entry of another program, which writes "<ms> <text>" on every change.
x11_bg field wish "$SRC/tests/support/typing-field.tcl" "$WORK/changes.txt" "typing field"
x11_wait_for 10 grep -q READY "$WORK/changes.txt" || fail "the field did not start"
field_focused() {
  local field
  field=$(x11_search --name "typing field" | head -1) && xdotool windowactivate --sync "$field" &&
    [ "$(xdotool getactivewindow)" = "$field" ]
}
focus_field() { x11_wait_for 5 field_focused || fail "the field cannot take the focus"; }

# What the program writes on standard error, at once (its log file is written every second),
# for all its runs; `seen` looks only at what the latest run wrote.
OUT="$WORK/sonvik.out"
: >"$OUT"
count() { local n; n=$(grep -c -- "$1" "$OUT" 2>/dev/null); echo "${n:-0}"; }
RUN_START=0
seen() { tail -n +"$((RUN_START + 1))" "$OUT" | grep -q -- "$1"; }

pid=
start_sonvik() {
  RUN_START=$(wc -l <"$OUT")
  (cd "$WORK" && exec "$SONVIK") >>"$OUT" 2>&1 &
  pid=$!
  X11_PIDS+=($pid)
}
stop_sonvik() { x11_quit_cleanly "$pid"; }
mute() { LC_ALL=C pactl get-sink-mute @DEFAULT_SINK@; }

# press: the toggle hot key, and the wait for the voice bar it opens.
press() {
  local opened
  opened=$(count "Voice bar opened.")
  xdotool key shift+alt+r
  x11_wait_for 5 sh -c "[ \$(grep -c 'Voice bar opened.' '$OUT') -gt $opened ]" \
    || fail "$1: the voice bar did not open"
}
# dictate NAME [CHECK]: one dictation into the field; CHECK runs while it records.
dictate() {
  local name=$1 check=${2:-true} closed started
  focus_field
  closed=$(count "转写完成，窗口已关闭")
  started=$(count "Recording started.")
  press "$name"
  # The stream opens in the background; the bar is there at once.
  x11_wait_for 5 sh -c "[ \$(grep -c 'Recording started.' '$OUT') -gt $started ]" \
    || fail "$name: no recording"
  bash "$PULSE" feed "$WORK/speech.wav"
  eval "$check"
  xdotool key shift+alt+r
  x11_wait_for 20 sh -c "[ \$(grep -c '转写完成，窗口已关闭' '$OUT') -gt $closed ]" \
    || fail "$name: the dictation never ended"
  x11_wait_for 10 sh -c "tail -1 '$WORK/changes.txt' | cut -d' ' -f2- | grep -qxF '$EXPECTED'" \
    || fail "$name: the field holds '$(tail -1 "$WORK/changes.txt" | cut -d' ' -f2-)'"
  xdotool key Return
  x11_wait_for 5 sh -c "tail -1 '$WORK/changes.txt' | grep -qx '[0-9]* '" || fail "$name: no Return"
  echo "ok: $name"
}

# 1. A dictation, the server killed and started again, the next dictation.
start_sonvik
x11_wait_for 60 seen "ASR 模型已加载" || fail "model not installed and loaded"
dictate "before the server's crash"
bash "$PULSE" kill
x11_wait_for 10 seen "与音频服务器的连接已断开" || fail "the loss was not noticed"
bash "$PULSE" start || fail "PulseAudio did not start again"
x11_wait_for 10 seen "已连接音频服务器" || fail "no reconnection logged"
dictate "after the server came back"
seen "开始录音失败" && fail "a start failed"
# A quit (as at logout) in the middle of a recording.
press "quit while recording"
stop_sonvik
echo "ok: quit while recording"

# 2. Killed while a recording holds the speakers muted.
settings '{"onboarded": true, "audio": {"auto_mute_output_during_recording": true}}'
# The speakers are another sink than the one that feeds the microphone: muting a sink silences
# its monitor too.
pactl set-default-sink ci_speaker2 || fail "no second sink"
[ "$(mute)" = "Mute: no" ] || fail "the speakers are muted before the test"
start_sonvik
x11_wait_for 60 seen "ASR 模型已加载" || fail "model not loaded"
press "mute"
x11_wait_for 5 sh -c "[ \"\$(LC_ALL=C pactl get-sink-mute @DEFAULT_SINK@)\" = 'Mute: yes' ]" \
  || fail "the recording did not mute the speakers"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
[ "$(mute)" = "Mute: yes" ] || fail "the speakers came back without the program"
start_sonvik
x11_wait_for 20 seen "上次退出时系统扬声器仍处于自动静音，已恢复" \
  || fail "the next start did not give the sound back"
[ "$(mute)" = "Mute: no" ] || fail "the speakers are still muted after the next start: $(mute)"
x11_wait_for 60 seen "ASR 模型已加载" || fail "model not loaded"
dictate "muted while recording" '[ "$(mute)" = "Mute: yes" ] || fail "not muted while recording"'
[ "$(mute)" = "Mute: no" ] || fail "the dictation after the kill left the speakers muted"

# Headphones become the default output during a recording: the speakers muted at its start are
# the ones given back, and the headphones are left as they were.
mute_of() { LC_ALL=C pactl get-sink-mute "$1"; }
pactl load-module module-null-sink sink_name=ci_headphones >/dev/null || fail "no headphones"
dictate "headphones plugged in" \
  '[ "$(mute_of ci_speaker2)" = "Mute: yes" ] || fail "not muted"; pactl set-default-sink ci_headphones'
x11_wait_for 5 sh -c '[ "$(LC_ALL=C pactl get-sink-mute ci_speaker2)" = "Mute: no" ]' \
  || fail "the speakers stayed muted after the default changed: $(mute_of ci_speaker2)"
[ "$(mute_of ci_headphones)" = "Mute: no" ] || fail "the headphones were touched"
pactl set-default-sink ci_speaker2

# Killed while recording; the user then makes the headphones the default and mutes them: the
# next start gives back only the speakers.
press "killed, then another default"
x11_wait_for 5 sh -c '[ "$(LC_ALL=C pactl get-sink-mute ci_speaker2)" = "Mute: yes" ]' \
  || fail "the recording did not mute the speakers"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
pactl set-default-sink ci_headphones
pactl set-sink-mute ci_headphones 1
start_sonvik
x11_wait_for 20 seen "上次退出时系统扬声器仍处于自动静音，已恢复" || fail "no sound given back"
[ "$(mute_of ci_speaker2)" = "Mute: no" ] || fail "the speakers stay muted: $(mute_of ci_speaker2)"
[ "$(mute_of ci_headphones)" = "Mute: yes" ] || fail "the user's muted headphones were unmuted"
pactl set-sink-mute ci_headphones 0
pactl set-default-sink ci_speaker2
x11_wait_for 60 seen "ASR 模型已加载" || fail "model not loaded"
echo "ok: only the program's sink given back after a kill"

# The server goes away mid-recording and comes back with the program's mute kept by its
# device-restore module; the stop came while it was down. What was said before is typed, and
# the speakers play once the server is back.
focus_field
closed=$(count "转写完成，窗口已关闭")
started=$(count "Recording started.")
press "server lost while muted"
x11_wait_for 5 sh -c "[ \$(grep -c 'Recording started.' '$OUT') -gt $started ]" || fail "no recording"
bash "$PULSE" feed "$WORK/speech.wav"
[ "$(mute_of ci_speaker2)" = "Mute: yes" ] || fail "not muted before the loss"
bash "$PULSE" stop
x11_wait_for 10 seen "与音频服务器的连接已断开" || fail "the loss was not noticed"
xdotool key shift+alt+r
x11_wait_for 20 sh -c "[ \$(grep -c '转写完成，窗口已关闭' '$OUT') -gt $closed ]" \
  || fail "the recording from before the loss was not transcribed"
x11_wait_for 10 sh -c "tail -1 '$WORK/changes.txt' | cut -d' ' -f2- | grep -qxF '$EXPECTED'" \
  || fail "the field holds '$(tail -1 "$WORK/changes.txt" | cut -d' ' -f2-)'"
xdotool key Return
bash "$PULSE" start || fail "PulseAudio did not start again"
pactl set-default-sink ci_speaker2
x11_wait_for 10 sh -c '[ "$(LC_ALL=C pactl get-sink-mute ci_speaker2)" = "Mute: no" ]' \
  || fail "the speakers stayed muted after the server came back: $(mute_of ci_speaker2)"
echo "ok: the mute put back once the server was back"
stop_sonvik

# A server that hangs for 4 s mid-recording (SIGSTOP): the chosen microphone stays chosen, and
# what was said before the stall is typed.
settings '{"onboarded": true, "audio": {"input_device": "ci_mic"}}'
start_sonvik
x11_wait_for 60 seen "ASR 模型已加载" || fail "model not loaded"
dictate "a stall of 4 s" 'bash "$PULSE" freeze; sleep 4; bash "$PULSE" thaw'
grep -q '"input_device": "ci_mic"' "$data/config.json" \
  || fail "the stall reset the microphone: $(cat "$data/config.json")"
seen "检测到输入设备错误" && fail "the stall was taken for a lost device"
stop_sonvik

# 3. Started before any server: a user who has not finished the onboarding.
bash "$PULSE" stop
settings '{"onboarded": false}'
start_sonvik
win=
x11_wait_for 20 eval 'win=$(x11_onboarding_window)' || fail "no onboarding window"
x11_wait_for 60 seen "ASR 模型已加载" || fail "model not loaded"
focus_field
press "no server"
x11_wait_for 5 seen "开始录音失败: 未找到默认输入设备" || fail "the start did not fail"
# The bar that cannot record shows in full: its button is on the screen.
bar_on_screen() {
  local id WIDTH HEIGHT X Y SCREEN WINDOW
  for id in $(x11_search --onlyvisible --class sonvik); do
    WIDTH= HEIGHT=
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)"
    [ "$WIDTH" = 96 ] && [ "$HEIGHT" = 78 ] && [ $((Y + HEIGHT)) -le 800 ] && return 0
  done
  return 1
}
x11_wait_for 5 bar_on_screen || fail "the bar of the failed start hangs below the screen edge"
import -window root -crop 300x120+490+680 "$ARTIFACTS/sound_server-failed-start-bar.png" 2>/dev/null
closed=$(count "取出录音数据失败: 无录音数据")
xdotool key shift+alt+r
x11_wait_for 5 sh -c "[ \$(grep -c '取出录音数据失败: 无录音数据' '$OUT') -gt $closed ]" \
  || fail "the second press did not close the bar"
x11_wait_for 5 eval '! bar_on_screen' || fail "the bar is still open"
echo "ok: a failed start left by the hot key"

# The onboarding's microphone check: missing, then usable once a server is up.
shows_colour() { x11_window_shows_colour "$win" "$1"; }
GREEN="#22C55E"
RED="#EF4444"
xdotool windowactivate --sync "$win" 2>/dev/null
xdotool mousemove --window "$win" 470 400 click 1
x11_wait_for 5 shows_colour "$RED" || fail "the microphone step does not show it missing"
cp "$WORK/shot.png" "$ARTIFACTS/sound_server-microphone-missing.png"
bash "$PULSE" start || fail "PulseAudio did not start"
# Found by the program's own device scans, without "重新检测".
x11_wait_for 10 shows_colour "$GREEN" || fail "the open microphone step did not follow the server"
cp "$WORK/shot.png" "$ARTIFACTS/sound_server-microphone-usable.png"
dictate "a server that started after the program"
# A quit while the program looks for a server that has gone.
bash "$PULSE" kill
x11_wait_for 10 seen "与音频服务器的连接已断开" || fail "the loss was not noticed"
stop_sonvik
echo "ok: quit while reconnecting"
echo "10 passed, 0 failed"
