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
x11_require import xdotool xprop xwininfo pulseaudio parec paplay sox sqlite3
x11_session_start --no-tray
x11_audio_start || fail "PulseAudio did not start"
settings_home
cat >"$data/config.json" <<'JSON'
{"onboarded": true, "autostart": {"enabled": false}, "appearance": {"theme_name": "Sonvik Light"}}
JSON
# Loud tones: one long enough to be stopped while it plays, one that ends by itself.
wav="$data/recordings/录音 1.wav"
short_wav="$data/recordings/short.wav"
mkdir -p "$(dirname "$wav")"
sox -n -r 16000 -c 1 -b 16 "$wav" synth 120 sine 440 vol 0.5 || fail "sox"
sox -n -r 16000 -c 1 -b 16 "$short_wav" synth 4 sine 440 vol 0.5 || fail "sox"

(cd "$WORK" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
pid=$!
X11_PIDS+=($pid)
settings_window_wait $pid || fail "start-up without a tray opened no settings window"
db="$data/history.sqlite3"
x11_wait_for 10 sqlite3 "$db" "select count(*) from recognition_history" || fail "the history database was not created"
# Newest first: the long recording's card on top, the short one's below it.
sqlite3 "$db" "insert into recognition_history (audio_path, raw_text, polished_text, recognized_at_unix_ms,
  recognized_at, asr_elapsed_ms, polish_elapsed_ms) values
  ('$wav', '你好 世界', '你好，世界。', 1735781520000, '2025-01-02 09:32:00', 182, 950),
  ('$short_wav', 'short', 'Short.', 1735781400000, '2025-01-02 09:30:00', 90, 0)" || fail "no history rows"

settings_sidebar 7 || fail "the History section did not open"
# Card N (0 on top): its play button, and a point of its background left of the texts.
play() { settings_click 746 $((122 + 320 * $1)); }
card_pixel() { settings_pixel 238 $((200 + 320 * $1)); }
card_idle=$(card_pixel 0)
card_looks() { [ "$(card_pixel "$1")" "$2" "$card_idle" ]; }

# What the test sink plays, as the user would hear it.
capture="$WORK/sink.raw"
x11_bg parec parec -d ci_speaker.monitor --raw --format=s16le --rate=16000 --channels=1 --latency-msec=50 "$capture"
# The loudest sample of the last tenth of a second captured.
loudness() {
  tail -c 3200 "$capture" | od -An -v -td2 -w2 | awk '{v = $1 < 0 ? -$1 : $1; if (v > m) m = v} END {print m + 0}'
}
heard() { [ "$(loudness)" -gt 4000 ]; }
# A stream into the sink named after the recording.
player_stream() { [[ $(pactl list sink-inputs) == *"media.name = \"$wav\""* ]]; }
players() { pgrep -P $pid -x paplay; }

x11_wait_for 5 sh -c "[ -s '$capture' ]" || fail "nothing captured from the test sink"
heard && fail "the test sink plays something before the play button was clicked"
play 0
x11_wait_for 5 card_looks 0 != || fail "the playing card does not look it"
x11_wait_for 10 player_stream || fail "no player stream reached the test sink"
x11_wait_for 10 heard || fail "the test sink stays silent (loudest sample $(loudness))"
settings_shot history_playback-playing

# The same button stops it: the player is gone, not left as a zombie, and the sink is quiet.
play 0
x11_wait_for 10 eval '! player_stream' || fail "the player stream stayed after the second click"
[ -z "$(players)" ] || fail "the player is still a child of the program: $(ps -o pid,stat,cmd -p "$(players)")"
x11_wait_for 5 eval '! heard' || fail "the test sink still plays (loudest sample $(loudness))"
x11_wait_for 5 card_looks 0 = || fail "the card still looks playing"
settings_shot history_playback-stopped

# A player that ends by itself is reaped, and its card goes back to normal.
play 1
x11_wait_for 5 card_looks 1 != || fail "the short recording's card does not look playing"
x11_wait_for 10 card_looks 1 = || fail "the card still looks playing after its recording ended"
x11_wait_for 5 eval '[ -z "$(players)" ]' || fail "the finished player was not reaped: $(ps -o pid,stat,cmd -p "$(players)")"
echo "1 passed, 0 failed"
