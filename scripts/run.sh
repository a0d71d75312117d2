#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client.
# With a local classroom host (config.ini [SERVER] classroom_host 127.0.0.1 or localhost) the
# scripted classroom server is started on loopback first and stopped when the client exits.
# For tests that drive this script as a user does: TS_RUN_SKIP_BUILD=1 uses what is built
# already, TS_RUN_CLIENT=<program> runs in the client's place, TS_RUN_LOG_DIR=<folder> takes the
# classroom server's log, TS_RUN_RTMP_PORT, TS_RUN_HLS_PORT and TS_RUN_OSS_PORT move the ingest and
# the object-storage server off 1935, 9093 and 9094 (the classroom server's data then names them),
# so that a test can run beside the real run command's peers. The classroom port is config.ini's.
# TS_RUN_CLASSROOM_DATA=<file> serves that data instead of tools/classroom-server/data.json.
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
rtmp_port="${TS_RUN_RTMP_PORT:-1935}"
hls_port="${TS_RUN_HLS_PORT:-9093}"
oss_port="${TS_RUN_OSS_PORT:-9094}"

server_pid=""
oss_pid=""
ingest_started=""
stop_server() {
  if [[ -n "$oss_pid" ]]; then
    kill "$oss_pid" 2>/dev/null || true
    wait "$oss_pid" 2>/dev/null || true
    oss_pid=""
  fi
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
  if [[ -n "$ingest_started" ]]; then
    bash scripts/local-ingest.sh stop "$rtmp_port" || true
    ingest_started=""
  fi
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# Each start writes a log of its own, so the last lesson's log survives the next start;
# <name>.log links to the newest one.
run_stamp="$(date +%Y%m%d-%H%M%S)-$$"
new_log() {
  local latest="$log_dir/$1.log" file="$log_dir/$1-$run_stamp.log"
  # A plain file there is an older run command's whole log: kept under its own time.
  if [[ -f "$latest" && ! -L "$latest" ]]; then
    mv "$latest" "$log_dir/$1-$(date -r "$latest" +%Y%m%d-%H%M%S)-old.log"
  fi
  (umask 077 && : >"$file")
  ln -sfn "$(basename "$file")" "$latest"
  echo "$file"
}
# The logs name accounts and what the peers were asked: owner-only, also what an earlier
# run command left there with wider modes.
make_log_dir() {
  mkdir -p "$log_dir"
  chmod 700 "$log_dir"
  find "$log_dir" -maxdepth 1 -type f -exec chmod 600 {} +
}

# Why a peer is not listening, from its log: the port only when the peer said it was taken.
start_failure() {
  if grep -q 'EADDRINUSE' "$1" 2>/dev/null; then
    echo "port $2 is taken; see $1"
  else
    echo "see $1"
  fi
}

if [[ "$classroom_host" == "127.0.0.1" || "$classroom_host" == "localhost" ]]; then
  make_log_dir
  server_log="$(new_log classroom-server)"
  server_data="${TS_RUN_CLASSROOM_DATA:-$here/tools/classroom-server/data.json}"
  if [[ "$rtmp_port:$hls_port:$oss_port" != 1935:9093:9094 ]]; then
    # The demo courses' addresses follow the peers to their ports. Marked first, so that a port
    # moved onto another's default is not rewritten twice.
    (umask 077 && sed -e "s/127\.0\.0\.1:1935/127.0.0.1:@rtmp@/g" -e "s/127\.0\.0\.1:9093/127.0.0.1:@hls@/g" \
      -e "s/127\.0\.0\.1:9094/127.0.0.1:@oss@/g" -e "s/@rtmp@/$rtmp_port/g" -e "s/@hls@/$hls_port/g" \
      -e "s/@oss@/$oss_port/g" "$server_data" >"$log_dir/classroom-data.json")
    # Absolute: node's require takes a bare relative path for a module name.
    server_data="$(cd "$log_dir" && pwd)/classroom-data.json"
  fi
  node tools/classroom-server/server.js --host 127.0.0.1 --port "$classroom_port" --data "$server_data" \
    >"$server_log" 2>&1 &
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
    echo "Classroom server did not start ($(start_failure "$server_log" "$classroom_port"))." >&2
  fi
  # The object-storage test server takes the page uploads, with the credentials the classroom
  # server hands out.
  oss_log="$(new_log oss-server)"
  # One line a field, "=" and its value ("=" alone for an empty one), or "!" for a field that is
  # missing or not one line of text: read by lines, so an empty field stays in its place.
  oss_fields=(accessKeyId accessKeySecret securityToken)
  mapfile -t oss_credentials < <(node -e 'const o = require(process.argv[1]).oss || {};
    for (const k of process.argv.slice(2)) console.log(typeof o[k] === "string" && !/[\r\n]/.test(o[k]) ? "=" + o[k] : "!")' \
    "$server_data" "${oss_fields[@]}" 2>>"$oss_log")
  oss_unusable=""
  for i in "${!oss_fields[@]}"; do
    [[ "${oss_credentials[i]:-!}" == =* ]] || oss_unusable+="${oss_unusable:+, }oss.${oss_fields[i]}"
  done
  if [[ -n "$oss_unusable" ]]; then
    echo "Object-storage server not started: $oss_unusable missing or not a line of text in $server_data (see $oss_log)." >&2
  else
    # In the server's environment, which only this user can read; a command line shows them to all.
    TS_OSS_KEY_ID="${oss_credentials[0]#=}" TS_OSS_SECRET="${oss_credentials[1]#=}" TS_OSS_TOKEN="${oss_credentials[2]#=}" \
      node tools/oss-server/server.js --host 127.0.0.1 --port "$oss_port" >>"$oss_log" 2>&1 &
    oss_pid=$!
    for _ in $(seq 50); do
      grep -q '"listening"' "$oss_log" 2>/dev/null && break
      kill -0 "$oss_pid" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q '"listening"' "$oss_log" 2>/dev/null; then
      echo "Object-storage server on 127.0.0.1:$oss_port (log: $oss_log)."
    else
      echo "Object-storage server did not start ($(start_failure "$oss_log" "$oss_port"))." >&2
    fi
  fi
  unset oss_credentials
  # The demo courses publish to a local ingest on loopback.
  if bash scripts/local-ingest.sh start "$rtmp_port" "$hls_port"; then
    ingest_started=1
    echo "Local RTMP ingest on 127.0.0.1:$rtmp_port. Watch the demo lesson at rtmp://127.0.0.1:$rtmp_port/live/demo"
    echo "  (ffplay rtmp://127.0.0.1:$rtmp_port/live/demo, or HLS: http://127.0.0.1:$hls_port/live/demo.m3u8)."
  else
    echo "Local RTMP ingest did not start (is port $rtmp_port taken?)." >&2
  fi
fi

status=0
"$client" "$@" || status=$?
exit "$status"
