#!/usr/bin/env bash
# First start on a clean desktop: the settings file and the log folder appear, the program
# stays up in the tray, its window keeps out of the task bar, and SIGTERM ends it with
# status 0 and a flushed log.
SONVIK=$1
source "$2/tests/support/x11-session.sh"
x11_session_start

data="$HOME/.local/share/sonvik"
SONVIK_LOG="$data/logs/sonvik.log"
(cd "$WORK" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
pid=$!

x11_wait_for 10 grep -q "系统托盘图标已创建" "$WORK/sonvik.out" || fail "no tray icon reported"
[ -f "$data/config.json" ] || fail "config.json not created"
grep -q '"onboarded": false' "$data/config.json" || fail "config.json is not the default document"
[ -d "$data/logs" ] || fail "logs folder missing"
[ "$(stat -c %a "$data")" = 700 ] || fail "data folder is not private: $(stat -c %a "$data")"
kill -0 $pid || fail "program ended on its own"

# The first run opens the onboarding window; with the Dock icon hidden (the default) it
# stays out of the task bar.
x11_wait_for 10 eval 'wid=$(x11_onboarding_window)' || fail "onboarding window not shown"
x11_wait_for 5 sh -c "xprop -id $wid _NET_WM_STATE | grep -q _NET_WM_STATE_SKIP_TASKBAR" \
  || fail "onboarding window is in the task bar: $(xprop -id "$wid" _NET_WM_STATE)"

x11_quit_cleanly $pid
grep -q "INFO \[sonvik::app\] 系统托盘图标已创建" "$SONVIK_LOG" || fail "log not flushed"
echo "1 passed, 0 failed"
