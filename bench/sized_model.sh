#!/usr/bin/env bash
# Prints the folder of a speech model of the real size and cost (model.int8.onnx, tokens.txt),
# cached for every benchmark that wants one, and makes it first when it is missing.
#   bench/sized_model.sh [GENERATOR]     (or SONVIK_SIZED_MODEL_GENERATOR=GENERATOR)
# GENERATOR is the script that writes such a model (it takes the folder to write); it runs
# with Debian's python3, which has the onnx and numpy modules. The folder is
# ${XDG_CACHE_HOME:-$HOME/.cache}/sonvik-bench/sized-sense-voice. Never part of the tests.
set -euo pipefail
DIR="${XDG_CACHE_HOME:-$HOME/.cache}/sonvik-bench/sized-sense-voice"
if [ -s "$DIR/model.int8.onnx" ] && [ -s "$DIR/tokens.txt" ]; then
  echo "$DIR"
  exit 0
fi
GENERATOR=${1:-${SONVIK_SIZED_MODEL_GENERATOR:-}}
[ -n "$GENERATOR" ] && [ -f "$GENERATOR" ] || {
  echo "no model in $DIR: name the script that makes one (argument or SONVIK_SIZED_MODEL_GENERATOR)" >&2
  exit 1
}
mkdir -p "$(dirname "$DIR")"
# Written beside the folder and moved into place whole, so that a cut-off run leaves no half
# model for the next benchmark to find.
PARTIAL=$(mktemp -d "$DIR.partial.XXXXXX")
trap 'rm -rf "$PARTIAL"' EXIT
/usr/bin/python3 "$GENERATOR" "$PARTIAL" >&2
[ -s "$PARTIAL/model.int8.onnx" ] && [ -s "$PARTIAL/tokens.txt" ] || {
  echo "$GENERATOR wrote no model" >&2
  exit 1
}
rm -rf "$DIR"
mv "$PARTIAL" "$DIR"
trap - EXIT
echo "$DIR"
