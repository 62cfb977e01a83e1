# Sourced by integration tests: the tiny model put in place as an installed model, the way a
# finished download leaves it, without the download.
#   installed_model_put DATA_DIR   copies SONVIK_TINY_MODEL_DIR to DATA_DIR/models/active and
#                                  writes the state file that names it (no file list: the
#                                  start-up check then only loads it, in a child process)
#   installed_model_home           the program's data folder in this test's home, with the
#                                  model in place and the settings of an onboarded user who
#                                  neither checks for updates nor launches at login; sets data
#                                  and SONVIK_LOG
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

installed_model_home() {
  data="$HOME/.local/share/sonvik"
  SONVIK_LOG="$data/logs/sonvik.log"
  mkdir -p "$data"
  echo '{"onboarded": true, "autostart": {"enabled": false}, "updater": {"auto_check": false}}' \
    >"$data/config.json"
  installed_model_put "$data"
}
