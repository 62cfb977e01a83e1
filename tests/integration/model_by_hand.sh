#!/usr/bin/env bash
# A speech model installed by hand as the README tells a user without the backend service: a
# first start finds no service and logs the address it tried and the variable that changes it;
# the folder of the published sherpa-onnx SenseVoice int8 archive (model.int8.onnx and
# tokens.txt beside the archive's other files; here the tiny test model under those names) is
# put, named as it is, into models/ of the data folder; the next start takes it over, says so,
# loads it, and a dictation is typed (its polishing has no service either: the raw transcript).
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
: "${SONVIK_TINY_MODEL_DIR:?}"
x11_require espeak-ng sox xdotool wish pactl
x11_session_start
x11_audio_start || fail "PulseAudio did not start"
espeak-ng -w "$WORK/spoken.wav" "hello world, this is a dictation test" || fail "espeak-ng"
sox "$WORK/spoken.wav" "$WORK/speech.wav" pad 0 0.5 || fail "sox"

data="$HOME/.local/share/sonvik"
SONVIK_LOG="$data/logs/sonvik.log"
mkdir -p "$data"
echo '{"onboarded": true, "autostart": {"enabled": false}, "updater": {"auto_check": false}}' \
  >"$data/config.json"
# No service answers: an address nobody listens on stands in for the built-in one.
export SONVIK_BACKEND_URL=http://127.0.0.1:9

OUT="$WORK/sonvik.out"
pid=
start_sonvik() {
  : >"$OUT"
  (cd "$WORK" && exec "$SONVIK") >"$OUT" 2>&1 &
  pid=$!
  X11_PIDS+=($pid)
}
seen() { grep -q -- "$1" "$OUT"; }

# Without a model and without the service: the log says where the catalog was looked for.
start_sonvik
x11_wait_for 20 seen "模型下载失败" || fail "the download did not fail"
seen "WARN \[sonvik::model_manager\] 无法从 http://127.0.0.1:9/api/models 获取模型 catalog；后端服务的地址可用环境变量 SONVIK_BACKEND_URL 更改" \
  || fail "the failed catalog does not name its address and the variable"
x11_quit_cleanly "$pid"

# The README's steps: the unpacked archive's folder, moved as it is into models/.
name=sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17
unpacked="$WORK/Downloads/$name"
mkdir -p "$unpacked/test_wavs"
cp "$SONVIK_TINY_MODEL_DIR/model.onnx" "$unpacked/model.int8.onnx"
cp "$SONVIK_TINY_MODEL_DIR/tokens.txt" "$unpacked/tokens.txt"
cp "$WORK/spoken.wav" "$unpacked/test_wavs/en.wav"
mkdir -p "$data/models"
mv "$unpacked" "$data/models/"

# The field: a tk entry of another program, which writes "<ms> <text>" on every change.
x11_bg field wish "$SRC/tests/support/typing-field.tcl" "$WORK/changes.txt" "typing field"
x11_wait_for 10 grep -q READY "$WORK/changes.txt" || fail "the field did not start"

start_sonvik
x11_wait_for 30 seen "ASR 模型已加载: Legacy Local SenseVoice $name" || fail "the model was not loaded"
seen "INFO \[sonvik::model_manager\] 已接管模型文件夹 $data/models/$name（model.int8.onnx）" \
  || fail "the take-over is not logged"
grep -q "\"active_dir\": \"models/$name\"" "$data/models/state.json" \
  || fail "the state file does not name the folder: $(cat "$data/models/state.json")"
x11_wait_for 10 seen "Hotkey registered" || fail "no hot key"

field_focused() {
  local field
  field=$(x11_search --name "typing field" | head -1) && xdotool windowactivate --sync "$field" &&
    [ "$(xdotool getactivewindow)" = "$field" ]
}
x11_wait_for 5 field_focused || fail "the field cannot take the focus"
xdotool key shift+alt+r
x11_wait_for 10 seen "Recording started." || fail "recording did not start"
bash "$PULSE" feed "$WORK/speech.wav"
xdotool key shift+alt+r
x11_wait_for 20 seen "转写完成，窗口已关闭" || fail "the dictation never ended"
seen "LLM 润色失败，使用原始转写" || fail "the polishing did not fall back to the transcript"
raw=$(sed -n 's/^INFO \[sonvik::app\] 识别结果: //p' "$OUT" | tail -1)
[ -n "$raw" ] || fail "nothing was recognised"
field_holds() { [ "$(tail -1 "$WORK/changes.txt" | cut -d' ' -f2-)" = "$raw" ]; }
x11_wait_for 10 field_holds || fail "the field holds '$(tail -1 "$WORK/changes.txt" | cut -d' ' -f2-)', not '$raw'"
x11_quit_cleanly "$pid"
echo "1 passed, 0 failed"
