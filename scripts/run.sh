#!/usr/bin/env bash
# Sets up what is missing, builds the program (not the tests), and starts Sonvik.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" --program
exec "$root/build/src/sonvik"
