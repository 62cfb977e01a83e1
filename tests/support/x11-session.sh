# Sourced by integration tests: a private desktop for one test, torn down on exit.
#   x11_require TOOL...            ends the test as skipped unless each tool is installed
#   x11_session_start [--no-tray]   Xvfb on a free display, openbox (openbox-rc.xml: no
#                                   animations), trayer (XEmbed tray host); --bare: the X
#                                   server alone
#   x11_wait_for SECONDS CMD...    polls a condition every 50 ms for SECONDS of wall time
#   x11_bg NAME CMD...             a background process stopped with the session
#   x11_audio_start                a private PulseAudio server (pulse-audio.sh) in WORK/audio,
#                                  stopped with the session; sets AUDIO_DIR, PULSE, PULSE_SERVER
#   x11_backend_start PORT ARG...  the stand-in backend (SONVIK_TEST_BACKEND) on a loopback port
#                                  (0: a free one), once it listens; sets X11_BACKEND_PORT;
#                                  stopped with the session or by x11_backend_stop; its
#                                  output in WORK/backend.out
#   x11_search ARG...              xdotool search, which a window gone meanwhile does not fail
#   x11_onboarding_window          the id of the program's onboarding window
#   x11_window_shows_colour WIN C  whether window WIN shows at least 20 pixels of colour C
#                                  (#RRGGBB); the screenshot stays in WORK/shot.png
#   x11_quit_cleanly PID [SECONDS [WHAT]]
#                                  SIGTERM, as at logout, and fails the test (naming WHAT)
#                                  unless PID, a child of the test, exits 0 within SECONDS
#                                  (10); one that does not end is killed
#   x11_desktop_stop               stops the desktop and its processes, keeps WORK (for
#                                  a test that starts a second desktop)
# Sets DISPLAY, HOME, XDG_*, TMPDIR and WORK (the test's scratch folder, removed on exit). The
# locale is fixed: window titles are Chinese, and under a C locale Qt writes WM_NAME, which
# xdotool reads, in Latin-1.
set -u -o pipefail

WORK=$(mktemp -d)
X11_PIDS=()
export LC_ALL=C.UTF-8
unset LANGUAGE

# x11_running_child PID: whether PID is still a running child of this shell. A child that has
# ended and been reaped gives its number back, and the number may then belong to any process,
# such as the X server of a test beside this one: only a running child is signalled.
x11_running_child() {
  local stat
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  read -r -a stat <<<"${stat##*) }"
  [ "${stat[0]}" != Z ] && [ "${stat[1]}" = "$$" ]
}
x11_child_ended() { ! x11_running_child "$1"; }

