#!/usr/bin/env bash
# The speech model of the real size (bench/sized_model.sh) in the real program, against
# sherpa-onnx's own C API with the same thread count (build/bench/sonvik_bare_decode):
#   launch      launch -> ready to recognise (the model checked, test-loaded in a child and
#               loaded), against the bare creation of the recogniser; resident memory idle, and
#               10 s after each take of a 440 Hz tone (2, 5, 15 and 60 s, then again); each
#               take's recognition time (marks "resampled" -> "recognised") against the bare
#               decode of the same take in the same order. BENCH_ROUNDS rounds (default 3),
#               each running the bare library and every program once, in an order that turns
#               by one each round; the summary gives the medians of the ratios to the bare
#               library of the same round.
#   dictations  every program running at once, each on its own hot key, dictating in turn:
#               20 takes of 1 to 60 s, then 200 of 3 s; for each set, how often the recogniser
#               was made anew, the CPU the program used, its resident memory 10 s after the
#               set and its peak during it, and the memory once the user has been quiet
#               (SONVIK_BENCH_QUIET_S, default 300 s, after those 10 s)
#   recognition every program running at once, with the bare library at hand: takes of 2, 5,
#               15 and 60 s in turn, BENCH_ROUNDS times after a first round that is not
#               counted; each take's recognition time against the bare decode of as many
#               samples as the program recognised (a take holds more than its tone: the time
#               between the presses and the tone), decoded right after it; each take waits
#               until no program is making a new recogniser (after a long take).
#               BENCH_RECOGNITION_TAKES lists other lengths, in seconds
#   activate    the model downloaded from the stand-in backend and activated, 5 times: the UI
#               thread's worst stall from the end of the download to 2 s after the model is
#               loaded, and a dictation started 0.5 s after the "ready" toast, typed whole or not
#   held        a dictation made while the start-up check is held 120 s (its child stopped),
#               typed once the model is loaded, or not
#   bench/model_bench.sh [build dir] [other program] [parts]
#               (parts: "launch dictations recognition activate held", the default)
# With another program (an older build's src/sonvik) each part runs both, "before" and
# "after". Needs the build with -DSONVIK_BUILD_BENCH=ON, the tests built (the stand-in
# backend), and the model (SONVIK_SIZED_MODEL_GENERATOR names the script that makes it when
# missing). Takes about an hour and a half with both programs; run it inside
# tests/support/with-keyring.sh.
set -u -o pipefail
BUILD=$(cd "${1:-build}" && pwd)
OTHER=${2:-}
PARTS=${3:-launch dictations recognition activate held}
ROUNDS=${BENCH_ROUNDS:-3}
SRC=$(cd "$(dirname "$0")/.." && pwd)
SONVIK=$BUILD/src/sonvik
BARE=$BUILD/bench/sonvik_bare_decode
SONVIK_TEST_BACKEND=$BUILD/tests/sonvik_test_backend
for tool in sox xdotool wish paplay perl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$SONVIK" ] && [ -x "$BARE" ] && [ -x "$SONVIK_TEST_BACKEND" ] \
  || { echo "build the program, the tests and the benchmarks first" >&2; exit 1; }
SIZED=$(bash "$SRC/bench/sized_model.sh") || exit 1
source "$SRC/tests/support/x11-session.sh"
source "$SRC/bench/sized_model_home.sh"
x11_session_start
x11_audio_start || fail "PulseAudio did not start"
now_ms() { date +%s%3N; }
TAKES="2 5 15 60 2 5 15 60"
# The takes of the recognition part, in turn.
RECOGNITION_TAKES=${BENCH_RECOGNITION_TAKES:-2 5 15 60}
MIXED="3 1 8 25 2 60 5 12 1 40 4 2 30 6 15 1 9 3 50 2"
for s in 1 2 3 4 5 6 8 9 12 15 25 30 40 50 60; do
  sox -n -r 16000 -c 1 -b 16 "$WORK/tone$s.wav" synth "$s" sine 440 vol 0.5 || fail "sox"
