#!/usr/bin/env bash
# Runs a command inside a private D-Bus session whose Secret Service is a fresh, unlocked
# gnome-keyring. DISPLAY is dropped for the daemons: with it, D-Bus would try to prompt on
# the screen and a keychain call could wait forever.
set -euo pipefail
keyring_data=$(mktemp -d)
trap 'rm -rf "$keyring_data"' EXIT
export SONVIK_KEYRING_DATA="$keyring_data"
env -u DISPLAY -u WAYLAND_DISPLAY dbus-run-session -- bash -c '
  printf %s sonvik-test | XDG_DATA_HOME="$SONVIK_KEYRING_DATA" \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null
  export SONVIK_TEST_SECRET_SERVICE=1
  exec "$@"' _ "$@"
