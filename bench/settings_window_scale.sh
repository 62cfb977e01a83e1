#!/usr/bin/env bash
# The settings window's Dictionary and History sections in the real program, on a filled
# database (10,000 dictionary entries and 100,000 dictations unless told otherwise): the
# processor time the program's UI thread spends until each section shows after a click on
# its sidebar entry, then for each of a run of wheel notches over its list (the work of one
# frame), in the History for a notch of the same run turned at 50 notches a second, and in the
# Dictionary for 禁用/启用 pressed on the first card from the keyboard.
#   bench/settings_window_scale.sh [build dir] [other program] [entries] [rows] [notches]
#                                  [dictionary notches] [presses]
# (defaults: build, none, 10000, 100000, 150, the notches, 5). A program that takes minutes for
# each notch or press over a large dictionary is measured with fewer of them. A figure is
# taken once the UI thread has gone quiet, or at SETTLE_LIMIT seconds (default 120): such a
# figure is a lower bound, and the table counts them.
# With another program (an older build's src/sonvik), both are measured in the same session,
# the other one first, and the table shows them side by side: "before" and "after".
# The time is the UI thread's own (from the kernel's scheduler statistics), summed from the
# input to the moment the thread has gone quiet; the window is on a private Xvfb desktop.
# Not part of the test run: it takes minutes, and its figures depend on the machine.
set -u -o pipefail
BUILD=$(cd "${1:-build}" && pwd)
OTHER=${2:-}
ENTRIES=${3:-10000}
ROWS=${4:-100000}
NOTCHES=${5:-150}
DICTIONARY_NOTCHES=${6:-$NOTCHES}
PRESSES=${7:-5}
SETTLE_LIMIT=${SETTLE_LIMIT:-120}
SRC=$(cd "$(dirname "$0")/.." && pwd)
SONVIK=$BUILD/src/sonvik
for tool in sqlite3 xdotool xwininfo xprop awk perl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$SONVIK" ] || { echo "build the program first" >&2; exit 1; }
source "$SRC/tests/support/x11-session.sh"
source "$SRC/tests/support/settings-window.sh"
# Without a tray host the program opens its settings window as it starts.
x11_session_start --no-tray

# The database both programs start from.
bash "$SRC/bench/fill_database.sh" "$WORK/template.sqlite3" "$ENTRIES" "$ROWS" \
  || fail "could not fill the database"

# Nanoseconds the UI thread (the process's first) has been on a processor.
ui_cpu() { cut -d' ' -f1 "/proc/$1/task/$1/schedstat"; }
# Waits until the UI thread has gone quiet (under 1 ms in 150 ms; SETTLE_LIMIT seconds at
# most, counted in WORK/capped) and prints the milliseconds it spent since `since`.
spent_since() {
  local pid=$1 since=$2 last now quiet=0 until=$((SECONDS + SETTLE_LIMIT))
  last=$(ui_cpu "$pid")
  while :; do
    sleep 0.05
    now=$(ui_cpu "$pid")
    if [ $((now - last)) -lt 333000 ]; then quiet=$((quiet + 1)); else quiet=0; fi
    last=$now
    [ $quiet -ge 3 ] && break
    [ $SECONDS -ge $until ] && { echo "$label" >>"$WORK/capped"; break; }
  done
  awk -v a="$last" -v b="$since" 'BEGIN { printf "%.1f\n", (a - b) / 1000000 }'
}

# notches PID COUNT NAME: a wheel notch down at the pointer, COUNT times, each one's time as a
# line "NAME ms".
notches() {
  local before i
  for i in $(seq "$2"); do
    before=$(ui_cpu "$1")
    xdotool click 5
    echo "$3 $(spent_since "$1" "$before")"
  done
}