done
wish "$SRC/tests/support/typing-field.tcl" "$WORK/changes.txt" "bench field" >"$WORK/field.log" 2>&1 &
X11_PIDS+=($!)
x11_wait_for 10 grep -q READY "$WORK/changes.txt" || fail "the field did not start"

labels=()
programs=()
if [ -n "$OTHER" ]; then labels+=(before); programs+=("$OTHER"); fi
labels+=(after)
programs+=("$SONVIK")
# Each program's own hot key, so that several can run at once.
declare -A KEY=([before]=t [after]=r)
declare -A PIDS OUTS

# Each line the program writes, stamped with the wall-clock milliseconds it was read at.
stamp() { perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf "%.1f %s", time * 1000, $_'; }
# launch LABEL PROGRAM [ENV...]: starts PROGRAM on the data folder of LABEL, with a runtime
# folder of its own (one instance per folder); sets PID, OUT and DATA, and PIDS/OUTS[LABEL].
launch() {
  local label=$1 program=$2
  shift 2
  OUT="$WORK/$label.out"
  DATA="$WORK/$label-data/sonvik"
  : >"$OUT"
  mkdir -m 700 -p "$WORK/$label-run"
  (cd "$WORK" && exec env XDG_DATA_HOME="$WORK/$label-data" XDG_RUNTIME_DIR="$WORK/$label-run" \
     SPDLOG_LEVEL="info,sonvik::latency=debug" "$@" "$program") > >(stamp >"$OUT") 2>&1 &
  PID=$!
  X11_PIDS+=($PID)
  PIDS[$label]=$PID
  OUTS[$label]=$OUT
}
# use LABEL: makes LABEL's running program the one the helpers below talk about.
use() { PID=${PIDS[$1]}; OUT=${OUTS[$1]}; DATA="$WORK/$1-data/sonvik"; LABEL=$1; }
home() {
  rm -rf "$WORK/$1-data" "$WORK/$1-run"
  mkdir -p "$WORK/$1-data/sonvik"
  echo '{"onboarded": true, "autostart": {"enabled": false}, "updater": {"auto_check": false},
         "hotkey": {"modifiers": ["shift", "alt"], "key": "'"${KEY[$1]}"'"},
         "llm": {"enable_polish": false}}' >"$WORK/$1-data/sonvik/config.json"
}
first_at() { awk -v p="$1" 'index($0, p) { print $1; exit }' "$OUT"; }
count_of() { grep -c "$1" "$OUT"; }
rss_mb() { awk '/^VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
peak_mb() { awk '/^VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
# The CPU seconds the process has used, all its threads and the children it waited for.
cpu_s() { awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.1f", ($12 + $13 + $14 + $15) / t }' "/proc/$1/stat"; }
quit() { kill -TERM "$1"; for _ in $(seq 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done; kill -KILL "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
# ready LABEL: waits until LABEL's program has its model and its hot key.
ready() {
  use "$1"
  x11_wait_for 300 grep -q "ASR 模型已加载" "$OUT" || fail "$1: the model never loaded"
  x11_wait_for 15 grep -q "Hotkey registered" "$OUT" || fail "$1: no hot key"
}
# dictate SECONDS: one dictation of the tone by the program in use; true once "hello world"
# reached the field and the program has marked the recognition in its log.
dictate() {
  local seconds=$1 opened closed marks
  opened=$(count_of "Recording started.")
  closed=$(count_of "转写完成，窗口已关闭")
  marks=$(recognitions)
  xdotool search --name "bench field" windowactivate --sync >/dev/null 2>&1
  xdotool key "shift+alt+${KEY[$LABEL]}"
  x11_wait_for 5 sh -c "[ \$(grep -c 'Recording started.' '$OUT') -gt $opened ]" || return 1
  bash "$PULSE" feed "$WORK/tone$seconds.wav"
  # Nothing of the bench starts while the program recognises: the bare decode has it so too.
  x11_wait_for_more 200 "$OUT" '转写完成，窗口已关闭' "$closed" \
    xdotool key "shift+alt+${KEY[$LABEL]}" || return 1
  x11_wait_for 5 sh -c "tail -1 '$WORK/changes.txt' | grep -q 'hello world$'" || return 1
  xdotool key Return
  # The log is written out every second.
  x11_wait_for 5 sh -c "[ \$(grep -c 'sonvik::latency\] recognised' '$DATA/logs/sonvik.log') -gt $marks ]"
}
recognitions() { cat "$DATA/logs/sonvik.log" 2>/dev/null | awk '/sonvik::latency\] recognised/ { n++ } END { print n + 0 }'; }
renewals() { grep -c "后台重建识别器" "$OUT"; }
# Whether no running program is making a new recogniser: one started after a long take (a
# renewal, or its failure, is logged at its end) would otherwise share the cores with the
# take that is measured next.
renewals_done() {
  local out
  for out in "${OUTS[@]}"; do
    [ "$(grep -c "后台重建识别器" "$out")" -eq "$(grep -c "识别器已重建\|重建识别器失败" "$out")" ] || return 1
  done
}
# The recognition time of the last dictation, from the program's own marks in its log.
last_recognition_ms() {
  perl -ne '$r = $1 if /\[sonvik::latency\] resampled (\d+\.\d+)/;
    $d = $1 - $r if /\[sonvik::latency\] recognised (\d+\.\d+)/; END { printf "%.0f", $d }' \
    "$DATA/logs/sonvik.log"
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One round of the launch part for LABEL ("bare" or a program's), written to WORK/launch.txt
# as "LABEL ROUND what value" lines.
launch_round() {
  local label=$1 round=$2 program=${3:-} began ready n=0
  if [ "$label" = bare ]; then
    began=$(now_ms)
    "$BARE" "$SIZED" $TAKES > >(stamp >"$WORK/bare.out") 2>&1
    # The stamping reader ends once the bare program has.
    x11_wait_for 10 sh -c "[ \$(grep -c '^[0-9.]* rss_after_[0-9.]*s_mb' '$WORK/bare.out') -ge $(wc -w <<<"$TAKES") ]"
    awk -v r="$round" -v began="$began" '
      $2 == "create_ms" { printf "bare %s ready %.0f\n", r, $1 - began }
      $2 == "rss_after_create_mb" { printf "bare %s idle %.0f\n", r, $3 }
      $2 ~ /^decode_.*_ms$/ { n++; t = $2; sub(/^decode_/, "", t); sub(/_ms$/, "", t); printf "bare %s ms%d_%s %.0f\n", r, n, t, $3 }
      $2 ~ /^rss_after_.*s_mb$/ { m++; t = $2; sub(/^rss_after_/, "", t); sub(/_mb$/, "", t); printf "bare %s mb%d_%s %.0f\n", r, m, t, $3 }' \
      "$WORK/bare.out" >>"$WORK/launch.txt"
    return
  fi
  home "$label"
  sized_model_install "$WORK/$label-data/sonvik"
  began=$(now_ms)
  launch "$label" "$program"
  ready "$label"
  ready=$(first_at "ASR 模型已加载")
  sleep 10
  echo "$label $round ready $(perl -e 'printf "%.0f", $ARGV[1] - $ARGV[0]' "$began" "$ready")" >>"$WORK/launch.txt"
  echo "$label $round idle $(rss_mb "$PID")" >>"$WORK/launch.txt"
  for s in $TAKES; do
    n=$((n + 1))
    dictate "$s" || fail "$label: the ${s}s take was not typed"
    echo "$label $round ms${n}_${s}s $(last_recognition_ms)" >>"$WORK/launch.txt"
    sleep 10
    echo "$label $round mb${n}_${s}s $(rss_mb "$PID")" >>"$WORK/launch.txt"
  done
  echo "$label $round renewals $(renewals)" >>"$WORK/launch.txt"
  quit "$PID"
}

part_launch() {
  echo "== launch -> ready, recognition time and resident memory (MB), $ROUNDS rounds =="
  : >"$WORK/launch.txt"
  local all=(bare "${labels[@]}") round i k
  for round in $(seq "$ROUNDS"); do
    for ((k = 0; k < ${#all[@]}; k++)); do
      i=$(((k + round - 1) % ${#all[@]}))
      if [ "$i" = 0 ]; then
        launch_round bare "$round"
      else
        launch_round "${all[$i]}" "$round" "${programs[$((i - 1))]}"
      fi
    done
  done
  # Per round, then the medians over the rounds, and each program's median ratio to the
  # bare library of the same round.
  local what
  what=$(awk '$1 == "bare" && $2 == 1 { printf "%s ", $3 }' "$WORK/launch.txt")
  for label in "${all[@]}"; do
    for round in $(seq "$ROUNDS"); do
      printf "%-7s r%s" "$label" "$round"
      for w in $what renewals; do
        printf " %s %s" "$w" "$(awk -v l="$label" -v r="$round" -v w="$w" '$1 == l && $2 == r && $3 == w { print $4 }' "$WORK/launch.txt")"
      done
      echo
    done
  done
  echo "-- medians over the rounds; x: the median of the ratios to the bare library of the same round"
  for label in "${all[@]}"; do
    printf "%-7s" "$label"
    for w in $what; do
      local value ratio=""
      value=$(awk -v l="$label" -v w="$w" '$1 == l && $3 == w { print $4 }' "$WORK/launch.txt" | median)
      if [ "$label" != bare ]; then
        ratio=$(awk -v l="$label" -v w="$w" '$3 == w && $1 == "bare" { b[$2] = $4 } $3 == w && $1 == l { p[$2] = $4 }
          END { for (r in p) if (b[r] > 0) printf "%.3f\n", p[r] / b[r] }' "$WORK/launch.txt" | median)
        ratio=" (${ratio}x)"
      fi
      printf " %s %s%s" "$w" "$value" "$ratio"
    done
    echo
  done
  echo "(ready: launch -> ready in ms; msN_Ts: the Nth take's recognition in ms; mbN_Ts: the memory 10 s after it)"
}

# A set of dictations, every program dictating each take in turn; prints per program the
# renewals, the CPU seconds, the memory 10 s after the set and the peak during it.
dictation_set() {
  local name=$1 label s
  shift
  declare -A cpu0 renew0
  for label in "${labels[@]}"; do
    use "$label"
    # Resets the peak resident memory to the present.
    echo 5 >"/proc/$PID/clear_refs"
    cpu0[$label]=$(cpu_s "$PID")
    renew0[$label]=$(renewals)
  done
  for s in "$@"; do
    for label in "${labels[@]}"; do
      use "$label"
      dictate "$s" || fail "$label: a ${s}s take of the $name set was not typed"
    done
  done
  sleep 10
  for label in "${labels[@]}"; do
    use "$label"
    printf "%-7s %-16s renewals %3d  cpu %6.1f s  memory %4s MB  peak %4s MB\n" "$label" "$name" \
      $(($(renewals) - renew0[$label])) "$(perl -e 'printf "%.1f", $ARGV[1] - $ARGV[0]' "${cpu0[$label]}" "$(cpu_s "$PID")")" \
      "$(rss_mb "$PID")" "$(peak_mb "$PID")"
  done
  # A program may keep a long take's memory while the user goes on dictating, and give it back
  # once they have been quiet for a while (five minutes, or what SONVIK_BENCH_QUIET_S says).
  sleep "${SONVIK_BENCH_QUIET_S:-300}"
  x11_wait_for 120 renewals_done || fail "a new recogniser was never put in place"
  for label in "${labels[@]}"; do
    use "$label"
    printf "%-7s %-16s once quiet: renewals %3d  memory %4s MB\n" "$label" "$name" \
      $(($(renewals) - renew0[$label])) "$(rss_mb "$PID")"
  done
}

part_dictations() {
  echo "== dictations in turn: renewals, CPU, memory and its peak =="
  local i label
  for i in "${!labels[@]}"; do
    label=${labels[$i]}
    home "$label"
    sized_model_install "$WORK/$label-data/sonvik"
    launch "$label" "${programs[$i]}"
  done
  for label in "${labels[@]}"; do ready "$label"; done
  sleep 10
  for label in "${labels[@]}"; do
    use "$label"
    echo "$label idle $(rss_mb "$PID") MB"
  done
  dictation_set "20 of 1-60 s" $MIXED
  dictation_set "200 of 3 s" $(for _ in $(seq 200); do echo 3; done)
  for label in "${labels[@]}"; do quit "${PIDS[$label]}"; done
}

# The number of samples the program in use recognised last, from its log, where the recording
# is saved after the recognition.
last_samples() {
  x11_wait_for 5 sh -c "[ \$(grep -c '录音已保存' '$DATA/logs/sonvik.log') -ge $(recognitions) ]" || return 1
  grep -o "样本数 [0-9]*" "$DATA/logs/sonvik.log" | tail -1 | cut -d' ' -f2
}
# bare_decode SAMPLES: the bare library's decode of that many samples of the tone, in ms.
bare_decode() {
  local line
  printf '%s\n' "$(perl -e 'printf "%.6f", $ARGV[0] / 16000' "$1")" >&"${BARE_IO[1]}"
  while read -r -t 300 line <&"${BARE_IO[0]}"; do
    case $line in decode_*_ms\ *) echo "${line##* }"; return 0 ;; esac
  done
  return 1
}

part_recognition() {
  echo "== recognition against the bare decode of the same samples, $ROUNDS rounds =="
  local i label round s k n ms samples bare
  for i in "${!labels[@]}"; do
    label=${labels[$i]}
    home "$label"
    sized_model_install "$WORK/$label-data/sonvik"
    launch "$label" "${programs[$i]}"
  done
  coproc BARE_IO { exec "$BARE" "$SIZED" - 2>&1; }
  X11_PIDS+=($BARE_IO_PID)
  for label in "${labels[@]}"; do ready "$label"; done
  : >"$WORK/recognition.txt"
  for round in $(seq 0 "$ROUNDS"); do
    for s in $RECOGNITION_TAKES; do
      n=${#labels[@]}
      for ((k = 0; k < n; k++)); do
        use "${labels[$(((k + round) % n))]}"
        x11_wait_for 120 renewals_done || fail "a new recogniser was never put in place"
        dictate "$s" || fail "$LABEL: a ${s}s take was not typed"
        ms=$(last_recognition_ms)
        samples=$(last_samples) || fail "$LABEL: the recording was not saved"
        bare=$(bare_decode "$samples") || fail "the bare library did not decode"
        [ "$round" = 0 ] || echo "$LABEL $round $s $ms $bare $samples" >>"$WORK/recognition.txt"
      done
    done
  done
  for label in "${labels[@]}"; do
    for s in $RECOGNITION_TAKES; do
      awk -v l="$label" -v s="$s" '$1 == l && $3 == s { printf "%.3f %s %s %s\n", $4 / $5, $4, $5, $6 }' \
        "$WORK/recognition.txt" | sort -g >"$WORK/ratios"
      printf "%-7s %2ss: program %6s ms, bare %6s ms, median ratio %sx (%s)\n" "$label" "$s" \
        "$(awk '{ print $2 }' "$WORK/ratios" | median)" "$(awk '{ print $3 }' "$WORK/ratios" | median)" \
        "$(awk '{ print $1 }' "$WORK/ratios" | median)" "$(awk '{ printf "%s ", $1 }' "$WORK/ratios")"
    done
  done
  echo "(each take's ratio: the program's recognition over the bare decode of the same number of samples)"
  for label in "${labels[@]}"; do quit "${PIDS[$label]}"; done
  eval "exec ${BARE_IO[1]}>&-"
  wait "$BARE_IO_PID" 2>/dev/null
}

part_activate() {
  echo "== activation after a download: the UI thread's worst stall, a dictation 0.5 s after the ready toast =="
  mkdir -p "$WORK/served"
  ln -sf "$SIZED/model.int8.onnx" "$WORK/served/model.onnx"
  ln -sf "$SIZED/tokens.txt" "$WORK/served/tokens.txt"
  local port=$((20000 + $$ % 20000))
  x11_backend_start "$port" --model-dir "$WORK/served"
  export SONVIK_BACKEND_URL="http://127.0.0.1:$port"
  local run i
  for run in 1 2 3 4 5; do
    for i in "${!labels[@]}"; do
      local label=${labels[$i]} toast stall typed
      home "$label"
      local began
      began=$(now_ms)
      launch "$label" "${programs[$i]}"
      use "$label"
      x11_wait_for 180 grep -q "toast: 语音模型已就绪" "$OUT" || fail "$label: never ready"
      toast=$(first_at "toast: 语音模型已就绪")
      while [ "$(now_ms)" -lt "$(perl -e 'printf "%.0f", $ARGV[0] + 500' "$toast")" ]; do sleep 0.01; done
      typed=no
      dictate 2 && typed=yes
      x11_wait_for 20 grep -q "ASR 模型已加载" "$OUT"
      sleep 2.5
      # Stalls from 5 s after the launch (the start-up's own windows are up; the download,
      # its verification and the activation follow) to 2 s after the model is loaded.
      stall=$(perl -e '
        my ($out, $log, $from) = @ARGV; my ($to, $worst) = (9e15, 0);
        $from += 5000;
        open my $in, "<", $out or die;
        while (<$in>) { $to = $1 + 2000 if $to > 9e14 && /^(\d+\.\d+) .*ASR 模型已加载/ }
        open my $l, "<", $log or die;
        while (<$l>) {
          $worst = $1 if /UI thread stalled (\d+\.\d+) ms (\d+\.\d+)/ && $2 >= $from && $2 <= $to && $1 > $worst;
        }
        printf "%.1f", $worst' "$OUT" "$DATA/logs/sonvik.log" "$began")
      echo "$label run $run: worst stall $stall ms, dictation 0.5 s after the toast typed: $typed"
      quit $PID
    done
  done
  x11_backend_stop
  unset SONVIK_BACKEND_URL
}

part_held() {
  echo "== a dictation while the start-up check is held 120 s =="
  local i
  for i in "${!labels[@]}"; do
    local label=${labels[$i]} check="" typed=no
    home "$label"
    sized_model_install "$WORK/$label-data/sonvik"
    launch "$label" "${programs[$i]}"
    use "$label"
    for _ in $(seq 1200); do check=$(pgrep -P $PID -x sonvik-model-ch) && break; sleep 0.05; done
    [ -n "$check" ] && kill -STOP "$check" || fail "$label: the check was not caught"
    x11_wait_for 30 grep -q "Hotkey registered" "$OUT" || fail "$label: no hot key"
    local closed
    closed=$(count_of "转写完成，窗口已关闭")
    xdotool search --name "bench field" windowactivate --sync >/dev/null 2>&1
    xdotool key "shift+alt+${KEY[$label]}"
    x11_wait_for 5 grep -q "Recording started." "$OUT" || fail "$label: no recording"
    bash "$PULSE" feed "$WORK/tone2.wav"
    xdotool key "shift+alt+${KEY[$label]}"
    sleep 120
    kill -CONT "$check"
    x11_wait_for 120 sh -c "[ \$(grep -c '转写完成，窗口已关闭' '$OUT') -gt $closed ]"
    x11_wait_for 5 sh -c "tail -1 '$WORK/changes.txt' | grep -q 'hello world$'" && typed=yes
    xdotool key Return
    echo "$label: typed once the model was loaded: $typed ($(grep -o "等待 ASR 模型加载超时\|ASR 模型未就绪[^，]*" "$OUT" | head -1))"
    quit $PID
  done
}

for part in $PARTS; do "part_$part"; done
echo "load: $(uptime)"
