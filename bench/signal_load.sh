#!/usr/bin/env bash
# Load benchmark of korvelin-signal, side by side with an nginx that answers "return 204" on loopback.
# Prints /healthz requests/s of both and their ratio, room rounds/s, long-poll wake latency, and RSS/CPU
# with 256 parked polls. Needs: a release build (cmake --preset linux && cmake --build build/linux),
# wrk and nginx (apt-get install wrk nginx-light).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/linux}
signal=$build/src/signal/korvelin-signal
client=$build/bench/relay_client
duration=${DURATION:-10}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo $((20000 + RANDOM % 20000)); }
sport=$(free_port); nport=$(free_port)

"$signal" -listen "127.0.0.1:$sport" 2>"$work/signal.log" &
spid=$!
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$nport; location /healthz { return 204; } }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.5

rate() { wrk -t2 -c64 -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
ours=$(rate "http://127.0.0.1:$sport/healthz")
theirs=$(rate "http://127.0.0.1:$nport/healthz")
echo "/healthz requests/s: korvelin-signal $ours, nginx $theirs, ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a/b}')"
echo "korvelin-signal idle RSS: $(awk '/VmRSS/ {printf "%.1f MiB", $2/1024}' /proc/$spid/status)"
"$client" 127.0.0.1 "$sport" "$spid"
