#!/usr/bin/env bash
# The real recorder and device list against a private PulseAudio server: speech fed into
# virtual microphones comes back, a missing device falls back to the default, and a device
# unloaded or silent while recording raises the stream error.
SONVIK=$1
SRC=$2
set -u -o pipefail
TESTS=$(dirname "$SONVIK")/../tests/sonvik_unit_tests
PULSE="$SRC/tests/support/pulse-audio.sh"

export AUDIO_DIR
AUDIO_DIR=$(mktemp -d)
trap 'bash "$PULSE" stop; rm -rf "$AUDIO_DIR"' EXIT
bash "$PULSE" start || { echo "FAIL: PulseAudio did not start"; cat "$AUDIO_DIR/pulse.log"; exit 1; }
export PULSE_SERVER=unix:$AUDIO_DIR/run/pulse/native
# The program's own notes (the output it muted) stay in the test's folder.
export XDG_RUNTIME_DIR=$AUDIO_DIR/run
espeak-ng -w "$AUDIO_DIR/hello.wav" "hello world" || { echo "FAIL: espeak-ng"; exit 1; }

export SONVIK_TEST_PULSE=1 SONVIK_TEST_SPEECH_WAV="$AUDIO_DIR/hello.wav" QT_QPA_PLATFORM=offscreen
"$TESTS" --gtest_filter='RecorderPulse.*' --gtest_brief=1
