#!/usr/bin/env bash
# A private PulseAudio server with two virtual microphones, for tests that capture real audio.
#   AUDIO_DIR=<empty dir> pulse-audio.sh start      starts it and waits until it is ready
#   AUDIO_DIR=<dir> pulse-audio.sh feed FILE [sink]  plays FILE into a microphone (real time)
#   AUDIO_DIR=<dir> pulse-audio.sh stop
#   AUDIO_DIR=<dir> pulse-audio.sh kill             ends it as a crash would (SIGKILL); a later
#                                                    start brings it back in the same folder
#   AUDIO_DIR=<dir> pulse-audio.sh freeze|thaw      stops it (SIGSTOP) as a hung server, and
#                                                    lets it go on (SIGCONT)
# Clients reach it with PULSE_SERVER=unix:$AUDIO_DIR/run/pulse/native.
#
# The server keeps its devices' volume and mute across restarts (module-device-restore), as a
# desktop's does. Sinks and microphones (the program lists remap sources, never a sink's bare
# monitor):
#   ci_speaker  16 kHz mono  ->  ci_mic  "CI-Microphone"   (the default source)
#   ci_speaker2 48 kHz mono  ->  ci_mic2 "CI-Microphone-2"
set -euo pipefail
: "${AUDIO_DIR:?AUDIO_DIR must name a folder for the server}"
export XDG_RUNTIME_DIR=$AUDIO_DIR/run
export PULSE_STATE_PATH=$AUDIO_DIR/state
export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native

case "${1:-}" in
start)
  mkdir -p "$XDG_RUNTIME_DIR" "$PULSE_STATE_PATH"
  chmod 700 "$XDG_RUNTIME_DIR" "$PULSE_STATE_PATH"
  # Without DISPLAY: the daemon would otherwise launch a D-Bus daemon that outlives it. Off the
  # session bus too: two test servers on one bus fight over the server's bus name.
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS pulseaudio --daemonize=yes --exit-idle-time=-1 \
    --disallow-exit -n --use-pid-file=yes --log-target=file:"$AUDIO_DIR/pulse.log" \
    --load="module-native-protocol-unix auth-anonymous=1" \
    --load="module-device-restore" \
    --load="module-null-sink sink_name=ci_speaker rate=16000 channels=1 sink_properties=device.description=CI-Speaker" \
    --load="module-remap-source master=ci_speaker.monitor source_name=ci_mic source_properties=device.description=CI-Microphone" \
    --load="module-null-sink sink_name=ci_speaker2 rate=48000 channels=1 sink_properties=device.description=CI-Speaker-2" \
    --load="module-remap-source master=ci_speaker2.monitor source_name=ci_mic2 source_properties=device.description=CI-Microphone-2"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl set-default-source ci_mic
  pactl set-default-sink ci_speaker
  # A silent low-latency stream into each sink makes its monitor deliver steadily in real
  # time; without one, data comes late and in bursts.
  for sink in ci_speaker ci_speaker2; do
    setsid pacat --playback -d "$sink" --raw --format=s16le --rate=16000 --channels=1 \
      --latency-msec=20 /dev/zero </dev/null >/dev/null 2>&1 &
    echo $! >>"$AUDIO_DIR/keepalive.pids"
  done
  # A fresh null sink has pre-rendered about 2 s of silence, and its monitor delivers nothing
  # new until that has drained: wait for every sink's latency to fall below 50 ms.
  for i in $(seq 100); do
    lat=$(LC_ALL=C pactl list sinks | awk '/^[[:space:]]+Latency:/{if ($2>m) m=$2} END{print m+0}')
    inputs=$(pactl list short sink-inputs | wc -l)
    [ "$inputs" -ge 2 ] && [ "$lat" -lt 50000 ] && break
    [ "$i" = 100 ] && { echo "pulse-audio: not ready (latency=$lat inputs=$inputs)" >&2; exit 1; }
    sleep 0.05
  done
  ;;
feed)
  paplay -d "${3:-ci_speaker}" "$2"
  ;;
freeze|thaw)
  signal=STOP
  [ "$1" = thaw ] && signal=CONT
  kill -s "$signal" "$(cat "$XDG_RUNTIME_DIR/pulse/pid")"
  ;;
stop|kill)
  signal=TERM
  [ "$1" = kill ] && signal=KILL
  if [ -f "$AUDIO_DIR/keepalive.pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$AUDIO_DIR/keepalive.pids"
    rm -f "$AUDIO_DIR/keepalive.pids"
  fi
  if [ -f "$XDG_RUNTIME_DIR/pulse/pid" ]; then
    kill -s "$signal" "$(cat "$XDG_RUNTIME_DIR/pulse/pid")" 2>/dev/null || true
  fi
  # Killed daemons may linger as zombies here; the socket tells when the server is gone.
  for _ in $(seq 50); do
    [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && pactl info >/dev/null 2>&1 || break
    sleep 0.1
  done
  # The killed daemon cannot take its pid file away, and while it lingers as a zombie a new
  # one would take the file for a running daemon's.
  [ "$signal" = KILL ] && rm -f "$XDG_RUNTIME_DIR/pulse/pid"
  ;;
*)
  echo "usage: $0 start|feed FILE [sink]|stop|kill|freeze|thaw" >&2
  exit 2
  ;;
esac
