#!/usr/bin/env bash
# A private PipeWire (with WirePlumber and its PulseAudio server, pipewire-pulse) serving the
# same two virtual microphones as pulse-audio.sh, for comparing the program on both servers.
#   AUDIO_DIR=<empty dir> pipewire-audio.sh start   starts it and waits until it is ready
#   AUDIO_DIR=<dir> pipewire-audio.sh stop
# Clients reach it with PULSE_SERVER=unix:$AUDIO_DIR/run/pulse/native, as pulse-audio.sh's.
# The three daemons share a D-Bus session bus of their own (WirePlumber needs one), never the
# desktop's: two servers on one bus fight over their names.
set -euo pipefail
: "${AUDIO_DIR:?AUDIO_DIR must name a folder for the server}"
export XDG_RUNTIME_DIR=$AUDIO_DIR/run
export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
# PipeWire's own state (WirePlumber's defaults) stays in the folder too.
export XDG_STATE_HOME=$AUDIO_DIR/state XDG_CONFIG_HOME=$AUDIO_DIR/config

case "${1:-}" in
start)
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS setsid dbus-run-session -- sh -c '
    pipewire & sleep 0.3; wireplumber & pipewire-pulse & wait' \
    </dev/null >"$AUDIO_DIR/pipewire.log" 2>&1 &
  echo $! >"$AUDIO_DIR/session.pid"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl load-module module-null-sink sink_name=ci_speaker rate=16000 channels=1 \
    sink_properties=device.description=CI-Speaker >/dev/null
  pactl load-module module-remap-source master=ci_speaker.monitor source_name=ci_mic \
    source_properties=device.description=CI-Microphone >/dev/null
  pactl load-module module-null-sink sink_name=ci_speaker2 rate=48000 channels=1 \
    sink_properties=device.description=CI-Speaker-2 >/dev/null
  pactl load-module module-remap-source master=ci_speaker2.monitor source_name=ci_mic2 \
    source_properties=device.description=CI-Microphone-2 >/dev/null
  # The session manager takes a moment to accept defaults for devices it has just seen.
  for _ in $(seq 100); do
    pactl set-default-source ci_mic 2>/dev/null && pactl set-default-sink ci_speaker 2>/dev/null \
      && [ "$(pactl get-default-source 2>/dev/null)" = ci_mic ] && break
    sleep 0.05
  done
  [ "$(pactl get-default-source)" = ci_mic ] || { echo "pipewire-audio: no default source" >&2; exit 1; }
  # A steady stream into each sink, as pulse-audio.sh does, so their monitors run in real time.
  for sink in ci_speaker ci_speaker2; do
    setsid pacat --playback -d "$sink" --raw --format=s16le --rate=16000 --channels=1 \
      --latency-msec=20 /dev/zero </dev/null >/dev/null 2>&1 &
    echo $! >>"$AUDIO_DIR/keepalive.pids"
  done
  ;;
stop)
  if [ -f "$AUDIO_DIR/keepalive.pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$AUDIO_DIR/keepalive.pids"
    rm -f "$AUDIO_DIR/keepalive.pids"
  fi
  if [ -f "$AUDIO_DIR/session.pid" ]; then
    # The session and the daemons in it: one process group, started with setsid.
    kill -TERM -- "-$(cat "$AUDIO_DIR/session.pid")" 2>/dev/null || true
    rm -f "$AUDIO_DIR/session.pid"
  fi
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 || break; sleep 0.1; done
  ;;
*)
  echo "usage: $0 start|stop" >&2
  exit 2
  ;;
esac
