#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test, as CI does (.ci/run):
#  - the sources must be formatted as the committed .clang-format says;
#  - build/ is built with every warning an error, and every test runs once, in parallel: unit
#    and widget tests offscreen, integration tests under their own virtual X servers, all
#    inside a private D-Bus session with an unlocked keyring so that the keychain tests talk
#    to a real Secret Service. Nothing is run again: a test that fails once is a defect;
#  - the unit tests run once more in a build checked by AddressSanitizer and
#    UndefinedBehaviorSanitizer (build-sanitize/: that executable and the programs it starts,
#    nothing else), in four processes side by side, each a share of the tests in a shuffled
#    order: a failure there is a finding of the checks, or a test leaning on another. (build/'s
#    own run of that kind, `ctest -L one_process`, is left to whoever wants it: on two cores
#    it cost about a minute, for a check that the checked run makes as well.)
#  - build/ is optimised as a release is (-O3), so its warnings, as errors, are a release's;
#    a plain Release configure is checked beside it.
# The sanitizer build compiles while the tests of build/ run, at the lowest priority: those
# tests mostly wait for their X and sound servers in real time, and leave the cores idle.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" --with-tests
bash "$root/scripts/check-format.sh"
bash "$root/scripts/fetch-sherpa-onnx.sh"
keyring=(bash "$root/tests/support/with-keyring.sh")

# Debug information of line tables only: backtraces and sanitizer reports still name file and
# line, and a file takes about 1.2 times the compile time it takes without, where the full
# information takes 1.6 times.
# The program's sources in build/ take a release's optimisation: GCC 12 warns of some things
# at -O3 only (-Wrestrict, -Wstringop-overflow), and each of them is compiled here one by one,
# as a Release build compiles it (batches would hide some of those warnings), with line tables,
# which change no warning. A Release build of its own took 12 minutes more on two cores. The
# tests take -O1, which compiles them in a fifth less time than -O2, and compile in unity
# batches: a few sources as one file, the heavy headers read once per batch. The sanitizer
# build is a unity build throughout.
cmake -S "$root" -B "$root/build" -G Ninja -DSONVIK_WERROR=ON -DSONVIK_UNITY_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DSONVIK_PROGRAM_FLAGS=-O3
cmake --build "$root/build"
# A plain Release configure still configures: it builds the program alone.
cmake -S "$root" -B "$root/build-release-check" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSONVIK_WERROR=ON >/dev/null

cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSONVIK_SANITIZE=ON \
  -DSONVIK_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_UNITY_BUILD=ON -DSONVIK_ONE_PROCESS_SHARDS=4
background_log="$root/build-sanitize/background-builds.log"
# A session of its own, so that an early end of this script ends the whole build with it.
setsid nice -n 19 cmake --build "$root/build-sanitize" --target sonvik_unit_tests \
  >"$background_log" 2>&1 &
background=$!
trap 'kill -- -$background 2>/dev/null || true' EXIT

# Checkouts that share a machine name one lock file in SONVIK_TEST_LOCK: their integration tests,
# some of which take the program's fixed local port, then run one checkout at a time.
lock=()
if [ -n "${SONVIK_TEST_LOCK:-}" ]; then
  lock=(flock "$SONVIK_TEST_LOCK")
fi
# One test per core: with more at once, the integration tests ran late on eight cores, each
# slowed by the load of the others.
"${lock[@]}" "${keyring[@]}" ctest --test-dir "$root/build" --output-on-failure --no-tests=error \
  -j "$(nproc)" -LE one_process

if ! wait "$background"; then
  cat "$background_log"
  echo "test: the sanitizer build failed" >&2
  exit 1
fi
trap - EXIT
tail -n 3 "$background_log"
"${keyring[@]}" ctest --test-dir "$root/build-sanitize" --output-on-failure --no-tests=error \
  -j "$(nproc)" -L one_process
