#!/usr/bin/env bash
# This build installed with `cmake --install` into an empty prefix, as a user installs it: the
# programs in bin/ with the speech libraries in lib/sonvik/, the themes in share/sonvik/themes,
# a valid desktop entry that starts the installed program and names an icon of the hicolor
# theme. Started from another folder, the installed program finds its themes (an edit of the
# installed theme file repaints its open window), loads the model with the installed
# libraries, and its window carries the icon.
SONVIK=$1
SRC=$2
source "$SRC/tests/support/x11-session.sh"
source "$SRC/tests/support/installed-model.sh"
: "${SONVIK_BUILD_DIR:?}" "${SONVIK_CMAKE_COMMAND:?}"
x11_require desktop-file-validate import xdotool xprop
x11_session_start --no-tray

prefix="$WORK/prefix"
"$SONVIK_CMAKE_COMMAND" --install "$SONVIK_BUILD_DIR" --prefix "$prefix" >"$WORK/install.log" 2>&1 \
  || { cat "$WORK/install.log" >&2; fail "cmake --install failed"; }
for file in bin/sonvik bin/sonvik-model-check bin/sonvik-update-helper; do
  [ -x "$prefix/$file" ] || fail "$file is not installed"
done
for file in lib/sonvik/libsherpa-onnx-c-api.so lib/sonvik/libonnxruntime.so share/sonvik/themes/sonvik.json; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
entry="$prefix/share/applications/sonvik.desktop"
desktop-file-validate "$entry" || fail "the desktop entry is not valid: $(cat "$entry")"
grep -qxF "Exec=\"$prefix/bin/sonvik\"" "$entry" || fail "the desktop entry starts another program: $(grep Exec "$entry")"
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 16 32 48 64 128 256; do
  [ -f "$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png" ] || fail "no ${size}px icon named $icon"
done

# A first start with a model in place: the onboarding window shows the theme's background.
installed_model_home
echo '{"onboarded": false, "autostart": {"enabled": false}, "updater": {"auto_check": false}}' >"$data/config.json"
export SONVIK_BACKEND_URL=http://127.0.0.1:9
mkdir -p "$WORK/elsewhere"
(cd "$WORK/elsewhere" && exec "$prefix/bin/sonvik") >"$WORK/sonvik.out" 2>&1 &
pid=$!
X11_PIDS+=($pid)
x11_wait_for 20 eval 'wid=$(x11_onboarding_window)' || fail "no onboarding window"
x11_wait_for 30 grep -q "ASR 模型已加载: Tiny SenseVoice 1" "$WORK/sonvik.out" || fail "the model was not loaded"
for lib in libsherpa-onnx-c-api.so libonnxruntime.so; do
  grep -qF "$prefix/lib/sonvik/$lib" "/proc/$pid/maps" || fail "$lib was not loaded from the installed copy"
done
grep -q "未找到主题" "$WORK/sonvik.out" && fail "the installed program did not find its themes"

eval "$(xdotool getwindowgeometry --shell "$wid")"
pixel() { import -window root -crop "1x1+$((X + 6))+$((Y + 6))" -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}'; }
[ "$(pixel)" = "#FFFFFF" ] || fail "window background $(pixel) is not the light theme's"
# Saved as editors do: a new file renamed over the old one.
themes="$prefix/share/sonvik/themes"
sed 's/"background": "#FFFFFF"/"background": "#FFF1E0"/' "$themes/sonvik.json" >"$themes/.sonvik.json.new"
mv "$themes/.sonvik.json.new" "$themes/sonvik.json"
repainted() { [ "$(pixel)" = "#FFF1E0" ]; }
x11_wait_for 5 repainted || fail "theme edit not applied: window background is $(pixel)"

xprop -id "$wid" _NET_WM_ICON | grep -q "Icon (64 x 64)" || fail "the window has no icon: $(xprop -id "$wid" _NET_WM_ICON | head -3)"
x11_quit_cleanly "$pid"
echo "1 passed, 0 failed"
