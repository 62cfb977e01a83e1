#!/usr/bin/env bash
# The speech model of the real size (bench/sized_model.sh) in the real program, against
# sherpa-onnx's own C API with the same thread count (build/bench/sonvik_bare_decode):
#   launch    launch -> ready to recognise (the model checked, test-loaded in a child and
#             loaded), against the bare creation of the recogniser; resident memory idle, and
#             10 s after each take of 2, 5, 15 and 60 s of a 440 Hz tone, then a 5 s take again;
#             each take's recognition time (marks "resampled" -> "recognised") against the
#             bare decode of the same length
#   activate  the model downloaded from the stand-in backend and activated, 5 times: the UI
#             thread's worst stall from the end of the download to 2 s after the model is
#             loaded, and a dictation started 0.5 s after the "ready" toast, typed whole or not
#   held      a dictation made while the start-up check is held 120 s (its child stopped),
#             typed once the model is loaded, or not
#   bench/model_bench.sh [build dir] [other program] [parts]   (parts: "launch activate held")
# With another program (an older build's src/sonvik) each part runs both, "before" first.
# Needs the build with -DSONVIK_BUILD_BENCH=ON, the tests built (the stand-in backend), and
# the model (SONVIK_SIZED_MODEL_GENERATOR names the script that makes it when missing). Takes
# about a quarter of an hour; run it inside tests/support/with-keyring.sh.
set -u -o pipefail
BUILD=$(cd "${1:-build}" && pwd)
OTHER=${2:-}
PARTS=${3:-launch activate held}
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
TAKES="2 5 15 60 5"
for s in $TAKES 2; do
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

# Each line the program writes, stamped with the wall-clock milliseconds it was read at.
stamp() { perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf "%.1f %s", time * 1000, $_'; }
# launch LABEL PROGRAM [ENV...]: starts PROGRAM on the data folder of LABEL; sets PID, OUT.
launch() {
  local label=$1 program=$2
  shift 2
  OUT="$WORK/$label.out"
  DATA="$WORK/$label-data/sonvik"
  : >"$OUT"
  (cd "$WORK" && exec env XDG_DATA_HOME="$WORK/$label-data" \
     SPDLOG_LEVEL="info,sonvik::latency=debug" "$@" "$program") > >(stamp >"$OUT") 2>&1 &
  PID=$!
  X11_PIDS+=($PID)
}
home() {
  rm -rf "$WORK/$1-data"
  mkdir -p "$WORK/$1-data/sonvik"
  echo '{"onboarded": true, "autostart": {"enabled": false}, "updater": {"auto_check": false},
         "llm": {"enable_polish": false}}' >"$WORK/$1-data/sonvik/config.json"
}
first_at() { awk -v p="$1" 'index($0, p) { print $1; exit }' "$OUT"; }
count_of() { grep -c "$1" "$OUT"; }
rss_mb() { awk '/^VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
quit() { kill -TERM "$1"; for _ in $(seq 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done; kill -KILL "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
# dictate SECONDS: one dictation of the tone; true once "hello world" reached the field.
dictate() {
  local seconds=$1 opened closed
  opened=$(count_of "Recording started.")
  closed=$(count_of "转写完成，窗口已关闭")
  xdotool search --name "bench field" windowactivate --sync >/dev/null 2>&1
  xdotool key shift+alt+r
  x11_wait_for 5 sh -c "[ \$(grep -c 'Recording started.' '$OUT') -gt $opened ]" || return 1
  bash "$PULSE" feed "$WORK/tone$seconds.wav"
  xdotool key shift+alt+r
  x11_wait_for 200 sh -c "[ \$(grep -c '转写完成，窗口已关闭' '$OUT') -gt $closed ]" || return 1
  x11_wait_for 5 sh -c "tail -1 '$WORK/changes.txt' | grep -q 'hello world$'" || return 1
  xdotool key Return
}
# The recognition time of the last dictation, from the program's own marks in its log, which
# is written out every second.
last_recognition_ms() {
  sleep 1.2
  perl -ne '$r = $1 if /\[sonvik::latency\] resampled (\d+\.\d+)/;
    $d = $1 - $r if /\[sonvik::latency\] recognised (\d+\.\d+)/; END { printf "%.0f", $d }' \
    "$DATA/logs/sonvik.log"
}

part_launch() {
  echo "== launch -> ready, recognition time and resident memory (MB) =="
  local began ready
  began=$(now_ms)
  "$BARE" "$SIZED" $TAKES > >(stamp >"$WORK/bare.out") 2>&1
  sleep 0.2
  ready=$(awk '/rss_after_create_mb/ { print $1; exit }' "$WORK/bare.out")
  printf "%-8s %8s" bare "$(perl -e 'printf "%.0f", $ARGV[1] - $ARGV[0]' "$began" "$ready")"
  printf " %6s" "-"
  awk '$2 == "rss_after_create_mb" { printf " idle %.0f", $3 }
       $2 ~ /^decode_.*_ms$/ { t = $2; sub(/^decode_/, "", t); sub(/_ms$/, "", t); printf " | %s %.0f ms", t, $3 }
       $2 ~ /^rss_after_.*s_mb$/ { printf " %.0f", $3 }' "$WORK/bare.out"
  echo
  for i in "${!labels[@]}"; do
    local label=${labels[$i]}
    home "$label"
    sized_model_install "$WORK/$label-data/sonvik"
    began=$(now_ms)
    launch "$label" "${programs[$i]}"
    x11_wait_for 120 grep -q "ASR 模型已加载" "$OUT" || fail "$label: the model never loaded"
    x11_wait_for 15 grep -q "Hotkey registered" "$OUT" || fail "$label: no hot key"
    ready=$(first_at "ASR 模型已加载")
    sleep 3
    printf "%-8s %8s %6s idle %s" "$label" "$(perl -e 'printf "%.0f", $ARGV[1] - $ARGV[0]' "$began" "$ready")" \
      "" "$(rss_mb $PID)"
    for s in $TAKES; do
      dictate "$s" || fail "$label: the ${s}s take was not typed"
      local ms
      ms=$(last_recognition_ms)
      sleep 10
      printf " | %ss %s ms %s" "$s" "$ms" "$(rss_mb $PID)"
    done
    echo
    quit $PID
  done
  echo "(launch -> ready in ms; each take: recognition time, then the memory 10 s after it)"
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
    for _ in $(seq 1200); do check=$(pgrep -P $PID -x sonvik-model-ch) && break; sleep 0.05; done
    [ -n "$check" ] && kill -STOP "$check" || fail "$label: the check was not caught"
    x11_wait_for 30 grep -q "Hotkey registered" "$OUT" || fail "$label: no hot key"
    local closed
    closed=$(count_of "转写完成，窗口已关闭")
    xdotool search --name "bench field" windowactivate --sync >/dev/null 2>&1
    xdotool key shift+alt+r
    x11_wait_for 5 grep -q "Recording started." "$OUT" || fail "$label: no recording"
    bash "$PULSE" feed "$WORK/tone2.wav"
    xdotool key shift+alt+r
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
