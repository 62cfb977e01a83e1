#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: unit and widget tests offscreen,
# integration tests under their own virtual X servers, all inside a private D-Bus session
# with an unlocked keyring so that the keychain tests talk to a real Secret Service. A test
# that fails is run once more: the X tests share the machine with each other, and a click
# replayed while every core is busy can miss its window. The run of every unit test in one
# process is not retried: its order is shuffled, and a failure there is a test leaning on
# another. Last, a plain Release configure builds the program as a release is built. Before
# any of it, the sources must be formatted as the committed .clang-format says.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" --with-tests
bash "$root/scripts/check-format.sh"
bash "$root/scripts/build.sh" --with-tests
jobs=$(nproc)
bash "$root/tests/support/with-keyring.sh" \
  ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j "$jobs" \
  --repeat until-pass:2 -LE one_process
bash "$root/tests/support/with-keyring.sh" \
  ctest --test-dir "$root/build" --output-on-failure --no-tests=error -L one_process
cmake -S "$root" -B "$root/build-release-check" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build-release-check"
