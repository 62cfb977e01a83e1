#!/usr/bin/env bash
# The settings window in the real program on a private desktop: it opens from the tray menu,
# a second open brings the same window forward, a microphone chosen in its Input device page
# is saved and refreshes the tray menu, and the dark-mode switch recolours the open window.
# Screenshots go to build/artifacts/settings_window-*.png.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
ARTIFACTS=$(dirname "$SONVIK")/../artifacts
mkdir -p "$ARTIFACTS"
for tool in import convert xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
x11_session_start

x11_audio_start || fail "PulseAudio did not start"
export LANG=C.UTF-8

data="$HOME/.local/share/sonvik"
SONVIK_LOG="$data/logs/sonvik.log"
mkdir -p "$data"
# Onboarded, no launch at login, no model (its download fails at once: nothing listens there).
cat >"$data/config.json" <<'JSON'
{"onboarded": true, "autostart": {"enabled": false}, "appearance": {"theme_name": "Sonvik Light"}}
JSON
export SONVIK_BACKEND_URL="http://127.0.0.1:9"
(cd "$SRC" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
pid=$!
X11_PIDS+=($pid)
x11_wait_for 20 grep -q "系统托盘图标已创建" "$WORK/sonvik.out" || fail "no tray icon"
# Embedded: the tray has grown from its empty 2 px to hold the icon.
x11_wait_for 10 sh -c 'xdotool search --onlyvisible --class trayer getwindowgeometry %@ | grep -q "Geometry: [1-9][0-9]x"' \
  || fail "the icon was not embedded in the tray"

# The settings windows of our process: those whose role names them.
settings_windows() {
  local w
  for w in $(xdotool search --pid "$pid" 2>/dev/null); do
    xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | grep -q '"main-window"' && echo "$w"
  done
}
active_window() { xprop -root _NET_ACTIVE_WINDOW | sed 's/.*# //' | xargs printf '%d\n'; }
# Conditions for x11_wait_for, evaluated anew on every try.
has_settings_window() { test -n "$(settings_windows)"; }
is_active() { test "$(active_window)" = "$1"; }
# Opens the tray menu with a right click on our icon, the only one in the tray.
open_tray_menu() {
  local tray
  tray=$(xdotool search --onlyvisible --class trayer | head -1)
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  # A popup menu of ours is on screen: a window that bypasses the window manager (other
  # windows, such as a toast, come and go meanwhile).
  menu_open() {
    local w
    for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
      xwininfo -id "$w" 2>/dev/null | grep -q "Override Redirect State: yes" && return 0
    done
    return 1
  }
  # The icon may not answer yet right after it was embedded, and a menu opened while the
  # device list has just changed is rebuilt under the pointer: click until one stays open.
  for _ in 1 2 3 4 5; do
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
    x11_wait_for 4 menu_open || continue
    sleep 0.8
    menu_open && return 0
  done
  fail "the tray menu does not open"
}
# The colour of one pixel of the screen, as "#RRGGBB".
pixel() { import -window root -crop "1x1+$1+$2" txt:- | grep -o '#[0-9A-F]\{6\}' | head -1; }

# Tray menu: the version line, "输入设备", "检查更新...", "打开设置...".
open_tray_menu
xdotool key Down Down Down Return
x11_wait_for 10 has_settings_window || fail "the tray's settings item opened no window"
wid=$(settings_windows)
x11_wait_for 5 is_active "$wid" || fail "the settings window is not active"
# Where the window's content is on screen (xdotool reports the frame's offsets under openbox).
WX=$(xwininfo -id "$wid" | awk '/Absolute upper-left X/ {print $NF}')
WY=$(xwininfo -id "$wid" | awk '/Absolute upper-left Y/ {print $NF}')
size=$(xwininfo -id "$wid" | awk '/Width:/ {w=$NF} /Height:/ {h=$NF} END {print w "x" h}')
[ "$size" = 820x620 ] || fail "window size $size"

# Something else takes the focus; the tray's item brings the one window back to the front.
xdotool mousemove $((WX + 100)) $((WY + 40 + 16 + 36 * 8)) click 1  # sidebar: 关于
xdotool windowminimize --sync "$wid"
open_tray_menu
xdotool key Down Down Down Return
x11_wait_for 5 is_active "$wid" || fail "a second open did not bring the window forward"
[ "$(settings_windows | wc -l)" = 1 ] || fail "a second window opened: $(settings_windows)"
import -window root "$ARTIFACTS/settings_window-about.png"

# Input device: the select takes the focus from the view, and Down picks the first microphone.
sidebar() { xdotool mousemove $((WX + 100)) $((WY + 40 + 16 + 36 * $1)) click 1; sleep 0.3; }
sidebar 3
xdotool key Tab Down
x11_wait_for 5 grep -q '"input_device": "CI-Microphone"' "$data/config.json" \
  || fail "the chosen microphone was not saved: $(cat "$data/config.json")"
x11_wait_for 5 grep -q "托盘菜单: 已响应外部刷新请求" "$SONVIK_LOG" || fail "no tray refresh after the choice"
open_tray_menu
xdotool key Down Right
sleep 0.5
import -window root "$ARTIFACTS/settings_window-tray-devices.png"
xdotool key Escape Escape

# Appearance: Tab reaches the family select, then the dark-mode switch; Space flips it.
sidebar 1
before=$(pixel $((WX + 600)) $((WY + 560)))
xdotool key Tab Tab space
x11_wait_for 5 grep -q '"theme_name": "Sonvik Dark"' "$data/config.json" \
  || fail "dark mode was not saved: $(cat "$data/config.json")"
sleep 0.3
after=$(pixel $((WX + 600)) $((WY + 560)))
import -window root "$ARTIFACTS/settings_window-dark.png"
[ "$before" = "#FFFFFF" ] || fail "light background reads $before"
[ "$after" != "$before" ] || fail "the open window was not recoloured ($after)"

echo "1 passed, 0 failed"
