#!/usr/bin/env bash
# Where the time goes on the two roads of a dictation, step by step, in the real program:
# from the start press to the first captured buffer, and from the stop press to the first
# typed character. A 44.1 kHz stereo virtual microphone (so the resampler is on the road), the
# tiny model, polishing by the loopback backend, a tk entry of another program in focus.
#   bench/dictation_latency.sh [build dir] [runs] [other program]   (defaults: build, 20)
# With another program (an older build's src/sonvik), both are measured in the same session,
# interleaved (BENCH_ROUNDS rounds, default 2, each one's share of the runs for both programs,
# the one that starts a round taking turns), and the tables show them side by side: "before"
# and "after". The virtual microphone is ready (its sink's pre-roll drained) before any press.
# BENCH_SERVER=pipewire runs it on a private PipeWire with WirePlumber and pipewire-pulse
# (tests/support/pipewire-audio.sh) instead of PulseAudio.
# BENCH_LOAD=N keeps N busy loops running meanwhile (N = the number of cores: a loaded machine).
# Not part of the test run: it takes a minute or two and its figures depend on the machine.
# Run it inside tests/support/with-keyring.sh for a desktop with a session bus and keyring.
# The program marks each step in its log (target sonvik::latency at debug level) with the
# wall-clock time; the entry writes the time of every change, so both sides share one clock.
# With BENCH_DATABASE set to a database file (bench/fill_database.sh makes one), each program
# starts on a copy of it.
set -u -o pipefail
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-20}
OTHER=${3:-}
SRC=$(cd "$(dirname "$0")/.." && pwd)
SONVIK=$BUILD/src/sonvik
SONVIK_TEST_BACKEND=$BUILD/tests/sonvik_test_backend
MODEL=$BUILD/fixtures/tiny-sense-voice
for tool in espeak-ng sox xdotool wish paplay; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$SONVIK" ] && [ -x "$SONVIK_TEST_BACKEND" ] && [ -d "$MODEL" ] \
  || { echo "build the program and the tests first" >&2; exit 1; }
source "$SRC/tests/support/x11-session.sh"
x11_session_start

if [ "${BENCH_SERVER:-pulseaudio}" = pipewire ]; then
  export AUDIO_DIR="$WORK/audio"
  PULSE="$SRC/tests/support/pipewire-audio.sh"
  mkdir -p "$AUDIO_DIR"
  bash "$PULSE" start || { cat "$AUDIO_DIR/pipewire.log" >&2; fail "PipeWire did not start"; }
  export PULSE_SERVER=unix:$AUDIO_DIR/run/pulse/native
else
  x11_audio_start || fail "PulseAudio did not start"
fi
# A 44.1 kHz stereo microphone, made the default one.
pactl load-module module-null-sink sink_name=bench_speaker rate=44100 channels=2 \
  sink_properties=device.description=Bench-Speaker >/dev/null || fail "no bench sink"
pactl load-module module-remap-source master=bench_speaker.monitor source_name=bench_mic \
  source_properties=device.description=Bench-Microphone >/dev/null || fail "no bench microphone"
# A session manager takes a moment to accept a default for a device it has just seen.
for _ in $(seq 100); do
  pactl set-default-source bench_mic 2>/dev/null && [ "$(pactl get-default-source)" = bench_mic ] && break
  sleep 0.05
done
[ "$(pactl get-default-source)" = bench_mic ] || fail "the bench microphone is not the default"
setsid pacat --playback -d bench_speaker --raw --format=s16le --rate=44100 --channels=2 \
  --latency-msec=20 /dev/zero </dev/null >/dev/null 2>&1 &
