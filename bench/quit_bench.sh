#!/usr/bin/env bash
# A quit at random moments of the first 30 s of a start with the model of the real size
# installed (checked, test-loaded in a child and loaded meanwhile), as a log-out sends it:
# how long after SIGTERM the program has ended, its exit status and whether "Sonvik 正在退出"
# reached the log; then the same with the model check's child stopped (SIGSTOP), a check that
# hangs. Before and after in one run, interleaved.
#   bench/quit_bench.sh [build dir] [other program] [rounds] [rounds with the check stopped]
# Defaults: build, none, 40, 40. A program still running 5 s after the signal is killed and
# counted as ">5000". OTHER_ROUNDS=N gives the other program only the first N rounds of each
# kind (its quits can take seconds each). The model comes from bench/sized_model.sh
# (SONVIK_SIZED_MODEL_GENERATOR).
set -u -o pipefail
BUILD=$(cd "${1:-build}" && pwd)
OTHER=${2:-}
ROUNDS=${3:-40}
HELD_ROUNDS=${4:-40}
SRC=$(cd "$(dirname "$0")/.." && pwd)
SONVIK=$BUILD/src/sonvik
SIZED=$(bash "$SRC/bench/sized_model.sh") || exit 1
source "$SRC/tests/support/x11-session.sh"
source "$SRC/bench/sized_model_home.sh"
x11_session_start || fail "no desktop"
x11_audio_start || fail "PulseAudio did not start"
export SONVIK_BACKEND_URL="http://127.0.0.1:9"
now_ms() { date +%s%3N; }

# one_quit LABEL PROGRAM HOLD: one start quit at a random moment; appends "ms status logged".
one_quit() {
  local label=$1 program=$2 hold=$3 data="$WORK/$1-data/sonvik" pid check="" at ended status
  mkdir -p "$data"
  echo '{"onboarded": true, "autostart": {"enabled": false}, "updater": {"auto_check": false}}' \
    >"$data/config.json"
  [ -f "$data/models/state.json" ] || sized_model_install "$data"
  rm -f "$data/logs/sonvik.log"
  local began
  began=$(now_ms)
  (cd "$WORK" && XDG_DATA_HOME="$WORK/$label-data" exec "$program") >"$WORK/$label.out" 2>&1 &
  pid=$!
  at=$((began + RANDOM % 30000))
  if [ "$hold" = 1 ]; then
    for _ in $(seq 600); do
      check=$(pgrep -P $pid -x sonvik-model-ch) && break
      sleep 0.05
    done
    [ -n "$check" ] && kill -STOP "$check"
  fi
  while [ "$(now_ms)" -lt "$at" ]; do sleep 0.02; done
  local sent
  sent=$(now_ms)
  kill -TERM $pid
  for _ in $(seq 500); do kill -0 $pid 2>/dev/null || break; sleep 0.01; done
  ended=$(now_ms)
  if kill -0 $pid 2>/dev/null; then
    kill -KILL $pid
    wait $pid 2>/dev/null
    echo ">5000 killed no" >>"$WORK/$label.$hold.quits"
  else
    wait $pid
    status=$?
    logged=no
    grep -q "INFO \[sonvik::app\] Sonvik 正在退出" "$data/logs/sonvik.log" 2>/dev/null && logged=yes
    echo "$((ended - sent)) $status $logged $((sent - began))" >>"$WORK/$label.$hold.quits"
  fi
  [ -n "$check" ] && { kill -CONT "$check" 2>/dev/null; kill -KILL "$check" 2>/dev/null; }
  # A child left behind would load the machine for the next round.
  for _ in $(seq 100); do [ -n "$check" ] && kill -0 "$check" 2>/dev/null || break; sleep 0.01; done
}

labels=()
programs=()
if [ -n "$OTHER" ]; then labels+=(before); programs+=("$OTHER"); fi
labels+=(after)
programs+=("$SONVIK")
for hold in 0 1; do
  n=$ROUNDS
  [ "$hold" = 1 ] && n=$HELD_ROUNDS
  for round in $(seq "$n"); do
    for i in "${!labels[@]}"; do
      [ "${labels[$i]}" = before ] && [ "$round" -gt "${OTHER_ROUNDS:-$n}" ] && continue
      one_quit "${labels[$i]}" "${programs[$i]}" "$hold"
    done
  done
done

printf "%-8s %-14s %6s %8s %8s %8s %9s %9s\n" program check rounds median worst "<=1000" "status 0" logged
for hold in 0 1; do
  for label in "${labels[@]}"; do
    f="$WORK/$label.$hold.quits"
    [ -s "$f" ] || continue
    perl -e '
      my ($label, $hold, $f) = @ARGV;
      open my $in, "<", $f or die;
      my (@ms, $within, $ok, $logged, $n);
      while (<$in>) {
        my ($ms, $status, $log) = split;
        $n++;
        my $v = $ms =~ /^>/ ? 99999 : $ms;
        push @ms, $v;
        $within++ if $v <= 1000;
        $ok++ if $status eq "0";
        $logged++ if $log eq "yes";
      }
      my @s = sort { $a <=> $b } @ms;
      my $fmt = sub { $_[0] >= 99999 ? ">5000" : $_[0] };
      printf "%-8s %-14s %6d %8s %8s %8d %9d %9d\n", $label, $hold ? "stopped" : "running", $n,
        $fmt->($s[int($#s / 2)]), $fmt->($s[-1]), $within, $ok, $logged;
    ' "$label" "$hold" "$f"
  done
done
echo "load: $(uptime)"
