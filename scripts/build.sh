#!/usr/bin/env bash
# Configures (once) and builds Sonvik into build/. Pass --with-tests to set up the test
# harness's packages as well.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" "$@"
bash "$root/scripts/fetch-sherpa-onnx.sh"
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja
fi
cmake --build "$root/build"
