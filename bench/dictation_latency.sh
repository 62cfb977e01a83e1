#!/usr/bin/env bash
# Where the time goes between the stop press and the first typed character, step by step, in
# the real program: a 48 kHz stereo virtual microphone (so the resampler is on the road), the
# tiny model, polishing by the loopback backend, a tk entry of another program in focus.
#   bench/dictation_latency.sh [build dir] [runs]      (defaults: build, 20)
# Not part of the test run: it takes a minute or two and its figures depend on the machine.
# The program marks each step in its log (target sonvik::latency at debug level) with the
# wall-clock time; the entry writes the time of every change, so both sides share one clock.
set -u -o pipefail
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-20}
SRC=$(cd "$(dirname "$0")/.." && pwd)
SONVIK=${SONVIK_PROGRAM:-$BUILD/src/sonvik}  # SONVIK_PROGRAM compares another build
SONVIK_TEST_BACKEND=$BUILD/tests/sonvik_test_backend
MODEL=$BUILD/fixtures/tiny-sense-voice
for tool in espeak-ng sox xdotool wish paplay; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$SONVIK" ] && [ -x "$SONVIK_TEST_BACKEND" ] && [ -d "$MODEL" ] \
  || { echo "build the program and the tests first" >&2; exit 1; }
source "$SRC/tests/support/x11-session.sh"
x11_session_start

x11_audio_start || fail "PulseAudio did not start"
# A 48 kHz stereo microphone, made the default one.
pactl load-module module-null-sink sink_name=bench_speaker rate=48000 channels=2 \
  sink_properties=device.description=Bench-Speaker >/dev/null || fail "no bench sink"
pactl load-module module-remap-source master=bench_speaker.monitor source_name=bench_mic \
  source_properties=device.description=Bench-Microphone >/dev/null || fail "no bench microphone"
pactl set-default-source bench_mic
setsid pacat --playback -d bench_speaker --raw --format=s16le --rate=48000 --channels=2 \
  --latency-msec=20 /dev/zero </dev/null >/dev/null 2>&1 &
X11_PIDS+=($!)
espeak-ng -w "$WORK/spoken.wav" "hello world, this is a dictation test" || fail "espeak-ng"
sox "$WORK/spoken.wav" -r 48000 -c 2 "$WORK/speech.wav" pad 0 0.5 || fail "sox"

data="$HOME/.local/share/sonvik"
mkdir -p "$data"
echo '{"onboarded": true}' >"$data/config.json"
port=$((20000 + $$ % 20000))
"$SONVIK_TEST_BACKEND" --port "$port" --model-dir "$MODEL" \
  --polish-text "Hello, world. This is a dictation test." >"$WORK/backend.out" 2>&1 &
