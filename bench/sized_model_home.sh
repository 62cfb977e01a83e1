# Sourced by the model benchmarks: the real-size model (bench/sized_model.sh) installed in a
# program's data folder as a finished download leaves it: models/active and a state file that
# lists its files with their sizes and digests, so the start-up check hashes them all.
#   sized_model_install DATA_DIR     needs SIZED (the model's folder)
# The files are linked, not copied: every data folder reads the one cached model.
sized_model_install() {
  local data=$1 model_sha tokens_sha model_size tokens_size
  mkdir -p "$data/models/active"
  ln -sf "$SIZED/model.int8.onnx" "$data/models/active/model.int8.onnx"
  ln -sf "$SIZED/tokens.txt" "$data/models/active/tokens.txt"
  if [ ! -s "$SIZED.digests" ] || [ "$SIZED.digests" -ot "$SIZED/model.int8.onnx" ]; then
    (cd "$SIZED" && sha256sum model.int8.onnx tokens.txt) >"$SIZED.digests.$$" \
      && mv "$SIZED.digests.$$" "$SIZED.digests"
  fi
  model_sha=$(awk '$2 == "model.int8.onnx" {print $1}' "$SIZED.digests")
  tokens_sha=$(awk '$2 == "tokens.txt" {print $1}' "$SIZED.digests")
  model_size=$(stat -L -c %s "$SIZED/model.int8.onnx")
  tokens_size=$(stat -L -c %s "$SIZED/tokens.txt")
  cat >"$data/models/state.json" <<JSON
{
  "catalog_version": "bench",
  "model_id": "sized-sense-voice",
  "display_name": "Sized SenseVoice",
  "family": "sensevoice",
  "version": "1",
  "active_dir": "models/active",
  "model_path": "model.int8.onnx",
  "tokens_path": "tokens.txt",
  "files": [
    {"path": "model.int8.onnx", "size_bytes": $model_size, "sha256": "$model_sha"},
    {"path": "tokens.txt", "size_bytes": $tokens_size, "sha256": "$tokens_sha"}
  ]
}
JSON
}
