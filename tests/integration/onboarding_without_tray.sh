#!/usr/bin/env bash
# A first start on a desktop without a tray host: the onboarding window is the one in front,
# with the focus, above the settings window that stands in for the tray; it shows in the task
# bar although the switch that keeps windows out of it is on (nothing else could bring it
# back once minimised); a second start brings it back from minimised, in front, and says so.
# Closing the onboarding leaves the settings window. Screenshots in
# build/artifacts/onboarding_without_tray-*.png.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
source "$SRC/tests/support/settings-window.sh"
ARTIFACTS=$(dirname "$SONVIK")/../artifacts
mkdir -p "$ARTIFACTS"
x11_require xdotool xprop import
x11_session_start --no-tray
settings_home

(cd "$WORK" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
pid=$!
X11_PIDS+=($pid)
x11_wait_for 15 eval 'wid=$(x11_onboarding_window)' || fail "no onboarding window"
active_is() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
x11_wait_for 10 active_is "$wid" || fail "the onboarding window does not have the focus"
x11_wait_for 5 grep -q "当前桌面没有系统托盘" "$SONVIK_LOG" || fail "no tray warning"
# Stacked above the settings window, in the window manager's order (bottom to top).
above_settings() {
  local stack settings
  settings=$(settings_windows $pid | head -1)
  [ -n "$settings" ] || return 1
  stack=$(xprop -root _NET_CLIENT_LIST_STACKING | tr -d ',' | cut -d'#' -f2)
  local top=""
  for w in $stack; do
    [ $((w)) -eq "$wid" ] && top=onboarding
    [ $((w)) -eq "$settings" ] && top=settings
  done
  [ "$top" = onboarding ]
}
x11_wait_for 10 above_settings || fail "the onboarding window is not above the settings window"
in_task_bar() { ! xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_SKIP_TASKBAR; }
grep -q '"hide_dock_icon": false' "$data/config.json" && fail "the switch is off"
in_task_bar "$wid" || fail "the onboarding window is out of the task bar"
import -window root "$ARTIFACTS/onboarding_without_tray-first-start.png"

minimised() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
xdotool windowminimize --sync "$wid"
x11_wait_for 5 minimised "$wid" || fail "the onboarding window did not minimise"
in_task_bar "$wid" || fail "the minimised onboarding window left the task bar"

timeout 10 "$SONVIK" >"$WORK/second.out" 2>&1
status=$?
[ $status -eq 0 ] || fail "second start ended with status $status: $(cat "$WORK/second.out")"
grep -qx "Sonvik 已在运行，已打开它的窗口" "$WORK/second.out" \
  || fail "second start wrote: $(cat "$WORK/second.out")"
x11_wait_for 10 sh -c "! xprop -id $wid _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN" \
  || fail "the second start left the onboarding window minimised"
x11_wait_for 10 active_is "$wid" || fail "the second start did not bring the onboarding forward"
x11_wait_for 5 above_settings || fail "the second start put the settings window in front"
import -window root "$ARTIFACTS/onboarding_without_tray-second-start.png"

# Closed (the window manager's Alt+F4): the settings window keeps the program reachable.
xdotool key --clearmodifiers alt+F4
settings_window_wait $pid || fail "no settings window after the onboarding was closed"
in_task_bar "$SETTINGS_WID" || fail "the settings window is out of the task bar"
x11_quit_cleanly $pid
echo "1 passed, 0 failed"
