# Sourced by integration tests after x11-session.sh: the program's settings window on the
# private desktop.
#   settings_windows PID         the ids of the process's settings windows (their role names them)
#   settings_window_wait PID     waits for the window and brings it in front; sets SETTINGS_WID
#                                and the content's origin on screen, WX and WY (under openbox
#                                xdotool reports the frame's offsets)
#   settings_sidebar N           clicks the Nth sidebar entry (0 通用 ... 6 ASR 测试,
#                                7 识别记录, 8 关于) and waits until it shows as the active one
#   settings_pixel X Y           the colour of a point of the content, as "#RRGGBB"
#   settings_click X Y           clicks at a point of the window's content
#   settings_shot NAME           screenshot of the whole screen into ARTIFACTS/NAME.png
#   settings_pick_file PATH      on the ASR test page: "选择文件", then PATH in the file dialog
#                                (with a screenshot ARTIFACTS/NAME.png of the dialog when NAME
#                                is given as a second argument); fails while the dialog stays
#   settings_home                the program's data folder in this test's home, made: sets
#                                data and SONVIK_LOG, the UTF-8 locale, and a backend address
#                                nothing answers (the model download fails at once and stays
#                                out of the way; a test with a backend sets its own after)

settings_windows() {
  local w
  for w in $(x11_search --pid "$1"); do
    [[ $(xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null) == *'"main-window"'* ]] && echo "$w"
  done
  return 0
}

settings_window_wait() {
  _settings_window_shown() { SETTINGS_WID=$(settings_windows "$1" | head -1) && [ -n "$SETTINGS_WID" ]; }
  x11_wait_for 20 _settings_window_shown "$1" || return 1
  x11_wait_for 5 sh -c "xwininfo -id $SETTINGS_WID | grep -q 'Map State: IsViewable'" || return 1
  # An onboarding window opened at start-up stands in front of it.
  xdotool windowactivate --sync "$SETTINGS_WID" >/dev/null 2>&1
  WX=$(xwininfo -id "$SETTINGS_WID" | awk '/Absolute upper-left X/ {print $NF}')
  WY=$(xwininfo -id "$SETTINGS_WID" | awk '/Absolute upper-left Y/ {print $NF}')
}

settings_click() { xdotool mousemove $((WX + $1)) $((WY + $2)) click 1; }

settings_pixel() {
  import -window root -crop "1x1+$((WX + $1))+$((WY + $2))" -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}' | head -1
}

# The active entry is filled, the others show the sidebar through; the pointer leaves the
# entry so that its hover fill does not count.
settings_sidebar() {
  local y=$((13 + 16 + 36 * $1)) plain
  settings_click 100 $y
  xdotool mousemove $((WX + 100)) $((WY + 600))
  plain=$(settings_pixel 15 600)
  _settings_entry_active() { [ "$(settings_pixel 15 "$1")" != "$2" ]; }
  x11_wait_for 5 _settings_entry_active $y "$plain"
}

settings_shot() { import -window root "$ARTIFACTS/$1.png"; }

# The dialog is the active window once it shows, titled in Chinese like the program, with the
# focus in its file name field.
settings_pick_file() {
  local dialog
  _settings_file_dialog() {
    local w
    w=$(xdotool getactivewindow) && [ "$w" != "$SETTINGS_WID" ] &&
      [ "$(xdotool getwindowname "$w")" = 打开 ] && echo "$w"
  }
  settings_click 737 135
  x11_wait_for 10 _settings_file_dialog || { echo "no file dialog, or it has no focus" >&2; return 1; }
  dialog=$(_settings_file_dialog)
  [ -n "${2:-}" ] && settings_shot "$2"
  xdotool type --delay 20 "$1"
  _settings_dialog_shown() { [[ $(xwininfo -id "$dialog" 2>/dev/null) == *IsViewable* ]]; }
  # The name field's completion list may open meanwhile and take the first Return.
  for _ in 1 2 3; do
    xdotool key Return
    x11_wait_for 3 eval '! _settings_dialog_shown' && return 0
  done
  echo "the file dialog stayed open" >&2
  return 1
}

settings_home() {
  export LANG=C.UTF-8
  export SONVIK_BACKEND_URL=http://127.0.0.1:9
  data="$HOME/.local/share/sonvik"
  SONVIK_LOG="$data/logs/sonvik.log"
  mkdir -p "$data"
}
