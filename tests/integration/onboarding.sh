#!/usr/bin/env bash
# First-run onboarding in the real program on a private desktop, against the stand-in backend
# on the local backend port: a first start with an empty home opens the window at its first
# step while the model downloads; the model step shows the model ready; finishing saves
# `onboarded` and the next start opens no window. Then, for an onboarded user without a
# model, the window opens at the model step; with the backend down it shows the failure row,
# and once the backend is up, retrying installs the model.
#
# What the window shows is read from its pixels: the filled step dot, and the fixed green and
# red of the model's status line. Screenshots go to build/artifacts/onboarding-*.png.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
: "${SONVIK_TEST_BACKEND:?}" "${SONVIK_TINY_MODEL_DIR:?}"
ARTIFACTS=$(dirname "$SONVIK")/../artifacts
mkdir -p "$ARTIFACTS"
x11_require import convert xdotool pulseaudio pactl
x11_session_start

# A default microphone, so the microphone step can read as granted.
x11_audio_start || fail "PulseAudio did not start"
source "$SRC/tests/support/local-backend.sh"

win=
find_window() { win=$(x11_onboarding_window); }
shot() { import -window "$win" "$WORK/shot.png" 2>/dev/null; }
# The step whose dot is filled: the one dot of the six whose colour differs from the others.
# Dots are 8 px wide with 8 px between them, centred, 24 px below the top.
step_shown() {
  shot || return 1
  local i format="" colours
  for i in 0 1 2 3 4 5; do format+="%[pixel:p{$((220 + 16 * i)),28}]\n"; done
  mapfile -t colours < <(convert "$WORK/shot.png" -format "$format" info:)
  [ ${#colours[@]} -eq 6 ] || return 1
  for i in 0 1 2 3 4 5; do
    local j same=0
    for j in 0 1 2 3 4 5; do [ "${colours[i]}" = "${colours[j]}" ] && same=$((same + 1)); done
    [ $same -eq 1 ] && { echo "$i"; return 0; }
  done
  return 1
}
at_step() { [ "$(step_shown)" = "$1" ]; }
# Whether the window shows at least 20 pixels of that colour.
shows_colour() { x11_window_shows_colour "$win" "$1"; }
GREEN="#22C55E"
RED="#EF4444"
keep() { cp "$WORK/shot.png" "$ARTIFACTS/onboarding-$1.png"; }
# The footer's buttons: "上一步" at the left end, "下一步" or "开始使用" at the right end.
click_right() { xdotool mousemove --window "$win" 470 400 click 1; }
next_to() {
  click_right
  x11_wait_for 5 at_step "$1" || fail "step $1 not reached (shows $(step_shown))"
}

# First start with an empty home.
start_backend
start_sonvik
x11_wait_for 20 find_window || fail "no onboarding window at the first start"
x11_wait_for 5 at_step 0 || fail "first start not at the welcome step (shows $(step_shown))"
keep step-0
x11_wait_for 30 grep -q "ASR 模型已加载: Tiny SenseVoice 1" "$SONVIK_LOG" || fail "model not installed"
next_to 1
x11_wait_for 5 shows_colour "$GREEN" || fail "microphone not shown as usable"
keep step-1
next_to 2
x11_wait_for 5 shows_colour "$GREEN" || fail "input simulation not shown as available"
next_to 3
x11_wait_for 10 shows_colour "$GREEN" || fail "model step does not show the model ready"
keep step-3-ready
next_to 4
next_to 5
keep step-5
click_right
x11_wait_for 5 eval '! x11_onboarding_window' || fail "window still open after finishing"
x11_wait_for 5 grep -q '"onboarded": true' "$data/config.json" || fail "onboarded not saved"
x11_wait_for 5 grep -q "引导完成，已标记 onboarded = true" "$SONVIK_LOG" || fail "finish not logged"
stop_sonvik

# Next start: onboarded, model installed: no window.
start_sonvik
x11_wait_for 20 grep -q "ASR 模型已加载: Tiny SenseVoice 1" "$SONVIK_LOG" || fail "model not loaded"
x11_wait_for 10 grep -q "^GET /api/models" "$requests" || fail "no catalog refresh"
x11_wait_for 3 find_window && fail "onboarding window opened for an onboarded user"
stop_sonvik

# Onboarded but no model, backend down: the window opens at the model step with the failure.
x11_backend_stop
rm -rf "$data/models"
start_sonvik
x11_wait_for 20 find_window || fail "no onboarding window without a model"
x11_wait_for 5 at_step 3 || fail "not opened at the model step (shows $(step_shown))"
x11_wait_for 60 shows_colour "$RED" || fail "no failure row with the backend down"
keep step-3-failed
# Retry once the backend is up: the retry button is the first control in the step.
start_backend
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool key --window "$win" Tab space
x11_wait_for 30 grep -q "ASR 模型已加载: Tiny SenseVoice 1" "$SONVIK_LOG" || fail "retry did not install the model"
x11_wait_for 10 shows_colour "$GREEN" || fail "model step not ready after the retry"
shows_colour "$RED" && fail "failure row still shown"
keep step-3-retried
stop_sonvik
x11_backend_stop
echo "1 passed, 0 failed"
