# Sourced by integration tests: a private desktop for one test, torn down on exit.
#   x11_session_start [--no-tray]   Xvfb on a free display, openbox, trayer (XEmbed tray host)
#   x11_wait_for CMD... [timeout]  polls a condition every 50 ms
#   x11_bg NAME CMD...             a background process stopped with the session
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

x11_desktop_stop() {
  local i
  for ((i = ${#X11_PIDS[@]} - 1; i >= 0; i--)); do kill "${X11_PIDS[i]}" 2>/dev/null; done
  for ((i = ${#X11_PIDS[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 40); do kill -0 "${X11_PIDS[i]}" 2>/dev/null || break; sleep 0.05; done
    kill -9 "${X11_PIDS[i]}" 2>/dev/null
  done
  wait 2>/dev/null
  X11_PIDS=()
}

x11_session_stop() {
  x11_desktop_stop
  rm -rf "$WORK"
}
trap x11_session_stop EXIT

x11_bg() {
  local name=$1; shift
  "$@" >"$WORK/$name.log" 2>&1 &
  X11_PIDS+=($!)
}

# x11_wait_for TIMEOUT_SECONDS CMD...: true once CMD succeeds, false after the time-out.
x11_wait_for() {
  local timeout=$1; shift
  local tries=$((timeout * 20)) i
  for ((i = 0; i < tries; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}

x11_session_start() {
  export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" TMPDIR="$WORK/tmp"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  mkdir -p "$HOME" "$TMPDIR" && mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  unset SONVIK_BACKEND_URL SONVIK_API_ENV SONVIK_STAGING_BACKEND_URL GEMINI_API_KEY SPDLOG_LEVEL
  unset QT_QPA_PLATFORM WAYLAND_DISPLAY
  rm -f "$WORK/displayfd" && mkfifo "$WORK/displayfd"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$WORK/displayfd" >"$WORK/xvfb.log" 2>&1 &
  X11_PIDS+=($!)
  local number
  read -r -t 10 number <"$WORK/displayfd" || { cat "$WORK/xvfb.log" >&2; return 1; }
  export DISPLAY=":$number"
  x11_bg openbox openbox
  x11_wait_for 5 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || return 1
  if [ "${1:-}" != "--no-tray" ]; then
    x11_bg trayer trayer --edge bottom --align right --widthtype request --height 24 \
      --SetDockType true --transparent false
    x11_wait_for 5 xdotool search --class trayer || return 1
  fi
}

# Fails the test with a message and the program's log.
fail() {
  echo "FAIL: $*" >&2
  [ -f "${SONVIK_LOG:-/nonexistent}" ] && { echo "--- sonvik.log" >&2; cat "$SONVIK_LOG" >&2; }
  [ -f "$WORK/sonvik.out" ] && { echo "--- sonvik output" >&2; cat "$WORK/sonvik.out" >&2; }
  exit 1
}
