# Sourced by integration tests: the tiny model put in place as an installed model, the way a
# finished download leaves it, without the download.
#   installed_model_put DATA_DIR   copies SONVIK_TINY_MODEL_DIR to DATA_DIR/models/active and
#                                  writes the state file that names it (no file list: the
#                                  start-up check then only loads it, in a child process)
installed_model_put() {
  local data=$1
  : "${SONVIK_TINY_MODEL_DIR:?}"
  mkdir -p "$data/models/active"
  cp "$SONVIK_TINY_MODEL_DIR/model.onnx" "$SONVIK_TINY_MODEL_DIR/tokens.txt" "$data/models/active/"
  cat >"$data/models/state.json" <<'JSON'
{
  "catalog_version": "test",
  "model_id": "tiny-sense-voice",
  "display_name": "Tiny SenseVoice",
  "family": "sensevoice",
  "version": "1",
  "active_dir": "models/active",
  "model_path": "model.onnx",
  "tokens_path": "tokens.txt",
  "files": []
}
JSON
}
