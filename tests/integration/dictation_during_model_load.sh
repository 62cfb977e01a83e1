#!/usr/bin/env bash
# A dictation made while the installed model is still being checked and loaded at start-up is
# not lost: its stop waits with the voice bar in its processing state, and once the model is
# ready the text is recognised, polished and typed. The model is held back by stopping the
# child process that checks it (SIGSTOP) until the dictation has ended.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
source "$SRC/tests/support/installed-model.sh"
: "${SONVIK_TEST_BACKEND:?}" "${SONVIK_TINY_MODEL_DIR:?}"
TESTS=$(dirname "$SONVIK")/../tests/sonvik_unit_tests
x11_require espeak-ng sox xdotool pactl
x11_session_start
x11_audio_start || fail "PulseAudio did not start"
espeak-ng -w "$WORK/spoken.wav" "hello world, this is a dictation test" || fail "espeak-ng"
sox "$WORK/spoken.wav" "$WORK/speech.wav" pad 0 0.5 || fail "sox"

installed_model_home

x11_backend_start 0 --model-dir "$SONVIK_TINY_MODEL_DIR" --polish-text "Typed once the model was ready."
export SONVIK_BACKEND_URL="http://127.0.0.1:$X11_BACKEND_PORT"

export TYPING_RECEIVER_OUT="$WORK/typed.txt" TYPING_RECEIVER_CHANGES="$WORK/changes.txt"
QT_QPA_PLATFORM=xcb "$TESTS" --gtest_filter=TypingReceiver.LineEdit >"$WORK/receiver.log" 2>&1 &
X11_PIDS+=($!)
x11_wait_for 15 grep -q READY "$TYPING_RECEIVER_OUT" || fail "text field never got the focus"

# start_held: the program started, its model check caught and stopped. The check of the tiny
# model takes a moment only: a start whose check ended before it was caught is tried again.
start_held() {
  local try i
  for try in 1 2 3 4 5; do
    (cd "$WORK" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
    pid=$!
    for i in $(seq 3000); do
      check=$(pgrep -P $pid -x sonvik-model-ch) && break
      grep -q "ASR 模型已加载" "$WORK/sonvik.out" && break
    done
    if [ -n "$check" ] && kill -STOP "$check" 2>/dev/null; then
      X11_PIDS+=($pid)
      return 0
    fi
    x11_quit_cleanly $pid
  done
  return 1
}
start_held || fail "the model check was never caught"
x11_wait_for 15 grep -q "Hotkey registered" "$WORK/sonvik.out" || fail "no hot key"
in_log() { grep -q "$1" "$WORK/sonvik.out"; }

# Recorded and stopped while the check still waits for its tokens.
xdotool key shift+alt+r
x11_wait_for 10 in_log "Recording started." || fail "recording did not start"
bash "$PULSE" feed "$WORK/speech.wav"
xdotool key shift+alt+r
x11_wait_for 10 in_log "ASR 模型仍在校验或加载" || fail "the stop did not wait for the model: $(grep "ASR 模型" "$WORK/sonvik.out")"
in_log "ASR 模型已加载" && fail "the model loaded although its tokens were held back"
in_log "转写完成，窗口已关闭" && fail "the voice bar closed before the model was ready"
voice_bar_shown() {
  local id
  for id in $(x11_search --onlyvisible --class sonvik); do
    xdotool getwindowgeometry "$id" 2>/dev/null | grep -q "Geometry: 96x78" && return 0
  done
  return 1
}
voice_bar_shown || fail "the voice bar is not shown while it waits"

kill -CONT "$check"
x11_wait_for 30 in_log "转写完成，窗口已关闭" || fail "the dictation never ended"
x11_wait_for 10 sh -c "tail -1 '$TYPING_RECEIVER_CHANGES' | cut -d' ' -f2- | grep -qxF 'Typed once the model was ready.'" \
  || fail "the field holds '$(tail -1 "$TYPING_RECEIVER_CHANGES" | cut -d' ' -f2-)'"
in_log "ASR 模型未就绪" && fail "the dictation was ended for want of a model"
loaded=$(grep -n "ASR 模型已加载" "$WORK/sonvik.out" | head -1 | cut -d: -f1)
recognised=$(grep -n "识别结果" "$WORK/sonvik.out" | head -1 | cut -d: -f1)
[ -n "$loaded" ] && [ -n "$recognised" ] && [ "$loaded" -lt "$recognised" ] \
  || fail "recognised before the model was loaded"
echo "1 passed, 0 failed"