# measure LABEL PROGRAM: the figures of one program, one per line in WORK/LABEL.figures.
measure() {
  local label=$1 program=$2 pid before i
  local data="$WORK/$label-data/sonvik"
  mkdir -p "$data"
  cp "$WORK/template.sqlite3" "$data/history.sqlite3"
  echo '{"onboarded": true, "autostart": {"enabled": false}}' >"$data/config.json"
  # From the sources, whose themes a build finds there.
  (cd "$SRC" && XDG_DATA_HOME="$WORK/$label-data" SONVIK_BACKEND_URL=http://127.0.0.1:9 \
    exec "$program") >"$WORK/$label.out" 2>&1 &
  pid=$!
  X11_PIDS+=($pid)
  settings_window_wait "$pid" || fail "$label: no settings window"
  spent_since "$pid" "$(ui_cpu "$pid")" >/dev/null
  : >"$WORK/$label.figures"

  # The Dictionary section, its list, and 禁用/启用 of the first card from the keyboard.
  before=$(ui_cpu "$pid")
  settings_click 100 $((13 + 16 + 36 * 5))
  echo "dictionary_shown $(spent_since "$pid" "$before")" >>"$WORK/$label.figures"
  xdotool mousemove $((WX + 450)) $((WY + 500))
  notches "$pid" "$DICTIONARY_NOTCHES" dictionary_notch >>"$WORK/$label.figures"
  for i in $(seq "$DICTIONARY_NOTCHES"); do xdotool click 4; done
  spent_since "$pid" "$(ui_cpu "$pid")" >/dev/null
  # The term field (below the heading, whose description takes two lines at this width),
  # then Tab past the alias field and the form's two buttons.
  settings_click 450 156
  xdotool key Tab Tab Tab Tab
  spent_since "$pid" "$(ui_cpu "$pid")" >/dev/null
  local off
  off=$(sqlite3 "$data/history.sqlite3" "SELECT COUNT(*) FROM dictionary_entries WHERE enabled = 0;")
  for i in $(seq "$PRESSES"); do
    before=$(ui_cpu "$pid")
    xdotool key space
    echo "dictionary_toggle $(spent_since "$pid" "$before")" >>"$WORK/$label.figures"
  done
  # An odd number of presses leaves the first card switched the other way.
  [ $((PRESSES % 2)) = 0 ] || [ "$(sqlite3 "$data/history.sqlite3" "SELECT COUNT(*) FROM dictionary_entries WHERE enabled = 0;")" != "$off" ] \
    || echo "$label: the keyboard did not reach the first card's 禁用 button" >&2

  # The History section and its list.
  before=$(ui_cpu "$pid")
  settings_click 100 $((13 + 16 + 36 * 7))
  echo "history_shown $(spent_since "$pid" "$before")" >>"$WORK/$label.figures"
  xdotool mousemove $((WX + 450)) $((WY + 400))
  notches "$pid" "$NOTCHES" history_notch >>"$WORK/$label.figures"
  # The same number again as a wheel turned steadily, 50 notches a second: the time a notch.
  before=$(ui_cpu "$pid")
  xdotool click --repeat "$NOTCHES" --delay 20 5
  echo "history_turn $(spent_since "$pid" "$before") $NOTCHES" \
    | awk '{ printf "%s %.1f\n", $1, $2 / $3 }' >>"$WORK/$label.figures"
  # A program still at work does not get to its quit: it is ended.
  kill "$pid"
  x11_wait_for 5 sh -c "! kill -0 $pid" || kill -9 "$pid"
  wait "$pid" 2>/dev/null
}

labels=()
if [ -n "$OTHER" ]; then
  measure before "$OTHER"
  labels+=(before)
fi
measure after "$SONVIK"
labels+=(after)

echo "entries $ENTRIES, rows $ROWS, notches $NOTCHES (Dictionary $DICTIONARY_NOTCHES)," \
  "presses $PRESSES; processor time of the UI thread in ms"
perl -e '
  my ($work, @labels) = @ARGV;
  my %f;
  for my $label (@labels) {
    open my $in, "<", "$work/$label.figures" or die;
    while (<$in>) { my ($k, $v) = split; push @{$f{$label}{$k}}, $v }
  }
  sub quant { my ($q, @v) = @_; @v = sort { $a <=> $b } @v; return @v ? $v[int($q * $#v + 0.5)] : 0 }
  printf "%-34s", "figure";
  printf " %12s", $_ for @labels;
  print "\n";
  for my $row (["dictionary_shown", "Dictionary shown", 1], ["dictionary_notch", "Dictionary notch", 0],
               ["dictionary_toggle", "Dictionary 禁用/启用", 0],
               ["history_shown", "History shown", 1], ["history_notch", "History notch", 0],
               ["history_turn", "History notch, 50 a second", 1]) {
    my ($key, $name, $single) = @$row;
    my @kinds = $single ? (["", 0.5]) : (["median", 0.5], ["p99", 0.99], ["worst", 1]);
    for my $kind (@kinds) {
      printf "%-34s", $name . ($kind->[0] ? " $kind->[0]" : "");
      printf " %12.1f", quant($kind->[1], @{$f{$_}{$key} || []}) for @labels;
      print "\n";
    }
  }
' "$WORK" "${labels[@]}"
for label in "${labels[@]}"; do
  capped=$(grep -cx "$label" "$WORK/capped" 2>/dev/null)
  echo "$label: ${capped:-0} figures stopped at ${SETTLE_LIMIT} s"
done
echo "load: $(uptime)"
