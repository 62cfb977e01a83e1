#!/usr/bin/env bash
# Sets up what is missing, builds, and starts Sonvik.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
exec "$root/build/src/sonvik"
