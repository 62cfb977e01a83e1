#!/usr/bin/env bash
# The ASR test section in the real program on a private desktop: the tiny speech model comes
# from the stand-in backend, a WAV file is picked in the section's file dialog, and a run shows
# its transcript with the audio's length, the recognition time and the real-time factor.
# Screenshots go to build/artifacts/asr_test_window-*.png.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
source "$SRC/tests/support/settings-window.sh"
: "${SONVIK_TEST_BACKEND:?}" "${SONVIK_TINY_MODEL_DIR:?}"
ARTIFACTS=$(dirname "$SONVIK")/../artifacts
mkdir -p "$ARTIFACTS"
x11_require import xdotool xprop xwininfo sox
x11_session_start --no-tray
settings_home
cat >"$data/config.json" <<'JSON'
{"onboarded": true, "autostart": {"enabled": false}, "appearance": {"theme_name": "Sonvik Light"}}
JSON
# A low tone, which the tiny model hears as "hello world": CD audio, so that the section
# brings it to 16 kHz mono first.
audio="$WORK/samples/tone.wav"
mkdir -p "$(dirname "$audio")"
sox -n -r 44100 -c 2 -b 16 "$audio" synth 1.5 sine 440 vol 0.5 || fail "sox"

x11_backend_start 0 --model-dir "$SONVIK_TINY_MODEL_DIR"
export SONVIK_BACKEND_URL="http://127.0.0.1:$X11_BACKEND_PORT"

(cd "$WORK" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
pid=$!
X11_PIDS+=($pid)
settings_window_wait $pid || fail "start-up without a tray opened no settings window"
x11_wait_for 60 grep -q "ASR 模型已加载" "$SONVIK_LOG" || fail "model not installed and loaded"

settings_sidebar 6 || fail "the ASR test section did not open"
# "开始测试" is greyed out until a file is chosen.
run_idle=$(settings_pixel 236 184)
page_background=$(settings_pixel 240 330)

# "选择文件" opens the toolkit's own file dialog, titled in Chinese like the program, with
# the focus in its file name field.
settings_pick_file "$audio" asr_test_window-dialog || fail "the file could not be chosen"
run_enabled() { [ "$(settings_pixel 236 184)" != "$run_idle" ]; }
x11_wait_for 5 run_enabled || fail "the chosen file did not enable the run"
settings_shot asr_test_window-chosen

# "开始测试": the transcript and the figures.
settings_click 269 184
x11_wait_for 30 grep -q "ASR benchmark:" "$SONVIK_LOG" || fail "the run never finished"
line=$(grep "ASR benchmark:" "$SONVIK_LOG")
[[ $line == *"音频 1.5s, RTF "*", 结果: hello world" ]] || fail "unexpected run: $line"
grep -q "Benchmark: 输入 44100Hz 2ch，需重采样为 16kHz mono" "$SONVIK_LOG" || fail "the CD audio was not converted first"
# The result card (where the page was blank) holds the same transcript and figures.
card_shown() { [ "$(settings_pixel 240 330)" != "$page_background" ]; }
x11_wait_for 5 card_shown || fail "no result card in the window"
settings_shot asr_test_window-result
echo "1 passed, 0 failed"