X11_PIDS+=($!)
x11_wait_for 10 grep -q "^port=$port" "$WORK/backend.out" || fail "test backend did not start"
export SONVIK_BACKEND_URL="http://127.0.0.1:$port"
(cd "$WORK" && SPDLOG_LEVEL="info,sonvik::latency=debug" exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
X11_PIDS+=($!)
SONVIK_LOG="$data/logs/sonvik.log"
x11_wait_for 60 grep -q "ASR 模型已加载" "$WORK/sonvik.out" || fail "model not loaded"

# The field: a tk entry that writes "<ms> <text>" on every change and empties itself on Return.
cat >"$WORK/field.tcl" <<'TCL'
set out [open [lindex $argv 0] w]
fconfigure $out -buffering line
wm title . "bench field"
entry .e -textvariable v -width 60
pack .e
bind .e <Return> {set v ""}
trace add variable v write {apply {{args} {global v out; puts $out "[clock milliseconds] $v"}}}
after 300 {focus -force .e; puts $out "READY"}
TCL
wish "$WORK/field.tcl" "$WORK/changes.txt" >"$WORK/field.log" 2>&1 &
X11_PIDS+=($!)
x11_wait_for 10 grep -q READY "$WORK/changes.txt" || fail "the field did not start"
xdotool search --name "bench field" windowactivate --sync 2>/dev/null
sleep 0.5

now_ms() { date +%s%3N; }
results=$WORK/results.txt
: >"$results"
for run in $(seq "$RUNS"); do
  opened=$(grep -c "Voice bar opened." "$WORK/sonvik.out")
  closed=$(grep -c "转写完成，窗口已关闭" "$WORK/sonvik.out")
  xdotool key shift+alt+r
  x11_wait_for 5 sh -c "[ \$(grep -c 'Voice bar opened.' '$WORK/sonvik.out') -gt $opened ]" \
    || fail "run $run: the voice bar did not open"
  paplay -d bench_speaker "$WORK/speech.wav"
  sleep 0.2
  stop_at=$(now_ms)
  xdotool key shift+alt+r
  x11_wait_for 20 sh -c "[ \$(grep -c '转写完成，窗口已关闭' '$WORK/sonvik.out') -gt $closed ]" \
    || fail "run $run: the dictation never ended"
  x11_wait_for 10 sh -c "tail -1 '$WORK/changes.txt' | grep -q 'dictation test.$'" \
    || fail "run $run: the text never arrived"
  first=$(awk -v t="$stop_at" '$1 >= t && NF > 1 { print $1; exit }' "$WORK/changes.txt")
  echo "$run $stop_at $first" >>"$results"
  xdotool key Return
  sleep 0.3
done
sleep 1.2  # the log is written out every second

# One row per run: the marks of that run, relative to its stop press.
perl -e '
  my ($log, $results) = @ARGV;
  my @marks;
  open my $l, "<", $log or die;
  while (<$l>) { push @marks, [$2, $1] if /^DEBUG \[sonvik::latency\] (.+) (\d+\.\d+)$/ }
  open my $r, "<", $results or die;
  my @runs = map { [split] } <$r>;
  my @steps = ("hotkey event", "stop taken by the main loop", "recorder stopped", "worker started",
    "resampled", "recording saved", "recognised", "settings read", "dictionary candidates", "hits counted",
    "polish request answered", "polishing done", "history row written",
    "handed back to the UI thread", "voice bar closed", "typing wait over", "typing started",
    "typer ready");
  my %per;   # step -> list of durations since the previous step
  my @ours; my @total;
  for my $i (0 .. $#runs) {
    my ($run, $stop, $first) = @{$runs[$i]};
    my $next = $i < $#runs ? $runs[$i + 1][1] : 9e15;
    my %at;
    for my $m (@marks) { $at{$m->[1]} //= $m->[0] if $m->[0] >= $stop && $m->[0] < $next }
    my $prev = $stop;
    for my $s (@steps, "first character") {
      my $t = $s eq "first character" ? $first : $at{$s};
      next unless defined $t;
      push @{$per{$s}}, $t - $prev; $prev = $t;
    }
    my $asr = ($at{"recognised"} // 0) - ($at{"recording saved"} // $at{"resampled"} // 0);
    my $pol = ($at{"polish request answered"} // 0) - ($at{"hits counted"} // $at{"dictionary candidates"} // $at{"recognised"} // 0);
    my $wait = ($at{"typing wait over"} // 0) - ($at{"voice bar closed"} // 0);
    push @total, $first - $stop;
    push @ours, $first - $stop - $asr - $pol - $wait;
  }
  sub med { my @s = sort { $a <=> $b } @_; return $s[int($#s / 2)] }
  sub mx { my @s = sort { $a <=> $b } @_; return $s[-1] }
  printf "%-40s %9s %9s\n", "step (time since the previous step)", "median", "worst";
  for my $s (@steps, "first character") {
    next unless $per{$s};
    printf "%-40s %8.1f %9.1f\n", $s, med(@{$per{$s}}), mx(@{$per{$s}});
  }
  printf "%-40s %8.1f %9.1f\n", "stop press -> first character", med(@total), mx(@total);
  printf "%-40s %8.1f %9.1f\n", "ours (without recognition, polishing, 200 ms)", med(@ours), mx(@ours);
  printf "runs: %d\n", scalar @runs;
' "$SONVIK_LOG" "$results"
