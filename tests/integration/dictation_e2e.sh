#!/usr/bin/env bash
# A whole dictation in the real program on a private desktop: the model comes from a stand-in
# backend through the model manager, a virtual microphone plays speech, the toggle hot key
# starts and stops the recording, the voice bar opens and closes, and the polished text lands
# in a Qt line edit of another process that has the focus; the history holds the row and the
# 16 kHz recording. Then the same with the hold binding, and with polishing failing (the raw
# transcript is typed). Timings from the stop press go to build/artifacts/dictation_e2e.txt.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
: "${SONVIK_TEST_BACKEND:?}" "${SONVIK_TINY_MODEL_DIR:?}"
TESTS=$(dirname "$SONVIK")/../tests/sonvik_unit_tests
ARTIFACTS=$(dirname "$SONVIK")/../artifacts
mkdir -p "$ARTIFACTS"
x11_require espeak-ng sox sqlite3 import xdotool perl
x11_session_start

# Private audio: the default microphone is fed from a WAV file in real time.
x11_audio_start || fail "PulseAudio did not start"
espeak-ng -w "$WORK/spoken.wav" "hello world, this is a dictation test" || fail "espeak-ng"
# Padded with silence to a five-second recording.
sox "$WORK/spoken.wav" "$WORK/speech.wav" pad 0 5 trim 0 5 || fail "sox"

data="$HOME/.local/share/sonvik"
SONVIK_LOG="$data/logs/sonvik.log"
mkdir -p "$data"
cat >"$data/config.json" <<'JSON'
{"onboarded": true, "hold_hotkey": {"modifiers": ["ctrl"], "key": "h", "trigger_mode": "hold"}}
JSON

# A free port at first; the backends started again later take the same one, which the
# running program was started with.
port=0
start_backend() {
  x11_backend_start "$port" --model-dir "$SONVIK_TINY_MODEL_DIR" "$@" --request-log "$WORK/requests.log"
  port=$X11_BACKEND_PORT
}

start_backend --polish-text "Hello, world. This is a dictation test."
export SONVIK_BACKEND_URL="http://127.0.0.1:$port"
# Every line the program writes to stderr, with the moment it was written (ms).
(cd "$WORK" && echo $BASHPID >"$WORK/sonvik.pid" && exec "$SONVIK") 2>&1 \
  | perl -MTime::HiRes=time -ne '$|=1; printf "%d %s", time*1000, $_' >"$WORK/sonvik.out" &
X11_PIDS+=($!)
x11_wait_for 60 grep -q "ASR 模型已加载" "$WORK/sonvik.out" || fail "model not installed and loaded"

# The text field in focus: a line edit that writes its text on Return.
export TYPING_RECEIVER_OUT="$WORK/typed.txt" TYPING_RECEIVER_CHANGES="$WORK/changes.txt"
QT_QPA_PLATFORM=xcb "$TESTS" --gtest_filter=TypingReceiver.LineEdit >"$WORK/receiver.log" 2>&1 &
X11_PIDS+=($!)
x11_wait_for 15 grep -q READY "$TYPING_RECEIVER_OUT" || fail "text field never got the focus"

now_ms() { date +%s%3N; }
rows() { sqlite3 "$data/history.sqlite3" "select count(*) from recognition_history"; }
timings=$ARTIFACTS/dictation_e2e.txt
: >"$timings"

