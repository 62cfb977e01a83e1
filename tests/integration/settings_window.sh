#!/usr/bin/env bash
# The settings window in the real program on a private desktop: it opens from the tray menu,
# a second open brings the same window forward, a microphone chosen in its Input device page
# is saved and refreshes the tray menu, and the dark-mode switch recolours the open window.
# Screenshots go to build/artifacts/settings_window-*.png.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
source "$SRC/tests/support/settings-window.sh"
ARTIFACTS=$(dirname "$SONVIK")/../artifacts
mkdir -p "$ARTIFACTS"
x11_require import convert xdotool xprop
x11_session_start

x11_audio_start || fail "PulseAudio did not start"
settings_home
# Onboarded, no launch at login, no model (its download fails at once: nothing listens there).
cat >"$data/config.json" <<'JSON'
{"onboarded": true, "autostart": {"enabled": false}, "appearance": {"theme_name": "Sonvik Light"}}
JSON
export SONVIK_BACKEND_URL="http://127.0.0.1:9"
(cd "$WORK" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
pid=$!
X11_PIDS+=($pid)
x11_wait_for 20 grep -q "系统托盘图标已创建" "$WORK/sonvik.out" || fail "no tray icon"

active_window() { xprop -root _NET_ACTIVE_WINDOW | sed 's/.*# //' | xargs printf '%d\n'; }
# Conditions for x11_wait_for, evaluated anew on every try.
has_settings_window() { test -n "$(settings_windows "$pid")"; }
one_settings_window() { test "$(settings_windows "$pid" | wc -l)" = 1; }
is_active() { test "$(active_window)" = "$1"; }
is_viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
minimised() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
# The popup menus of ours on screen: the windows that bypass the window manager, but for the
# tray icon (which the tray host embeds) and the toasts (360 x 76), which come and go.
menus_open() {
  local w n=0 icon
  icon=$(tray_icon)
  for w in $(x11_search --onlyvisible --pid "$pid"); do
    [ "$w" = "$icon" ] && continue
    local info
    info=$(xwininfo -id "$w" 2>/dev/null) || continue
    [[ $info == *"Override Redirect State: yes"* && $info != *"Width: 360"*"Height: 76"* ]] &&
      n=$((n + 1))
  done
  echo $n
}
menus_shown() { [ "$(menus_open)" -eq "$1" ]; }
# Our icon in the tray: a window of ours shown inside the tray host's window, which the host
# maps once it has embedded the icon.
tray_icon() {
  local tray w TX TY TW TH X Y WIDTH HEIGHT SCREEN WINDOW
  tray=$(x11_search --onlyvisible --class trayer | head -1) || return 1
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  TX=$X TY=$Y TW=$WIDTH TH=$HEIGHT
  for w in $(x11_search --onlyvisible --pid "$pid"); do
    is_viewable "$w" || continue
    X= Y= WIDTH= HEIGHT=
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)"
    [ -n "$WIDTH" ] || continue
    [ "$X" -ge "$TX" ] && [ "$Y" -ge "$TY" ] && [ $((X + WIDTH)) -le $((TX + TW)) ] &&
      [ $((Y + HEIGHT)) -le $((TY + TH)) ] && { echo "$w"; return 0; }
  done
  return 1
}
# Opens the tray menu with a right click on our icon, once the icon is in place and shown.
open_tray_menu() {
  local icon WIDTH HEIGHT X Y SCREEN WINDOW
  x11_wait_for 10 tray_icon || fail "the icon is not shown in the tray"
  icon=$(tray_icon)
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
  x11_wait_for 5 menus_shown 1 || fail "the tray menu does not open"
}
# Tray menu: the version line, "输入设备", "检查更新...", "打开设置...".
open_tray_menu
xdotool key Down Down Down Return
x11_wait_for 5 menus_shown 0 || fail "the tray menu stayed open"
x11_wait_for 10 has_settings_window || fail "the tray's settings item opened no window"
settings_window_wait "$pid" || fail "the settings window is not shown"
wid=$SETTINGS_WID
x11_wait_for 5 is_active "$wid" || fail "the settings window is not active"
size=$(xwininfo -id "$wid" | awk '/Width:/ {w=$NF} /Height:/ {h=$NF} END {print w "x" h}')
[ "$size" = 820x620 ] || fail "window size $size"

# Something else takes the focus; the tray's item brings the one window back to the front.
settings_sidebar 8 || fail "the About section did not open"
xdotool windowminimize --sync "$wid"
x11_wait_for 5 minimised "$wid" || fail "the settings window did not minimise"
open_tray_menu
xdotool key Down Down Down Return
x11_wait_for 5 menus_shown 0 || fail "the tray menu stayed open"
x11_wait_for 5 is_active "$wid" || fail "a second open did not bring the window forward"
x11_wait_for 5 is_viewable "$wid" || fail "the window brought forward is not shown"
minimised "$wid" && fail "the window brought forward is still minimised"
one_settings_window || fail "a second window opened: $(settings_windows "$pid")"
settings_shot settings_window-about

# Input device: the select takes the focus from the view, and Down picks the first microphone,
# saved by the server's unique name for it.
settings_sidebar 3 || fail "the Input device section did not open"
xdotool key Tab Down
x11_wait_for 5 grep -q '"input_device": "ci_mic"' "$data/config.json" \
  || fail "the chosen microphone was not saved: $(cat "$data/config.json")"
x11_wait_for 5 grep -q "托盘菜单: 已响应外部刷新请求" "$SONVIK_LOG" || fail "no tray refresh after the choice"
open_tray_menu
xdotool key Down Right
x11_wait_for 5 menus_shown 2 || fail "the tray menu's device list does not open"
settings_shot settings_window-tray-devices
xdotool key Escape Escape
x11_wait_for 5 menus_shown 0 || fail "the tray menu stayed open"

# Appearance: Tab reaches the family select, then the dark-mode switch; Space flips it.
settings_sidebar 1 || fail "the Appearance section did not open"
before=$(settings_pixel 600 560)
xdotool key Tab Tab space
x11_wait_for 5 grep -q '"theme_name": "Sonvik Dark"' "$data/config.json" \
  || fail "dark mode was not saved: $(cat "$data/config.json")"
[ "$before" = "#FFFFFF" ] || fail "light background reads $before"
recoloured() { [ "$(settings_pixel 600 560)" != "$before" ]; }
x11_wait_for 5 recoloured || fail "the open window was not recoloured ($(settings_pixel 600 560))"
settings_shot settings_window-dark

echo "1 passed, 0 failed"
