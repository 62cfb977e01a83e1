#!/usr/bin/env bash
# Typing rate and exactness of our XTest typer next to `xdotool type` (default delay), for a
# 500-character ASCII text and a 500-character mixed Chinese/English text, typed into a Qt line
# edit and a Tk Entry in other processes on a private Xvfb display, with every core kept busy.
# Ours types each case `runs` times; xdotool, at its fixed pace, once.
#   bench/typing_bench.sh [runs] [build dir ...]      (defaults: 20, build)
# Several build folders (one of an earlier version, say) are measured one after the other under
# the same load, so their figures can be set side by side.
# Not part of the test run: it takes minutes and its figures depend on the machine.
# TYPING_BENCH_IDLE=1 leaves the cores idle; TYPING_BENCH_PACE_MS and TYPING_BENCH_REBIND_MS try
# other typer settings; TYPING_BENCH_SHOW=1 prints every line that came out wrong, and where.
set -u -o pipefail
RUNS=${1:-20}
shift || true
BUILDS=("$@")
[ ${#BUILDS[@]} -gt 0 ] || BUILDS=(build)
for build in "${BUILDS[@]}"; do
  [ -x "$build/tests/sonvik_unit_tests" ] ||
    { echo "build the unit tests first: $build/tests/sonvik_unit_tests is missing" >&2; exit 1; }
done
command -v xdotool >/dev/null || { echo "xdotool is not installed" >&2; exit 1; }

LOAD=()
stop_load() { for pid in "${LOAD[@]}"; do kill "$pid" 2>/dev/null; done; wait 2>/dev/null; }
trap stop_load EXIT
if [ "${TYPING_BENCH_IDLE:-0}" != 1 ]; then
  for _ in $(seq "$(nproc)"); do yes >/dev/null & LOAD+=($!); done
fi
echo "cores: $(nproc), busy loops: ${#LOAD[@]}, runs per case: $RUNS"
for build in "${BUILDS[@]}"; do
  echo "== $build"
  TYPING_BENCH_RUNS=$RUNS "$build/tests/sonvik_unit_tests" \
    --gtest_filter='XTestTyperTest.BenchmarkAgainstXdotool' |
    grep -E '^(qt|tk) |FAILED|Failure|error'
done
