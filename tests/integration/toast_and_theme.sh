#!/usr/bin/env bash
# The toast and the theme in the real program on a desktop with a window manager: a first
# start without a reachable backend shows "cannot get the model list" as a toast at the top
# centre, which leaves the focus on the onboarding window and is gone after about 2.6 s; the
# build tree's program, started from a scratch folder, paints that window in the shipped
# light theme. (An installed copy's theme edit: installed_copy.sh.)
SONVIK=$1
source "$2/tests/support/x11-session.sh"
x11_require perl xdotool xwininfo import
x11_session_start

data="$HOME/.local/share/sonvik"
SONVIK_LOG="$data/logs/sonvik.log"
# No backend answers here, so the model install fails at once and says so in a toast.
export SONVIK_BACKEND_URL=http://127.0.0.1:9
# Every line the program writes to stderr, with the moment it was written (ms): the toast's
# line is written as it opens, however late the test sees the window on a busy machine.
(cd "$WORK" && echo $BASHPID >"$WORK/sonvik.pid" && exec "$SONVIK") 2>&1 \
  | perl -MTime::HiRes=time -ne '$|=1; printf "%d %s", time*1000, $_' >"$WORK/sonvik.out" &
x11_wait_for 5 test -s "$WORK/sonvik.pid" || fail "the program did not start"
pid=$(cat "$WORK/sonvik.pid")
X11_PIDS+=($pid)

onboarding_focused() {
  local id
  id=$(x11_onboarding_window) && [ "$(xdotool getactivewindow)" = "$id" ]
}
x11_wait_for 15 onboarding_focused || fail "onboarding window not focused"

now_ms() { date +%s%3N; }
toast_geometry() { xwininfo -root -tree | grep -o '360x76+[0-9-]*+[0-9-]* *+[0-9-]*+[0-9-]*'; }

# The geometry of the look that found the toast: a second look may come after its 2.6 s.
toast_seen() { geometry=$(toast_geometry); }
x11_wait_for 15 toast_seen || fail "no toast appeared"
# Top centre of the 1280-wide display: x = (1280 - 360) / 2, y = 24.
echo "$geometry" | grep -q '+460+24$' || fail "toast not at the top centre: $geometry"
shown=$(grep "toast: 无法获取模型配置，请稍后重试。" "$WORK/sonvik.out" | head -1 | cut -d' ' -f1)
[ -n "$shown" ] || fail "toast text not logged"
onboarding_focused \
  || fail "the toast took the focus: $(xdotool getactivewindow getwindowname)"

x11_wait_for 15 sh -c '! xwininfo -root -tree | grep -q "360x76+"' || fail "toast did not close"
lasted=$(( $(now_ms) - shown ))
# Its exact time is checked against an injected clock in the unit tests. Here it closes by
# itself, and not at once: seen from the moment it opened, it stayed at least most of its
# 2.6 s, however late the test saw it go.
[ $lasted -ge 2000 ] || fail "toast stayed ${lasted} ms, not about 2600"

# The onboarding window's background comes from the theme: read one pixel inside it.
x11_wait_for 5 eval 'wid=$(x11_onboarding_window)' || fail "the onboarding window is gone"
eval "$(xdotool getwindowgeometry --shell "$wid")"
pixel() { import -window root -crop "1x1+$((X + 6))+$((Y + 6))" -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}'; }
[ "$(pixel)" = "#FFFFFF" ] || fail "window background $(pixel) is not the light theme's"
grep -q "未找到主题" "$WORK/sonvik.out" && fail "the themes were not found from a scratch folder"

x11_quit_cleanly $pid
echo "1 passed, 0 failed"
