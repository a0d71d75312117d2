#!/usr/bin/env bash
# A local RTMP ingest for lessons on loopback: nginx with its RTMP module, private config and
# files in a per-user runtime folder. Publish to rtmp://127.0.0.1:<rtmp port>/live/<name>;
# watch the same address, or HLS at http://127.0.0.1:<http port>/live/<name>.m3u8. The HTTP port
# also takes the demo lessons' whiteboard operations (POST /whiteboard/...), answered "ok" unread.
# Usage: local-ingest.sh start [rtmp port] [http port] | stop [rtmp port]
# Each RTMP port has its own folder, so an ingest on a moved port never stops the default one.
set -euo pipefail
dir="${XDG_RUNTIME_DIR:-/tmp}/tsedu-ingest-$(id -u)-${2:-1935}"
pidfile="$dir/nginx.pid"

stop() {
  if [[ -f "$pidfile" ]]; then
    kill "$(cat "$pidfile")" 2>/dev/null || true
    for _ in $(seq 50); do [[ -f "$pidfile" ]] || break; sleep 0.1; done
  fi
}

case "${1:-}" in
  start)
    rtmp_port="${2:-1935}"
    http_port="${3:-9093}"
    stop
    mkdir -p "$dir/hls/live" "$dir/tmp"
    module="$(dpkg -L libnginx-mod-rtmp 2>/dev/null | grep 'ngx_rtmp_module.so$' | head -n 1)"
    # nginx's workers drop to "nobody" when started as root, and could not read the private folder.
    user_line=""
    [[ "$(id -u)" -eq 0 ]] && user_line="user root;"
    cat >"$dir/nginx.conf" <<CONF
load_module $module;
$user_line
daemon on;
pid $pidfile;
error_log $dir/error.log warn;
worker_processes 1;
events { worker_connections 256; }
rtmp {
  server {
    listen 127.0.0.1:$rtmp_port;
    application live {
      live on;
      record off;
      hls on;
      hls_path $dir/hls/live;
      hls_fragment 2s;
    }
  }
}
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
  server {
    listen 127.0.0.1:$http_port;
    location /live/ { root $dir/hls; add_header Cache-Control no-cache; }
    # The client only needs an answer to each operation; a refused one is lost.
    location /whiteboard/ {
      client_max_body_size 16m;
      default_type text/plain;
      return 200 "ok";
    }
  }
}
CONF
    nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start [rtmp port] [http port] | stop [rtmp port]" >&2
    exit 2
    ;;
esac
