#!/usr/bin/env bash
# Configures (once) and builds Sonvik into build/. Pass --with-tests to set up the test
# harness's packages as well, --program to build only the programs a start needs (sonvik and
# the two it runs), not the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=()
targets=()
for arg in "$@"; do
  case "$arg" in
    --program) targets=(--target sonvik sonvik-model-check sonvik-update-helper) ;;
    *) deps+=("$arg") ;;
  esac
done
bash "$root/scripts/install-deps.sh" "${deps[@]}"
bash "$root/scripts/fetch-sherpa-onnx.sh"
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja
fi
cmake --build "$root/build" "${targets[@]}"
