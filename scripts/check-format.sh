#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what the committed .clang-format makes of it,
# and names the files. Uses Debian's clang-format, whose version the format was applied with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null 2>&1 || { echo "check-format: clang-format is not installed" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
[ ${#files[@]} -eq 0 ] && exit 0
if ! out=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 40 clang-format --dry-run --Werror 2>&1); then
  printf '%s\n' "$out" | grep -E '^[^ ].*: (error|warning):' | cut -d: -f1 | sort -u \
    | sed 's/^/check-format: not formatted: /' >&2
  echo "check-format: run 'git ls-files -- \"*.cpp\" \"*.h\" | xargs clang-format -i'" >&2
  exit 1
fi
