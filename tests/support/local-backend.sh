# Sourced by integration tests, after x11-session.sh, that run the program against the
# stand-in backend on the fixed local backend port (take the port8787 resource lock):
#   start_backend [MODEL_DIR]      the backend on that port, serving MODEL_DIR (the tiny
#                                  model) and writing each request to $requests
#   start_sonvik                   the program ($SONVIK) from WORK, its log and the request log
#                                  emptied first; its pid in $pid, its output in
#                                  WORK/sonvik.out
#   stop_sonvik                    x11_quit_cleanly for it
# Sets data, SONVIK_LOG, requests and SONVIK_API_ENV (local: the program asks that port).
data="$HOME/.local/share/sonvik"
SONVIK_LOG="$data/logs/sonvik.log"
requests="$WORK/requests.log"
export SONVIK_API_ENV=local

start_backend() {
  x11_backend_start 8787 --model-dir "${1:-$SONVIK_TINY_MODEL_DIR}" --request-log "$requests"
}

pid=
start_sonvik() {
  : >"$SONVIK_LOG" 2>/dev/null || true
  : >"$requests"
  (cd "$WORK" && exec "$SONVIK") >"$WORK/sonvik.out" 2>&1 &
  pid=$!
  X11_PIDS+=($pid)
}
stop_sonvik() { x11_quit_cleanly "$pid"; }
