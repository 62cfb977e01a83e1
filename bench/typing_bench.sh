#!/usr/bin/env bash
# Typing rate and exactness of our XTest typer next to `xdotool type` (default delay), for a
# 500-character ASCII text and a 500-character mixed Chinese/English text, typed into a Qt line
# edit in another process on a private Xvfb display, with every core kept busy.
#   bench/typing_bench.sh [build dir] [runs]      (defaults: build, 20)
# Not part of the test run: it takes minutes and its figures depend on the machine.
set -u -o pipefail
BUILD=${1:-build}
RUNS=${2:-20}
TESTS="$BUILD/tests/sonvik_unit_tests"
[ -x "$TESTS" ] || { echo "build the unit tests first: $TESTS is missing" >&2; exit 1; }
command -v xdotool >/dev/null || { echo "xdotool is not installed" >&2; exit 1; }

LOAD=()
stop_load() { for pid in "${LOAD[@]}"; do kill "$pid" 2>/dev/null; done; wait 2>/dev/null; }
trap stop_load EXIT
if [ "${TYPING_BENCH_IDLE:-0}" != 1 ]; then
  for _ in $(seq "$(nproc)"); do yes >/dev/null & LOAD+=($!); done
fi
echo "cores: $(nproc), busy loops: ${#LOAD[@]}, runs per case: $RUNS"
TYPING_BENCH_RUNS=$RUNS "$TESTS" --gtest_filter='XTestTyperTest.BenchmarkAgainstXdotool' \
  | grep -E '^(ascii|mixed)|FAILED|Failure|error' 
