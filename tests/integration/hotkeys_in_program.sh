#!/usr/bin/env bash
# The real program on a private desktop: without a display it refuses to start; the default Shift+Alt+R binding is registered, a
# press and release reach the main loop once each (also when held for a second), a second
# program that finds the combination taken falls back to the default binding and reports
# that it is taken too, and Ctrl+Q ends the program with status 0.
SONVIK=$1
source "$2/tests/support/x11-session.sh"
x11_session_start

# Without an X display there is no hot-key service, and start-up ends.
(cd "$WORK" && env -u DISPLAY "$SONVIK") >"$WORK/nodisplay.out" 2>&1
[ $? -ne 0 ] || fail "started without a display"
grep -q "^Failed to create hotkey manager: 无法连接 X 显示服务器" "$WORK/nodisplay.out" \
  || { cat "$WORK/nodisplay.out" >&2; fail "no clear error without a display"; }

# Every event reaching the main loop is logged at debug level, in the log file only.
out="$HOME/.local/share/sonvik/logs/sonvik.log"
count() { grep -c -- "$1" "$out"; }
wait_count() { x11_wait_for 10 sh -c "[ \$(grep -c -- '$1' '$out') -ge $2 ]"; }

(cd "$WORK" && SPDLOG_LEVEL=debug exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
pid=$!
x11_wait_for 10 grep -q "Hotkey registered: \[Shift, Alt\] + KeyR" "$out" || fail "default binding not registered"
x11_wait_for 10 grep -q "系统托盘图标已创建" "$out" || fail "start-up did not finish"

xdotool key shift+alt+r
wait_count "Hotkey event: Toggle released" 1 || fail "no release after a key press"
[ "$(count 'Hotkey event: Toggle pressed')" -eq 1 ] || fail "press count after one key press"

xdotool keydown shift+alt+r; sleep 1; xdotool keyup r keyup alt keyup shift
wait_count "Hotkey event: Toggle released" 2 || fail "no release after holding"
[ "$(count 'Hotkey event: Toggle pressed')" -eq 2 ] || fail "holding gave more than one press"

# A second instance with a home and a runtime folder of its own, as another user's copy
# would be: the combination is taken by the first, and stays taken through every retry.
second_home="$WORK/second"; mkdir -p "$second_home" && mkdir -m 700 "$second_home/run"
(cd "$WORK" && HOME="$second_home" XDG_DATA_HOME="$second_home/data" XDG_CONFIG_HOME="$second_home/config" \
  XDG_RUNTIME_DIR="$second_home/run" exec "$SONVIK") >"$WORK/second.out" 2>&1 &
second=$!
x11_wait_for 10 grep -q "注册默认快捷键也失败: 该快捷键已被其他程序占用" "$WORK/second.out" \
  || { cat "$WORK/second.out" >&2; fail "second instance did not report the taken combination"; }
grep -q "注册快捷键失败: 该快捷键已被其他程序占用，使用默认快捷键 Shift+Alt+R" "$WORK/second.out" \
  || fail "no fallback to the default binding"
x11_quit_cleanly $second 10 "the second instance"

# First run opens the onboarding window; Ctrl+Q there quits.
x11_wait_for 10 eval 'wid=$(x11_onboarding_window)' || fail "onboarding window not shown"
xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowfocus --sync "$wid"
xdotool key ctrl+q
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
kill -0 $pid 2>/dev/null && fail "Ctrl+Q did not end the program"
wait $pid; status=$?
[ $status -eq 0 ] || fail "exit status $status after Ctrl+Q"
echo "1 passed, 0 failed"