x11_desktop_stop() {
  local i
  for ((i = ${#X11_PIDS[@]} - 1; i >= 0; i--)); do
    x11_running_child "${X11_PIDS[i]}" && kill "${X11_PIDS[i]}" 2>/dev/null
  done
  for ((i = ${#X11_PIDS[@]} - 1; i >= 0; i--)); do
    x11_wait_for 2 x11_child_ended "${X11_PIDS[i]}" || kill -9 "${X11_PIDS[i]}" 2>/dev/null
  done
  wait 2>/dev/null
  X11_PIDS=()
}

x11_session_stop() {
  x11_desktop_stop
  [ -n "${PULSE:-}" ] && [ -d "${AUDIO_DIR:-}" ] && bash "$PULSE" stop
  rm -rf "$WORK"
}
trap x11_session_stop EXIT

x11_bg() {
  local name=$1; shift
  "$@" >"$WORK/$name.log" 2>&1 &
  X11_PIDS+=($!)
}

# x11_wait_for TIMEOUT_SECONDS CMD...: true once CMD succeeds, false once TIMEOUT_SECONDS (whole
# seconds) have passed. The limit is time, not a count of tries: on a loaded machine each try
# takes longer, and the limit stays what it says.
x11_wait_for() {
  local timeout=$1; shift
  local end=$((${EPOCHREALTIME//[!0-9]/} + timeout * 1000000))
  until "$@" >/dev/null 2>&1; do
    ((${EPOCHREALTIME//[!0-9]/} < end)) || return 1
    sleep 0.05
  done
}

# x11_wait_for_more TIMEOUT_SECONDS FILE PATTERN N [ACTION...]: runs ACTION, then waits until
# FILE holds more than N lines with PATTERN; false once TIMEOUT_SECONDS have passed. Made for
# benchmarks: what watches the file is started and waiting before ACTION runs, and wakes only
# as the file grows, so that nothing of the wait starts or polls while the program works.
x11_wait_for_more() {
  local timeout=$1 file=$2 pattern=$3 n=$4 lines counted tailing counting found pid comm state
  shift 4
  exec {lines}< <(exec tail -n +1 -f "$file")
  tailing=$!
  exec {counted}< <(exec grep -c -m $((n + 1)) -- "$pattern" <&"$lines")
  counting=$!
  # Each has started once it is blocked reading (or grep has already counted enough): read
  # with builtins, which start nothing.
  for pid in "$tailing" "$counting"; do
    comm= state=
    until [ "$comm" != "(bash)" ] && { [ "$state" = S ] || [ "$state" = Z ]; }; do
      read -r _ comm state _ 2>/dev/null <"/proc/$pid/stat" || break
    done
  done
  "$@"
  read -r -t "$timeout" found <&"$counted"
  exec {lines}<&- {counted}<&-
  kill "$tailing" "$counting" 2>/dev/null
  [ "${found:-0}" -gt "$n" ]
}

# x11_search ARG...: `xdotool search ARG...`, asked again when a window went away while it
# looked: xdotool then ends on the X server's error as if it had found nothing, and windows
# come and go all the time (menus, toasts, tooltips). True when it found a window.
x11_search() {
  local out i
  for i in $(seq 20); do
    out=$(xdotool search "$@" 2>"$WORK/x11_search.err")
    grep -q "X Error" "$WORK/x11_search.err" || break
  done
  [ -n "$out" ] && echo "$out"
}

x11_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
  done
}

x11_session_start() {
  export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" TMPDIR="$WORK/tmp"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  mkdir -p "$HOME" "$TMPDIR" && mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  unset SONVIK_BACKEND_URL SONVIK_API_ENV SONVIK_STAGING_BACKEND_URL GEMINI_API_KEY SPDLOG_LEVEL
  # An X11 session, whatever the desktop the tests start from.
  unset QT_QPA_PLATFORM WAYLAND_DISPLAY XDG_SESSION_TYPE
  rm -f "$WORK/displayfd" && mkfifo "$WORK/displayfd"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$WORK/displayfd" >"$WORK/xvfb.log" 2>&1 &
  X11_PIDS+=($!)
  local number
  read -r -t 30 number <"$WORK/displayfd" || { cat "$WORK/xvfb.log" >&2; return 1; }
  export DISPLAY=":$number"
  [ "${1:-}" = "--bare" ] && return 0
  x11_bg openbox openbox --config-file "$(dirname "${BASH_SOURCE[0]}")/openbox-rc.xml"
  x11_wait_for 5 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || return 1
  if [ "${1:-}" != "--no-tray" ]; then
    x11_bg trayer trayer --edge bottom --align right --widthtype request --height 24 \
      --SetDockType true --transparent false
    x11_wait_for 5 x11_search --class trayer || return 1
  fi
}

x11_audio_start() {
  export AUDIO_DIR="$WORK/audio"
  PULSE="$(dirname "${BASH_SOURCE[0]}")/pulse-audio.sh"
  mkdir -p "$AUDIO_DIR"
  bash "$PULSE" start || { cat "$AUDIO_DIR/pulse.log" >&2; return 1; }
  export PULSE_SERVER=unix:$AUDIO_DIR/run/pulse/native
}

x11_backend_start() {
  local port=$1; shift
  # Emptied first, so that the wait below cannot read the line of a backend that ran before.
  : >"$WORK/backend.out"
  "$SONVIK_TEST_BACKEND" --port "$port" "$@" >"$WORK/backend.out" 2>&1 &
  X11_BACKEND_PID=$!
  X11_PIDS+=($X11_BACKEND_PID)
  local pattern="^port=$port\$"
  [ "$port" = 0 ] && pattern='^port=[1-9][0-9]*$'
  x11_wait_for 10 grep -q "$pattern" "$WORK/backend.out" \
    || { cat "$WORK/backend.out" >&2; fail "test backend did not start"; }
  X11_BACKEND_PORT=$(sed -n 's/^port=//p' "$WORK/backend.out" | head -1)
}
x11_backend_stop() { kill "$X11_BACKEND_PID"; wait "$X11_BACKEND_PID" 2>/dev/null; }

# Prints the id of the program's onboarding window (its visible 520 x 440 window, which has
# no title); fails while there is none.
x11_onboarding_window() {
  local id WIDTH HEIGHT X Y SCREEN WINDOW
  for id in $(x11_search --onlyvisible --class sonvik); do
    WIDTH= HEIGHT=
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)"
    if [ "$WIDTH" = 520 ] && [ "$HEIGHT" = 440 ]; then echo "$id"; return 0; fi
  done
  return 1
}

x11_window_shows_colour() {
  import -window "$1" "$WORK/shot.png" 2>/dev/null || return 1
  local n
  n=$(convert "$WORK/shot.png" -fuzz 6% -fill black +opaque "$2" -fill white -opaque "$2" \
    -format "%[fx:round(mean*w*h)]" info:)
  [ "$n" -ge 20 ]
}

x11_gone() { ! kill -0 "$1" 2>/dev/null; }
x11_quit_cleanly() {
  local pid=$1 limit=${2:-10} what=${3:-the program} status
  kill -TERM "$pid"
  if ! x11_wait_for "$limit" x11_gone "$pid"; then
    kill -KILL "$pid" 2>/dev/null
    fail "$what did not end within $limit s of SIGTERM"
  fi
  wait "$pid"
  status=$?
  [ $status -eq 0 ] || fail "$what: exit status $status after SIGTERM"
}

# Fails the test with a message, the program's windows and its log.
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    echo "--- the program's windows" >&2
    local w
    for w in $(x11_search --class sonvik); do
      echo "$w $(xwininfo -id "$w" 2>/dev/null | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /Width:/ {w=$NF} /Height:/ {h=$NF} /Map State/ {m=$NF} /Override Redirect/ {o=$NF}
        END {print w "x" h "+" x "+" y, m, "override=" o}') $(xprop -id "$w" WM_WINDOW_ROLE _NET_WM_STATE 2>/dev/null | tr '\n' ' ')" >&2
    done
    echo "active: $(xdotool getactivewindow 2>/dev/null)" >&2
  fi
  [ -f "${SONVIK_LOG:-/nonexistent}" ] && { echo "--- sonvik.log" >&2; cat "$SONVIK_LOG" >&2; }
  [ -f "$WORK/sonvik.out" ] && { echo "--- sonvik output" >&2; cat "$WORK/sonvik.out" >&2; }
  exit 1
}
