#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Sonvik needs.
# Safe to run again: packages already present are skipped, and apt is not touched
# when nothing is missing.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkgconf git ca-certificates
  qt6-base-dev qtkeychain-qt6-dev libsecret-1-0
  libspdlog-dev libfmt-dev nlohmann-json3-dev
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libicu-dev libsndfile1-dev
  libx11-dev libxtst-dev libarchive-dev libpulse-dev libpng-dev
  libgtest-dev libgmock-dev
)
# What the program needs at run time on a desktop without Qt's platform plugins.
RUNTIME_PACKAGES=(qt6-qpa-plugins libpulse0 pulseaudio-utils xdg-utils)
# The windows speak Chinese: without a CJK font its characters are empty boxes. The themes
# name this family.
RUNTIME_PACKAGES+=(fonts-noto-cjk)
# Neither that family nor the distribution's default font draws the pause sign of a playing
# history card: without this font it is an empty box.
RUNTIME_PACKAGES+=(fonts-symbola)
# Qt's own texts (file dialogs, the context menu of text fields) in Chinese, like ours.
RUNTIME_PACKAGES+=(qt6-translations-l10n)
# The test harness: a virtual X server with a window manager, a tray host and a Tk field to
# type into, a private PulseAudio, a private keyring, the generator of the tiny speech model,
# setxkbmap and the layouts for the hot-key tests under other keyboard layouts, GLib's
# desktop-entry launcher (gio) that reads our autostart entry back and the checker of the
# installed desktop entry, two terminals and vim to type into; and the formatter the test run
# checks the sources with.
TEST_PACKAGES=(
  xvfb xauth x11-utils x11-xserver-utils x11-xkb-utils xkb-data xdotool openbox trayer tk
  xterm rxvt-unicode vim
  pulseaudio espeak-ng sox sqlite3 imagemagick
  dbus gnome-keyring libsecret-tools
  python3 python3-onnx python3-numpy libglib2.0-bin desktop-file-utils
  clang-format
)
# The benchmarks compare the resampler with libsoxr, and measure the press on PipeWire (with
# WirePlumber and its PulseAudio server) beside PulseAudio; only wanted when running them.
BENCH_PACKAGES=(libbenchmark-dev libsoxr-dev pipewire pipewire-pulse wireplumber)
# The fuzzing build (cmake/Fuzz.cmake): clang with libFuzzer and the sanitizer runtimes.
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)

want=("${BUILD_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}")
for arg in "$@"; do
  case "$arg" in
    --with-tests) want+=("${TEST_PACKAGES[@]}") ;;
    --with-bench) want+=("${BENCH_PACKAGES[@]}") ;;
    --with-fuzz) want+=("${FUZZ_PACKAGES[@]}") ;;
  esac
done
# npm fetches the speech library package; any npm already on the machine will do.
command -v npm >/dev/null 2>&1 || want+=(npm)

missing=()
for p in "${want[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
