#!/usr/bin/env bash
# Side buttons in the real program on a private desktop, with a Qt window of another program
# under the pointer: a bound single click starts and stops a recording, a double click does
# the same for the double-click binding, a single click of the button bound only for double
# clicks reaches the window exactly once, and unbound buttons, the left button and the wheel
# always reach it. Then launch at login: the autostart entry appears with the setting absent
# and disappears once it is off, in the test's own home.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
TESTS=$(dirname "$SONVIK")/../tests/sonvik_unit_tests
x11_require xdotool pulseaudio
x11_session_start

# A microphone, so that recordings really start.
x11_audio_start || fail "PulseAudio did not start"
# The microphone probe against the real server.
SONVIK_TEST_PULSE=1 QT_QPA_PLATFORM=offscreen "$TESTS" --gtest_filter='PermissionsPulse.*' \
  >"$WORK/permissions.log" 2>&1 || { cat "$WORK/permissions.log" >&2; fail "the microphone probe failed"; }
grep -q "\[  PASSED  \] 1 test" "$WORK/permissions.log" || { cat "$WORK/permissions.log" >&2; fail "the microphone probe did not run"; }
# No backend: the model download fails at once and stays out of the way.
export SONVIK_BACKEND_URL=http://127.0.0.1:9

data="$HOME/.local/share/sonvik"
SONVIK_LOG="$data/logs/sonvik.log"
mkdir -p "$data"
# Toggle: the back button (code 3), single clicks. Hold: the forward button (code 4), double
# clicks only.
cat >"$data/config.json" <<'JSON'
{"onboarded": true,
 "hotkey": {"enabled": true, "keyboard_enabled": false, "modifiers": [], "key": "",
            "mouse_enabled": true, "mouse_button": 3, "mouse_click_mode": "single"},
 "hold_hotkey": {"enabled": true, "keyboard_enabled": false, "modifiers": [], "key": "",
                 "mouse_enabled": true, "mouse_button": 4, "mouse_click_mode": "double"}}
JSON

# The window under the pointer writes one line per button event it gets.
buttons="$WORK/buttons.txt"
BUTTON_RECEIVER_OUT="$buttons" QT_QPA_PLATFORM=xcb "$TESTS" --gtest_filter=ButtonReceiver.Window \
  >"$WORK/receiver.log" 2>&1 &
X11_PIDS+=($!)
x11_wait_for 15 grep -q READY "$buttons" || fail "the button window never showed"

start_sonvik() {
  local started
  started=$(grep -c "系统托盘图标已创建" "$SONVIK_LOG" 2>/dev/null)
  (cd "$WORK" && SPDLOG_LEVEL=debug exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
  sonvik_pid=$!
  X11_PIDS+=($sonvik_pid)
  x11_wait_for 20 sh -c "[ \$(grep -c 系统托盘图标已创建 '$SONVIK_LOG') -gt ${started:-0} ]" \
    || fail "start-up did not finish"
}
stop_sonvik() { x11_quit_cleanly "$sonvik_pid"; }
count() { grep -c -- "$1" "$SONVIK_LOG"; }
wait_count() { x11_wait_for 10 sh -c "[ \$(grep -c -- '$1' '$SONVIK_LOG') -ge $2 ]"; }
lines() { grep -vc READY "$buttons"; }
wait_lines() { x11_wait_for 10 sh -c "[ \$(grep -vc READY '$buttons') -ge $1 ]"; }
stops() { echo $(($(count "ASR 模型未就绪") + $(count "取出录音数据失败"))); }
stopped() { [ "$(stops)" -ge "$1" ]; }
# A dictation is over once its voice bar has closed: after the recognition, or at once for a
# stop with nothing recorded.
ended() { [ $(($(count "转写完成，窗口已关闭") + $(count "取出录音数据失败"))) -ge "$1" ]; }

start_sonvik
grep -q "Mouse side button registered for Toggle: 3 (Single)" "$SONVIK_LOG" || fail "toggle button not registered"
grep -q "Mouse side button registered for Hold: 4 (Double)" "$SONVIK_LOG" || fail "hold button not registered"

# Point at the window, away from anything the program shows.
x11_wait_for 5 eval 'receiver=$(x11_search --name "button receiver" | head -1)' || fail "no button window"
xdotool windowraise "$receiver"
xdotool mousemove --window "$receiver" 40 200
# (The window covers the screen; a left click proves it is the one under the pointer.)
xdotool click 1
wait_lines 2 || fail "a left click did not reach the window"

xdotool click 8
wait_count "Hotkey event: Toggle pressed" 1 || fail "the back button never fired the toggle binding"
wait_count "Recording started." 1 || fail "a single click did not start a recording"
xdotool click 8
wait_count "Hotkey event: Toggle pressed" 2 || fail "the second click did not reach the toggle binding"
x11_wait_for 10 stopped 1 || fail "the second click did not stop the recording"
x11_wait_for 10 ended 1 || fail "the first dictation never ended"

# A double click of the forward button, held: Hold press at the second press, release at its
# release, which comes once the recording has started.
xdotool click 9 mousedown 9
wait_count "Hotkey event: Hold pressed" 1 || fail "a double click did not reach the hold binding"
wait_count "Recording started." 2 || { xdotool mouseup 9; fail "the double click did not start a recording"; }
xdotool mouseup 9
wait_count "Hotkey event: Hold released" 1 || fail "the release did not reach the hold binding"
x11_wait_for 10 stopped 2 || fail "releasing the double click did not stop the recording"
x11_wait_for 10 ended 2 || fail "the second dictation never ended"

# A single click of the forward button is nobody's: given back once, 300 ms later.
before=$(lines)
xdotool click 9
wait_lines $((before + 2)) || fail "the single click of the double-only button never reached the window"
# Unbound buttons, the left button and the wheel, straight through.
xdotool click 10 click 1 click 5
wait_lines $((before + 7)) || { cat "$buttons" >&2; fail "unbound buttons did not all reach the window"; }
sleep 0.5
expected="press left
release left
press forward
release forward
press extra3
release extra3
press left
release left
wheel"
got=$(grep -v READY "$buttons")
[ "$got" = "$expected" ] || { echo "--- window got:" >&2; echo "$got" >&2; fail "the window got other events than expected"; }
[ "$(count 'Hotkey event: Toggle pressed')" -eq 2 ] || fail "the toggle binding fired $(count 'Hotkey event: Toggle pressed') times, not twice"
[ "$(count 'Hotkey event: Hold pressed')" -eq 1 ] || fail "the hold binding fired more than once"
[ "$(count 'Recording started.')" -eq 2 ] || fail "more recordings than clicks"

# Launch at login: on when the setting is absent, with the program's own path.
entry="$XDG_CONFIG_HOME/autostart/Sonvik.desktop"
[ -f "$entry" ] || fail "no autostart entry with the setting absent"
grep -qxF "Exec=\"$(readlink -f "$SONVIK")\"" "$entry" || { cat "$entry" >&2; fail "the entry does not start this program"; }
import -window root "${SONVIK_SCREENSHOT:-$WORK/screen.png}" 2>/dev/null
stop_sonvik
python3 - "$data/config.json" <<'PY'
import json, sys
path = sys.argv[1]
document = json.load(open(path))
document.setdefault("autostart", {})["enabled"] = False
json.dump(document, open(path, "w"))
PY
start_sonvik
[ -e "$entry" ] && fail "the autostart entry stayed with the setting off"
stop_sonvik
echo "1 passed, 0 failed"