# dictate NAME START_KEYS STOP_KEYS EXPECTED: one dictation, checked end to end.
dictate() {
  local name=$1 start=$2 stop=$3 expected=$4 before
  before=$(rows)
  local closed_before
  closed_before=$(grep -c "转写完成，窗口已关闭" "$WORK/sonvik.out")
  local want_lines=$(( $(grep -vc READY "$TYPING_RECEIVER_OUT") + 1 ))
  local opened_before
  opened_before=$(grep -c "Voice bar opened." "$WORK/sonvik.out")
  eval "$start"
  x11_wait_for 5 sh -c "[ \$(grep -c 'Voice bar opened.' '$WORK/sonvik.out') -gt $opened_before ]" \
    || fail "$name: the voice bar did not open"
  bash "$PULSE" feed "$WORK/speech.wav" &
  local feeder=$!
  sleep 0.5
  [ "$name" = toggle ] && import -window root "$ARTIFACTS/voice_bar_recording.png"
  wait $feeder
  sleep 0.3
  local stop_at
  stop_at=$(now_ms)
  eval "$stop"
  x11_wait_for 20 sh -c "[ \$(grep -c '转写完成，窗口已关闭' '$WORK/sonvik.out') -gt $closed_before ]" \
    || fail "$name: the dictation never ended"
  # Typing starts 200 ms after the bar closed; the field's last change is the last character.
  x11_wait_for 10 sh -c "tail -1 '$TYPING_RECEIVER_CHANGES' | cut -d' ' -f2- | grep -qxF -- '$expected'" \
    || fail "$name: the field holds '$(tail -1 "$TYPING_RECEIVER_CHANGES" | cut -d' ' -f2-)', not '$expected'"
  local typed_at
  typed_at=$(tail -1 "$TYPING_RECEIVER_CHANGES" | cut -d' ' -f1)
  xdotool key Return
  x11_wait_for 5 sh -c "[ \$(grep -vc READY '$TYPING_RECEIVER_OUT') -ge $want_lines ]" || fail "$name: no Return"
  local line
  line=$(grep -v READY "$TYPING_RECEIVER_OUT" | tail -1)
  [ "$line" = "$expected" ] || fail "$name: the field holds '$line', not '$expected'"
  [ "$(rows)" -eq $((before + 1)) ] || fail "$name: no new history row"
  local row
  row=$(sqlite3 -separator $'\t' "$data/history.sqlite3" \
    "select audio_path, raw_text, polished_text, asr_elapsed_ms, polish_elapsed_ms from recognition_history order by id desc limit 1")
  IFS=$'\t' read -r wav raw polished asr_ms polish_ms <<<"$row"
  [ "$polished" = "$expected" ] || fail "$name: history holds '$polished'"
  [ -n "$raw" ] || fail "$name: no raw transcript in the history"
  [ -f "$wav" ] || fail "$name: recording $wav is missing"
  [ "$(od -An -tu4 -j24 -N4 "$wav" | tr -d ' ')" = 16000 ] || fail "$name: recording is not 16 kHz"
  local closed_at
  closed_at=$(grep "转写完成，窗口已关闭" "$WORK/sonvik.out" | tail -1 | cut -d' ' -f1)
  echo "$name: stop→last character in field $((typed_at - stop_at)) ms; stop→bar closed $((closed_at - stop_at)) ms; recognition ${asr_ms} ms; polishing ${polish_ms} ms; resampling+saving+hand-back $((closed_at - stop_at - asr_ms - polish_ms)) ms; 200 ms delay + typing $((typed_at - closed_at)) ms" >>"$timings"
}

dictate toggle "xdotool key shift+alt+r" "xdotool key shift+alt+r" "Hello, world. This is a dictation test."
dictate hold "xdotool keydown ctrl+h" "xdotool keyup h keyup ctrl" "Hello, world. This is a dictation test."

x11_backend_stop
start_backend --polish-status 500
raw=$(sqlite3 "$data/history.sqlite3" "select raw_text from recognition_history order by id desc limit 1")
dictate polish_failing "xdotool key shift+alt+r" "xdotool key shift+alt+r" "$raw"
grep -q "LLM 润色失败，使用原始转写" "$WORK/sonvik.out" || fail "polishing failure not logged"

# Quitting right after the text arrived: the recording's row and the dictionary's hit count are
# written all the same, although they are written after the text was handed back.
x11_backend_stop
start_backend --polish-text "Hello, world. This is a dictation test."
sqlite3 "$data/history.sqlite3" "insert into dictionary_entries (term, normalized_term, created_at_unix_ms, updated_at_unix_ms) values ('Hello', 'hello', 1, 1)" \
  || fail "dictionary entry not added"
before=$(rows)
changes_before=$(wc -l <"$TYPING_RECEIVER_CHANGES")
opened_before=$(grep -c "Voice bar opened." "$WORK/sonvik.out")
xdotool key shift+alt+r
x11_wait_for 5 sh -c "[ \$(grep -c 'Voice bar opened.' '$WORK/sonvik.out') -gt $opened_before ]" \
  || fail "quit_after: the voice bar did not open"
bash "$PULSE" feed "$WORK/speech.wav"
xdotool key shift+alt+r
x11_wait_for 20 sh -c "tail -n +$((changes_before + 1)) '$TYPING_RECEIVER_CHANGES' | cut -d' ' -f2- | grep -qF -- 'dictation test.'" \
  || fail "quit_after: the text never arrived"
x11_quit_cleanly "$(cat "$WORK/sonvik.pid")" 15 "quit_after: the program"
[ "$(rows)" -eq $((before + 1)) ] || fail "quit_after: no history row after quitting"
count=$(sqlite3 "$data/history.sqlite3" "select match_count from dictionary_entries where term = 'Hello'")
[ "$count" = 1 ] || fail "quit_after: the dictionary entry's hit count is '$count', not 1"

cat "$timings"
echo "4 passed, 0 failed"
