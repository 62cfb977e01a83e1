#!/usr/bin/env bash
# Builds a release copy of Sonvik and installs it into the self-updating layout, one version
# folder laid out by the build's own install rules (`cmake --install`, cmake/Install.cmake):
#
#   ROOT/install.json                   {"layout":1,"channel":"stable"}
#   ROOT/versions/<v>/bin/              sonvik, sonvik-update-helper, sonvik-model-check
#   ROOT/versions/<v>/lib/sonvik/       the speech recogniser's libraries
#   ROOT/versions/<v>/share/sonvik/     theme sets
#   ROOT/versions/<v>/share/applications, share/icons   the desktop entry and its icon
#   ROOT/current -> versions/<v>
#
# The application menu gets the entry and the icon too, in the user's data folder
# ($XDG_DATA_HOME, else ~/.local/share), naming ROOT/current/bin/sonvik, so it starts whatever
# version the updater has switched to.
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
# The desktop entry names the program by this path.
root=$(realpath -m "$root")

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
touch "$staging/.complete"
rm -rf "$target"
mv "$staging" "$target"

[ -f "$root/install.json" ] || printf '{"layout":1,"channel":"%s"}' "$channel" > "$root/install.json"
# The switch is one rename, as the updater's helper does it.
ln -sfn "versions/$version" "$root/current.new"
mv -T "$root/current.new" "$root/current"

# The menu's entry, written by the same rule as the installed one, and the icon it names.
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
case "$data_home" in /*) ;; *) data_home=$HOME/.local/share ;; esac
cmake -D CMAKE_INSTALL_PREFIX="$root/current" -D SONVIK_DESKTOP_DIR="$data_home/applications" \
  -D SONVIK_DESKTOP_TEMPLATE="$src/desktop/sonvik.desktop.in" \
  -P "$src/cmake/InstallDesktopEntry.cmake"
mkdir -p "$data_home/icons"
cp -r "$target/share/icons/hicolor" "$data_home/icons/"
echo "Installed Sonvik $version into $root; start it with $root/current/bin/sonvik"
