#!/usr/bin/env bash
# Fetches the prebuilt sherpa-onnx C API (with its onnxruntime) from the npm registry into
# .deps/sherpa-onnx, after checking the tarball against the pinned digest. The package ships
# no header: our own declarations live in src/asr/, and their struct sizes are pinned to this
# exact version, so the version and digest move together or not at all.
set -euo pipefail

PACKAGE=sherpa-onnx-linux-x64
VERSION=1.13.8
SHA256=13291bcd825da5858ca27a35443e9a2c229a40616c0910086de2db12c5c9312c

root=$(cd "$(dirname "$0")/.." && pwd)
dest="$root/.deps/sherpa-onnx"
stamp="$dest/.fetched"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$SHA256" ] \
   && [ -f "$dest/libsherpa-onnx-c-api.so" ] && [ -f "$dest/libonnxruntime.so" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$PACKAGE@$VERSION" >/dev/null)
tarball="$work/$PACKAGE-$VERSION.tgz"
[ -f "$tarball" ] || { echo "fetch-sherpa-onnx: npm pack produced no $PACKAGE-$VERSION.tgz" >&2; exit 1; }
actual=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$actual" != "$SHA256" ]; then
  echo "fetch-sherpa-onnx: digest mismatch for $PACKAGE@$VERSION: got $actual" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work"
rm -rf "$dest"
mkdir -p "$dest"
cp "$work/package/libsherpa-onnx-c-api.so" "$work/package/libonnxruntime.so" "$dest/"
echo "$SHA256" > "$stamp"
echo "fetch-sherpa-onnx: $PACKAGE@$VERSION in $dest"
