#!/usr/bin/env bash
# A quit (SIGTERM, as at logout) while the program is busy ends at once: while the
# backend has taken a dictation's polishing request and never answers, which keeps the
# recording and its history row all the same, and while the ASR test converts a long file.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
source "$SRC/tests/support/settings-window.sh"
: "${SONVIK_TEST_BACKEND:?}" "${SONVIK_TINY_MODEL_DIR:?}"
x11_require espeak-ng sox sqlite3 xdotool xprop xwininfo import pulseaudio pactl
x11_session_start --no-tray
settings_home
cat >"$data/config.json" <<'JSON'
{"onboarded": true, "autostart": {"enabled": false}}
JSON
x11_audio_start || fail "PulseAudio did not start"
espeak-ng -w "$WORK/spoken.wav" "hello world, this is a dictation test" || fail "espeak-ng"
# Twenty minutes of CD audio: converting it to 16 kHz takes the ASR test a good while.
long="$WORK/samples/long.wav"
mkdir -p "$(dirname "$long")"
sox -n -r 44100 -c 1 -b 16 "$long" synth 1200 sine 440 vol 0.5 || fail "sox"

x11_backend_start 0 --model-dir "$SONVIK_TINY_MODEL_DIR" --polish-text "Hello." \
  --polish-delay-ms 3600000 --request-log "$WORK/requests.log"
export SONVIK_BACKEND_URL="http://127.0.0.1:$X11_BACKEND_PORT"

OUT="$WORK/sonvik.out"
start_sonvik() {
  : >"$OUT"
  (cd "$WORK" && exec "$SONVIK") >"$OUT" 2>&1 &
  pid=$!
  X11_PIDS+=($pid)
  settings_window_wait $pid || fail "no settings window"
  x11_wait_for 60 grep -q "ASR 模型已加载" "$OUT" || fail "model not installed and loaded"
}
now_ms() { date +%s%3N; }
# The quit's own limit is a second (bench/quit_bench.sh measures it). A machine busy with other
# work slows the ending process down, so the test allows more: a quit that waited for the
# hanging request or the conversion would take minutes.
LIMIT_MS=${QUIT_LIMIT_MS:-3000}
# quit_within NAME: SIGTERM, and the exit status 0 within the limit.
quit_within() {
  local began ended
  began=$(now_ms)
  x11_quit_cleanly "$pid" 10 "$1"
  ended=$(now_ms)
  echo "$1: the quit took $((ended - began)) ms"
  [ $((ended - began)) -le "$LIMIT_MS" ] || fail "$1: the quit took $((ended - began)) ms"
}

# 1. A dictation whose polishing request hangs.
start_sonvik
xdotool key shift+alt+r
x11_wait_for 5 grep -q "Recording started." "$OUT" || fail "no recording"
bash "$PULSE" feed "$WORK/spoken.wav"
xdotool key shift+alt+r
x11_wait_for 20 grep -q "POST /api/polish" "$WORK/requests.log" || fail "no polishing request"
quit_within "polishing that hangs"
grep -q "LLM 润色失败，使用原始转写" "$OUT" || fail "the polishing was not given up"
ls "$data"/recordings/*.wav >/dev/null 2>&1 || fail "the recording was not kept"
sqlite3 "$data/history.sqlite3" "SELECT count(*) FROM recognition_history;" 2>/dev/null | grep -qx 1 \
  || fail "the dictation's history row was not kept"
echo "ok: a quit while polishing hangs"

# 2. The ASR test on a long file.
start_sonvik
settings_sidebar 6 || fail "the ASR test section did not open"
# "开始测试" is greyed out until the file is chosen.
run_idle=$(settings_pixel 236 184)
settings_pick_file "$long" || fail "the file could not be chosen"
run_enabled() { [ "$(settings_pixel 236 184)" != "$run_idle" ]; }
x11_wait_for 5 run_enabled || fail "the chosen file did not enable the run"
settings_click 269 184
x11_wait_for 20 grep -q "Benchmark: 输入 44100Hz 1ch" "$OUT" || fail "the run did not start"
quit_within "an ASR test on a long file"
grep -q "ASR benchmark:" "$OUT" && fail "the run ended before the quit: the file is too short"
echo "ok: a quit during an ASR test"
echo "2 passed, 0 failed"
