#!/usr/bin/env bash
# The speech model's life in the real program, against a stand-in backend on the local
# backend port: a first start downloads, verifies, activates and loads the model; a second
# start validates it and loads it without downloading; a model file changed on disk by one
# byte is caught at the next start and downloaded again; a model whose metadata makes the
# recogniser library end its process is refused while the program keeps running.
SONVIK=$1
source "$2/tests/support/x11-session.sh"
: "${SONVIK_TEST_BACKEND:?}" "${SONVIK_TINY_MODEL_DIR:?}" "${SONVIK_BAD_METADATA_MODEL_DIR:?}"
x11_session_start
source "$2/tests/support/local-backend.sh"

state="$data/models/state.json"
in_log() { grep -q -- "$1" "$SONVIK_LOG"; }
file_gets() { grep -c "^GET /models/" "$requests"; }

start_backend

# First start: nothing installed, so the default model is downloaded and loaded.
start_sonvik
x11_wait_for 30 grep -q "ASR 模型已加载: Tiny SenseVoice 1" "$SONVIK_LOG" || fail "model not loaded after the download"
in_log "未发现可用 ASR 模型，将通过后端 catalog 下载默认模型" || fail "start without a model not reported"
grep -q '"model_id": "tiny-sense-voice"' "$state" || fail "state.json does not name the model"
grep -q '"active_dir": "models/active"' "$state" || fail "state.json does not name models/active"
cmp -s "$data/models/active/model.onnx" "$SONVIK_TINY_MODEL_DIR/model.onnx" || fail "installed model differs"
[ ! -e "$data/models/active.backup" ] || fail "backup left behind"
[ "$(file_gets)" -eq 2 ] || fail "expected two file downloads: $(cat "$requests")"
stop_sonvik

# Second start: validated and loaded at start-up, no file fetched (only the catalog refresh).
start_sonvik
x11_wait_for 20 grep -q "ASR 模型已加载: Tiny SenseVoice 1" "$SONVIK_LOG" || fail "installed model not loaded"
x11_wait_for 10 grep -q "^GET /api/models" "$requests" || fail "no background catalog refresh"
[ "$(file_gets)" -eq 0 ] || fail "model files fetched again: $(cat "$requests")"
in_log "未发现可用 ASR 模型" && fail "installed model not found at start-up"
stop_sonvik

# One byte of an installed file changed: refused at start-up and downloaded again.
printf 'X' | dd of="$data/models/active/tokens.txt" bs=1 seek=0 count=1 conv=notrunc 2>/dev/null
start_sonvik
x11_wait_for 30 grep -q "ASR 模型已加载: Tiny SenseVoice 1" "$SONVIK_LOG" || fail "model not downloaded again"
in_log "本地模型状态无效，忽略并等待重新下载" || fail "changed file not reported"
[ "$(file_gets)" -ge 1 ] || fail "nothing downloaded after the change"
cmp -s "$data/models/active/tokens.txt" "$SONVIK_TINY_MODEL_DIR/tokens.txt" || fail "tokens not restored"
stop_sonvik

# A model that ends any process that loads it: the download is refused, the program lives on.
x11_backend_stop
rm -rf "$data/models"
start_backend "$SONVIK_BAD_METADATA_MODEL_DIR"
start_sonvik
x11_wait_for 30 grep -q "模型下载失败: 激活后的模型无法加载" "$SONVIK_LOG" || fail "broken model not refused"
kill -0 "$pid" 2>/dev/null || fail "program ended with the broken model"
in_log "ASR 模型已加载" && fail "broken model loaded"
[ ! -e "$state" ] || fail "broken model recorded in state.json"
[ ! -e "$data/models/active" ] || fail "broken model left active"
stop_sonvik
x11_backend_stop
echo "1 passed, 0 failed"
