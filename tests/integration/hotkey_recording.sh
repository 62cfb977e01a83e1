#!/usr/bin/env bash
# A new dictation hot key recorded in the real program's Hotkeys section on a private desktop:
# the combination pressed while the section records reaches the window and is saved, and once
# the window is out of the way that combination starts and stops a dictation while the old
# one starts nothing. Screenshots go to build/artifacts/hotkey_recording-*.png.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
source "$SRC/tests/support/settings-window.sh"
ARTIFACTS=$(dirname "$SONVIK")/../artifacts
mkdir -p "$ARTIFACTS"
x11_require import xdotool xprop xwininfo pulseaudio
# Without a tray host start-up opens the settings window itself.
x11_session_start --no-tray
# A microphone, so that a dictation really starts recording.
x11_audio_start || fail "PulseAudio did not start"
settings_home
# The hold binding (Ctrl+H) is the marker that every key event before it has been handled.
cat >"$data/config.json" <<'JSON'
{"onboarded": true, "autostart": {"enabled": false},
 "appearance": {"theme_name": "Sonvik Light"},
 "hold_hotkey": {"enabled": true, "keyboard_enabled": true, "modifiers": ["ctrl"], "key": "h"}}
JSON
(cd "$WORK" && SPDLOG_LEVEL=debug exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
pid=$!
X11_PIDS+=($pid)
count() { grep -c -- "$1" "$SONVIK_LOG"; }
wait_count() { x11_wait_for 10 sh -c "[ \$(grep -c -- '$1' '$SONVIK_LOG') -ge $2 ]"; }

settings_window_wait $pid || fail "start-up without a tray opened no settings window"
x11_wait_for 10 grep -q "Hotkey registered: \[Shift, Alt\] + KeyR" "$SONVIK_LOG" || fail "default binding not registered"
x11_wait_for 10 grep -q "Hotkey registered: \[Control\] + KeyH" "$SONVIK_LOG" || fail "hold binding not registered"

settings_sidebar 2 || fail "the Hotkeys section did not open"
# The toggle card's "修改快捷键": while it records, our own grabs are let go, so that the
# combination reaches the window.
released=$(count "热键已注销")
settings_click 696 215
wait_count "热键已注销" $((released + 2)) || fail "starting the recording did not release the grabs"
settings_shot hotkey_recording-recording
xdotool key ctrl+alt+k
wait_count '快捷键已更新 (Toggle): \["alt", "ctrl"\] + k' 1 || fail "the pressed combination was not recorded"
x11_wait_for 5 grep -q "Hotkey registered: \[Alt, Control\] + KeyK" "$SONVIK_LOG" \
  || fail "the new binding was not registered"
python3 - "$data/config.json" <<'PY' || fail "the new binding was not saved: $(cat "$data/config.json")"
import json, sys
hotkey = json.load(open(sys.argv[1]))["hotkey"]
assert (hotkey["modifiers"], hotkey["key"]) == (["alt", "ctrl"], "k"), hotkey
PY
sleep 0.3
settings_shot hotkey_recording-saved

# Out of the window's way, the new combination starts a dictation and stops it again.
xdotool windowminimize --sync "$SETTINGS_WID"
xdotool key ctrl+alt+k
wait_count "Recording started." 1 || fail "the new combination did not start a dictation"
wait_count "Voice bar opened." 1 || fail "no voice bar for the dictation"
sleep 0.3
settings_shot hotkey_recording-dictating
xdotool key ctrl+alt+k
wait_count "ASR 模型未就绪" 1 || fail "the new combination did not stop the dictation"
# The old combination is nobody's now. The hold binding's press and release come after it:
# once they are handled, so is anything the old combination could have set off.
xdotool key shift+alt+r
xdotool key ctrl+h
wait_count "Hotkey event: Hold released" 1 || fail "the hold binding's events never arrived"
[ "$(count 'Hotkey event: Toggle pressed')" -eq 2 ] \
  || fail "the toggle binding fired $(count 'Hotkey event: Toggle pressed') times, not twice: the old combination still works"
echo "1 passed, 0 failed"
