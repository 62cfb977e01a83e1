#!/usr/bin/env bash
# One running copy per user on a desktop without a tray host: with its settings window
# closed (Ctrl+W), a second start hands over and ends with status 0 within 5 s, the first
# copy shows its 820 x 620 window again; a start from another display is told where the
# window opened, one beside a stopped first copy ends with status 1; and a first copy killed
# with SIGKILL keeps neither the next start from running nor its hot key from being
# registered.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
source "$SRC/tests/support/settings-window.sh"
source "$SRC/tests/support/installed-model.sh"
x11_require xdotool xprop xwininfo
x11_session_start --no-tray
settings_home
cat >"$data/config.json" <<'JSON'
{"onboarded": true, "autostart": {"enabled": false}}
JSON
# With a model in place no onboarding opens: the settings window stands in for the tray.
installed_model_put "$data"

# The program's processes of this test's user home (other tests may run copies of their own).
copies() {
  local p n=0
  for p in $(pgrep -x sonvik); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "HOME=$HOME" && n=$((n + 1))
  done
  echo $n
}
window_size() { xwininfo -id "$1" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
no_settings_window() { [ -z "$(settings_windows "$1")" ]; }

start_copy() {
  (cd "$WORK" && exec "$SONVIK") >>"$WORK/sonvik.out" 2>&1 &
  pid=$!
  X11_PIDS+=($pid)
}

start_copy
first=$pid
settings_window_wait $first || fail "start-up without a tray opened no settings window"
xdotool windowactivate --sync "$SETTINGS_WID" key --clearmodifiers ctrl+w
x11_wait_for 5 no_settings_window $first || fail "Ctrl+W did not close the settings window"

began=$(date +%s%N)
timeout 5 "$SONVIK" >"$WORK/second.out" 2>&1
status=$?
took=$((($(date +%s%N) - began) / 1000000))
[ $status -eq 0 ] || fail "second start ended with status $status: $(cat "$WORK/second.out")"
[ "$(wc -l <"$WORK/second.out")" -eq 1 ] || fail "second start wrote: $(cat "$WORK/second.out")"
grep -q "Sonvik 已在运行" "$WORK/second.out" || fail "second start wrote: $(cat "$WORK/second.out")"
kill -0 $first || fail "the first copy ended"
[ "$(copies)" -eq 1 ] || fail "$(copies) copies run"
settings_window_wait $first || fail "the first copy did not show its settings window again"
[ "$(window_size "$SETTINGS_WID")" = 820x620 ] || fail "window is $(window_size "$SETTINGS_WID")"
echo "second start handed over in ${took} ms"

# A start from another display hands over all the same, and says on which display the
# window opened.
DISPLAY=:1999 timeout 10 "$SONVIK" >"$WORK/second.out" 2>&1 || fail "start from another display: $(cat "$WORK/second.out")"
grep -qx "Sonvik 已在运行，已在显示 $DISPLAY 上打开它的窗口" "$WORK/second.out" \
  || fail "start from another display wrote: $(cat "$WORK/second.out")"

# A first copy that does not answer (stopped): the second start ends with status 1 and says
# that its request waits; once the copy runs again, it opens its window.
settings_window_wait $first || fail "no settings window before the copy was stopped"
xdotool windowactivate --sync "$SETTINGS_WID" key --clearmodifiers ctrl+w
x11_wait_for 5 no_settings_window $first || fail "Ctrl+W did not close the settings window"
kill -STOP $first
timeout 15 "$SONVIK" >"$WORK/second.out" 2>&1
status=$?
kill -CONT $first
[ $status -eq 1 ] || fail "second start beside a stopped copy ended with status $status"
grep -qx "另一个 Sonvik 正在运行（进程 $first），但它暂时没有响应；请求没有丢失，它恢复响应后会打开窗口" \
  "$WORK/second.out" || fail "second start beside a stopped copy wrote: $(cat "$WORK/second.out")"
kill -0 $first || fail "the first copy ended"
settings_window_wait $first || fail "the copy that ran again did not open its window"

kill -KILL $first
wait $first 2>/dev/null
start_copy
settings_window_wait $pid || fail "a start after a killed copy opened no settings window"
grep -q "Sonvik 已在运行" "$WORK/sonvik.out" && fail "the start after a killed copy handed over"
# The killed copy's grabs may outlive it for a moment; the new copy gets the hot key anyway.
registered_twice() { [ "$(grep -c 'Hotkey registered: \[Shift, Alt\] + KeyR' "$SONVIK_LOG")" -ge 2 ]; }
x11_wait_for 5 registered_twice || fail "the start after a killed copy has no hot key"
grep -q "注册快捷键失败" "$SONVIK_LOG" && fail "a hot key was not registered"
[ "$(copies)" -eq 1 ] || fail "$(copies) copies run"
x11_quit_cleanly $pid
echo "1 passed, 0 failed"
