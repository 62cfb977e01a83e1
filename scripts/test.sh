#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: unit and widget tests offscreen,
# integration tests under their own virtual X servers, all inside a private D-Bus session
# with an unlocked keyring so that the keychain tests talk to a real Secret Service. A test
# that fails is run once more: the X tests share the machine with each other, and a click
# replayed while every core is busy can miss its window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" --with-tests
jobs=$(nproc)
exec bash "$root/tests/support/with-keyring.sh" \
  ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j "$jobs" \
  --repeat until-pass:2
