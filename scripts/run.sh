#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client.
# With a local classroom host (config.ini [SERVER] classroom_host 127.0.0.1 or localhost) the
# scripted classroom server is started on loopback first and stopped when the client exits.
# For tests that drive this script as a user does: TS_RUN_SKIP_BUILD=1 uses what is built
# already, TS_RUN_CLIENT=<program> runs in the client's place, TS_RUN_LOG_DIR=<folder> takes the
# classroom server's log.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
if [[ "${TS_RUN_SKIP_BUILD:-}" != 1 ]]; then
  bash scripts/deps.sh
  bash scripts/build.sh build -DTS_BUILD_TESTS=OFF -DTS_BUILD_BENCH=OFF
fi
client="${TS_RUN_CLIENT:-build/app/TSEducationClientEx}"
log_dir="${TS_RUN_LOG_DIR:-build/log}"

# The config.ini the client reads: its program folder's.
config="${TSEDU_HOME:-build/app}/config.ini"
[[ -f "$config" ]] || config=app/config.ini
classroom_host="$(sed -n '/^\[SERVER\]/,/^\[/{s/^[[:space:]]*classroom_host[[:space:]]*=[[:space:]]*//p}' "$config" | tr -d '[:space:]' | head -n 1)"
classroom_host="${classroom_host:-127.0.0.1}"
classroom_port="$(sed -n '/^\[SERVER\]/,/^\[/{s/^[[:space:]]*classroom_port[[:space:]]*=[[:space:]]*//p}' "$config" | tr -d '[:space:]' | head -n 1)"
classroom_port="${classroom_port:-9092}"

server_pid=""
ingest_started=""
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
  if [[ -n "$ingest_started" ]]; then
    bash scripts/local-ingest.sh stop || true
    ingest_started=""
  fi
}
trap stop_server EXIT
trap 'exit 130' INT TERM

if [[ "$classroom_host" == "127.0.0.1" || "$classroom_host" == "localhost" ]]; then
  mkdir -p "$log_dir"
  server_log="$log_dir/classroom-server.log"
  node tools/classroom-server/server.js --host 127.0.0.1 --port "$classroom_port" >"$server_log" 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    grep -q '"listening"' "$server_log" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '"listening"' "$server_log" 2>/dev/null; then
    echo "Classroom server on 127.0.0.1:$classroom_port (log: $server_log)."
    echo "Demo account: user \"demo\", password \"demo123\"."
  else
    # Still stopped at exit should it come up late.
    echo "Classroom server did not start (see $server_log; is port $classroom_port taken?)." >&2
  fi
  # The demo courses publish to a local ingest on loopback.
  if bash scripts/local-ingest.sh start 1935 9093; then
    ingest_started=1
    echo "Local RTMP ingest on 127.0.0.1:1935. Watch the demo lesson at rtmp://127.0.0.1:1935/live/demo"
    echo "  (ffplay rtmp://127.0.0.1:1935/live/demo, or HLS: http://127.0.0.1:9093/live/demo.m3u8)."
  else
    echo "Local RTMP ingest did not start (is port 1935 taken?)." >&2
  fi
fi

status=0
"$client" "$@" || status=$?
exit "$status"
