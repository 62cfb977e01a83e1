#!/usr/bin/env bash
# A history card's play button in the real program on a private desktop: its recording plays
# through the desktop's player into the PulseAudio test sink, where it is heard, and a second
# click stops the player and leaves no child behind. Screenshots go to
# build/artifacts/history_playback-*.png.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
source "$SRC/tests/support/settings-window.sh"
ARTIFACTS=$(dirname "$SONVIK")/../artifacts
mkdir -p "$ARTIFACTS"
for tool in import xdotool xprop xwininfo pulseaudio parec paplay sox sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
x11_session_start --no-tray
x11_audio_start || fail "PulseAudio did not start"
export LANG=C.UTF-8
export SONVIK_BACKEND_URL=http://127.0.0.1:9

data="$HOME/.local/share/sonvik"
SONVIK_LOG="$data/logs/sonvik.log"
mkdir -p "$data"
cat >"$data/config.json" <<'JSON'
{"onboarded": true, "autostart": {"enabled": false}, "appearance": {"theme_name": "Sonvik Light"}}
JSON
# A recording long enough to be caught playing: a loud tone.
wav="$data/recordings/录音 1.wav"
mkdir -p "$(dirname "$wav")"
sox -n -r 16000 -c 1 -b 16 "$wav" synth 20 sine 440 vol 0.5 || fail "sox"

(cd "$SRC" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
pid=$!
X11_PIDS+=($pid)
settings_window_wait $pid || fail "start-up without a tray opened no settings window"
db="$data/history.sqlite3"
x11_wait_for 10 sqlite3 "$db" "select count(*) from recognition_history" || fail "the history database was not created"
sqlite3 "$db" "insert into recognition_history (audio_path, raw_text, polished_text, recognized_at_unix_ms,
  recognized_at, asr_elapsed_ms, polish_elapsed_ms) values ('$wav', '你好 世界', '你好，世界。', 1735781520000,
  '2025-01-02 09:32:00', 182, 950)" || fail "no history row"

settings_sidebar 7 || fail "the History section did not open"
card_idle=$(settings_pixel 470 382)

# What the test sink plays, as the user would hear it.
capture="$WORK/sink.raw"
x11_bg parec parec -d ci_speaker.monitor --raw --format=s16le --rate=16000 --channels=1 --latency-msec=50 "$capture"
# The loudest sample of the last tenth of a second captured.
loudness() {
  python3 -c 'import sys, array
data = open(sys.argv[1], "rb").read()[-3200:]
samples = array.array("h", data[:len(data) // 2 * 2])
print(max((abs(s) for s in samples), default=0))' "$capture"
}
heard() { [ "$(loudness)" -gt 4000 ]; }
# A stream into the sink named after the recording.
player_stream() { [[ $(pactl list sink-inputs) == *"media.name = \"$wav\""* ]]; }
players() { pgrep -P $pid -x paplay; }

x11_wait_for 5 sh -c "[ -s '$capture' ]" || fail "nothing captured from the test sink"
heard && fail "the test sink plays something before the play button was clicked"
settings_click 746 122
x11_wait_for 10 player_stream || fail "no player stream reached the test sink"
x11_wait_for 10 heard || fail "the test sink stays silent (loudest sample $(loudness))"
card_looks() { [ "$(settings_pixel 470 382)" "$1" "$card_idle" ]; }
x11_wait_for 5 card_looks != || fail "the playing card does not look it"
settings_shot history_playback-playing

# The same button stops it: the player is gone, not left as a zombie, and the sink is quiet.
settings_click 746 122
x11_wait_for 10 eval '! player_stream' || fail "the player stream stayed after the second click"
[ -z "$(players)" ] || fail "the player is still a child of the program: $(ps -o pid,stat,cmd -p "$(players)")"
x11_wait_for 5 eval '! heard' || fail "the test sink still plays (loudest sample $(loudness))"
x11_wait_for 5 card_looks = || fail "the card still looks playing"
settings_shot history_playback-stopped
echo "1 passed, 0 failed"