X11_PIDS+=($!)
# A fresh null sink has pre-rendered about 2 s of silence, and its monitor delivers nothing new
# until that has drained: a press before then would wait for it and count it as the program's.
# Ready once the silent stream plays and the sink's latency is below 50 ms.
bench_sink_ready() {
  local sink latency
  sink=$(pactl list short sinks | awk '$2 == "bench_speaker" {print $1}')
  [ -n "$sink" ] || return 1
  pactl list short sink-inputs | awk -v s="$sink" '$2 == s {f = 1} END {exit !f}' || return 1
  latency=$(LC_ALL=C pactl list sinks | awk -v s="#$sink" '/^Sink #/ {on = ($2 == s)}
    on && /^[[:space:]]+Latency:/ {print $2 + 0; exit}')
  [ "${latency:-999999}" -lt 50000 ]
}
x11_wait_for 20 bench_sink_ready || fail "the bench sink never drained its pre-roll"
espeak-ng -w "$WORK/spoken.wav" "hello world, this is a dictation test" || fail "espeak-ng"
sox "$WORK/spoken.wav" -r 44100 -c 2 "$WORK/speech.wav" pad 0 0.5 || fail "sox"

port=$((20000 + $$ % 20000))
"$SONVIK_TEST_BACKEND" --port "$port" --model-dir "$MODEL" \
  --polish-text "Hello, world. This is a dictation test." >"$WORK/backend.out" 2>&1 &
X11_PIDS+=($!)
x11_wait_for 10 grep -q "^port=$port" "$WORK/backend.out" || fail "test backend did not start"
export SONVIK_BACKEND_URL="http://127.0.0.1:$port"

wish "$SRC/tests/support/typing-field.tcl" "$WORK/changes.txt" "bench field" >"$WORK/field.log" 2>&1 &
X11_PIDS+=($!)
x11_wait_for 10 grep -q READY "$WORK/changes.txt" || fail "the field did not start"

now_ms() { date +%s%3N; }

# measure LABEL PROGRAM COUNT: COUNT dictations with PROGRAM; its log and the runs' press, stop
# and first-character times are added to WORK/LABEL.*.
measure() {
  local label=$1 program=$2 count=$3 run opened closed press_at stop_at first pid
  local data="$WORK/$label-data/sonvik"
  rm -rf "$data/logs"
  mkdir -p "$data"
  [ -n "${BENCH_DATABASE:-}" ] && cp "$BENCH_DATABASE" "$data/history.sqlite3"
  echo '{"onboarded": true}' >"$data/config.json"
  (cd "$WORK" && XDG_DATA_HOME="$WORK/$label-data" SPDLOG_LEVEL="info,sonvik::latency=debug" \
    exec "$program") >"$WORK/$label.out" 2>&1 &
  pid=$!
  X11_PIDS+=($pid)
  x11_wait_for 60 grep -q "ASR 模型已加载" "$WORK/$label.out" || fail "$label: model not loaded"
  xdotool search --name "bench field" windowactivate --sync 2>/dev/null
  sleep 0.5
  for run in $(seq "$count"); do
    opened=$(grep -c "Voice bar opened." "$WORK/$label.out")
    closed=$(grep -c "转写完成，窗口已关闭" "$WORK/$label.out")
    press_at=$(now_ms)
    x11_wait_for_more 5 "$WORK/$label.out" 'Voice bar opened.' "$opened" xdotool key shift+alt+r \
      || fail "$label run $run: the voice bar did not open"
    paplay -d bench_speaker "$WORK/speech.wav"
    sleep 0.2
    stop_at=$(now_ms)
    x11_wait_for_more 20 "$WORK/$label.out" '转写完成，窗口已关闭' "$closed" xdotool key shift+alt+r \
      || fail "$label run $run: the dictation never ended"
    x11_wait_for 10 sh -c "tail -1 '$WORK/changes.txt' | grep -q 'dictation test.$'" \
      || fail "$label run $run: the text never arrived"
    first=$(awk -v t="$stop_at" '$1 >= t && NF > 1 { print $1; exit }' "$WORK/changes.txt")
    echo "$run $press_at $stop_at $first" >>"$WORK/$label.runs"
    xdotool key Return
    # A pause of 300-349 ms, so that the presses fall anywhere in the main loop's 50 ms
    # period rather than at one place in it that both programs would not share.
    sleep "0.$((300 + RANDOM % 50))"
  done
  sleep 1.2  # the log is written out every second
  cat "$data/logs/sonvik.log" >>"$WORK/$label.log"
  kill "$pid"
  wait "$pid" 2>/dev/null
}

for _ in $(seq "${BENCH_LOAD:-0}"); do
  sh -c 'while :; do :; done' &
  X11_PIDS+=($!)
done

labels=()
[ -n "$OTHER" ] && labels+=(before)
labels+=(after)
for label in "${labels[@]}"; do : >"$WORK/$label.runs"; : >"$WORK/$label.log"; done
ROUNDS=${BENCH_ROUNDS:-2}
[ -n "$OTHER" ] || ROUNDS=1
# Each round starts with the other program than the last, so that neither always comes first.
for round in $(seq "$ROUNDS"); do
  share=$((RUNS / ROUNDS + (round <= RUNS % ROUNDS ? 1 : 0)))
  if [ -n "$OTHER" ] && [ $((round % 2)) = 1 ]; then
    measure before "$OTHER" "$share"
    measure after "$SONVIK" "$share"
  elif [ -n "$OTHER" ]; then
    measure after "$SONVIK" "$share"
    measure before "$OTHER" "$share"
  else
    measure after "$SONVIK" "$share"
  fi
done

# Per road a table: one row per step with the median and worst time since the previous
# step, one pair of columns per program.
perl -e '
  my ($work, @labels) = @ARGV;
  my @press = ("hotkey event", "start taken by the main loop", "input device setting read",
    "voice bar shown", "input device chosen", "recording stream started",
    "output mute applied", "first audio buffer");
  my @stop = ("hotkey event", "stop taken by the main loop", "recorder stopped", "worker started",
    "resampled", "recording saved", "recognised", "settings read", "dictionary candidates", "hits counted",
    "polish request answered", "polishing done", "history row written",
    "handed back to the UI thread", "voice bar closed", "typing wait over", "typing started",
    "typer ready", "first keys sent", "first character");
  sub med { my @s = sort { $a <=> $b } @_; return @s ? $s[int($#s / 2)] : undef }
  sub mx { my @s = sort { $a <=> $b } @_; return @s ? $s[-1] : undef }
  my (%rows, %count);  # label -> row name -> durations
  for my $label (@labels) {
    my (@marks, @stalls);
    open my $l, "<", "$work/$label.log" or die;
    while (<$l>) {
      if (/^DEBUG \[sonvik::latency\] UI thread stalled (\d+\.\d+) ms (\d+\.\d+)$/) { push @stalls, [$2, $1]; next }
      push @marks, [$2, $1] if /^DEBUG \[sonvik::latency\] (.+) (\d+\.\d+)$/;
    }
    open my $r, "<", "$work/$label.runs" or die;
    my @runs = map { [split] } <$r>;
    $count{$label} = scalar @runs;
    for my $i (0 .. $#runs) {
      my ($run, $press, $stop, $first) = @{$runs[$i]};
      my $next = $i < $#runs ? $runs[$i + 1][1] : 9e15;
      # The marks of this run: the press road before the stop press, the stop road after it.
      my (%p, %s);
      for my $m (@marks) {
        my ($t, $name) = @$m;
        $p{$name} //= $t if $t >= $press && $t < $stop;
        $s{$name} //= $t if $t >= $stop && $t < $next;
      }
      $s{"first character"} = $first;
      my $prev;
      for my $step (@press) {
        next unless defined $p{$step};
        push @{$rows{$label}{"press: $step"}}, $p{$step} - $prev if defined $prev;
        $prev = $p{$step};
      }
      my $h = $p{"hotkey event"};
      my $taken = $p{"start taken by the main loop"};
      my $started = $p{"recording stream started"};
      my $buffer = $p{"first audio buffer"};
      push @{$rows{$label}{"press: taken -> stream started"}}, $started - $taken if defined $taken && defined $started;
      push @{$rows{$label}{"press: hotkey event -> stream started"}}, $started - $h if defined $h && defined $started;
      push @{$rows{$label}{"press: hotkey event -> first audio buffer"}}, $buffer - $h if defined $h && defined $buffer;
      # The longest stall of the UI thread from the press until a second after it (0: none over
      # the threshold of the watch).
      if (defined $h) {
        my $longest = 0;
        for my $st (@stalls) { $longest = $st->[1] if $st->[0] >= $h && $st->[0] < $h + 1000 && $st->[1] > $longest }
        push @{$rows{$label}{"press: longest UI thread stall within 1 s"}}, $longest;
      }
      $prev = $stop;
      for my $step (@stop) {
        next unless defined $s{$step};
        push @{$rows{$label}{"stop: $step"}}, $s{$step} - $prev;
        $prev = $s{$step};
      }
      push @{$rows{$label}{"stop: stop press -> first character"}}, $first - $stop;
      # What is left to the program itself, from the hotkey event on: without the recogniser,
      # the polishing server and the fixed 200 ms before typing.
      if (defined $s{"hotkey event"} && defined $s{"recognised"} && defined $s{"resampled"}) {
        my $engine = $s{"recognised"} - $s{"resampled"};
        my $server = defined $s{"polish request answered"} && defined $s{"dictionary candidates"}
          ? $s{"polish request answered"} - $s{"dictionary candidates"} : 0;
        push @{$rows{$label}{"stop: our share (no engine, server, 200 ms)"}},
          $first - $s{"hotkey event"} - $engine - $server - 200;
        # The same up to the keys handed to the X server, without the time the field takes.
        push @{$rows{$label}{"stop: our share up to the keys sent"}},
          $s{"first keys sent"} - $s{"hotkey event"} - $engine - $server - 200
          if defined $s{"first keys sent"};
      }
    }
  }
  my @order = ((map { "press: $_" } @press[1 .. $#press]), "press: taken -> stream started",
    "press: hotkey event -> stream started", "press: hotkey event -> first audio buffer",
    "press: longest UI thread stall within 1 s",
    (map { "stop: $_" } @stop), "stop: stop press -> first character",
    "stop: our share (no engine, server, 200 ms)", "stop: our share up to the keys sent");
  printf "%-48s", "step (ms since the previous step)";
  printf " %9s %9s", "$_ med", "$_ worst" for @labels;
  print "\n";
  for my $row (@order) {
    next unless grep { $rows{$_}{$row} } @labels;
    print "\n" if $row eq "press: taken -> stream started" || $row eq "stop: hotkey event";
    printf "%-48s", $row;
    for my $label (@labels) {
      my $d = $rows{$label}{$row};
      if ($d) { printf " %9.1f %9.1f", med(@$d), mx(@$d) } else { printf " %9s %9s", "-", "-" }
    }
    print "\n";
  }
  printf "runs: %s\n", join(", ", map { "$_ $count{$_}" } @labels);
' "$WORK" "${labels[@]}"
echo "load: $(uptime)"
