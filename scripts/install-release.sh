#!/usr/bin/env bash
# Builds a release copy of Sonvik and installs it into the self-updating layout:
#
#   ROOT/install.json            {"layout":1,"channel":"stable"}
#   ROOT/versions/<v>/bin/       sonvik, sonvik-update-helper, sonvik-model-check
#   ROOT/versions/<v>/lib/       the speech recogniser's libraries
#   ROOT/versions/<v>/themes/    theme sets
#   ROOT/current -> versions/<v>
#
# Usage: scripts/install-release.sh [--root DIR] [--build-dir DIR] [--channel NAME]
# ROOT defaults to ~/.local/opt/sonvik. Start the installed copy with ROOT/current/bin/sonvik.
# A copy installed here updates itself only when it was built with the feed's public key:
# pass -DSONVIK_UPDATE_PUBLIC_KEYS=<hex> through SONVIK_CMAKE_ARGS.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
root="$HOME/.local/opt/sonvik"
build="$src/build-release"
channel=stable
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --channel) channel=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
case "$channel" in
  *[!a-z0-9-]*|"") echo "invalid channel: $channel" >&2; exit 2 ;;
esac

version=$(sed -n 's/^project(Sonvik VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "cannot read the version from CMakeLists.txt" >&2; exit 1; }

bash "$src/scripts/install-deps.sh"
bash "$src/scripts/fetch-sherpa-onnx.sh"
# shellcheck disable=SC2086
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVIK_BUILD_TESTS=OFF \
  -DSONVIK_UPDATE_TESTING=OFF ${SONVIK_CMAKE_ARGS:-}
cmake --build "$build"

mkdir -p "$root/versions"
chmod 0700 "$root"
target="$root/versions/$version"
staging="$target.staging"
rm -rf "$staging"
cmake --install "$build" --prefix "$staging"
mkdir -p "$staging/lib" "$staging/themes"
cp -a "$src/.deps/sherpa-onnx/libsherpa-onnx-c-api.so" "$src/.deps/sherpa-onnx/libonnxruntime.so"* \
  "$staging/lib/"
if [ -d "$src/themes" ]; then cp -a "$src/themes/." "$staging/themes/"; fi
touch "$staging/.complete"
rm -rf "$target"
mv "$staging" "$target"

[ -f "$root/install.json" ] || printf '{"layout":1,"channel":"%s"}' "$channel" > "$root/install.json"
# The switch is one rename, as the updater's helper does it.
ln -sfn "versions/$version" "$root/current.new"
mv -T "$root/current.new" "$root/current"
echo "Installed Sonvik $version into $root; start it with $root/current/bin/sonvik"
