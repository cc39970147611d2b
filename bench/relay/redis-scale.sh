#!/usr/bin/env bash
# Scale-out benchmark of korvelin-signal on Redis: room rounds per second (PUT, three POSTs, three GETs,
# DELETE) against the in-memory relay and against 1, 2 and 3 instances sharing one redis-server (64
# kept-alive connections spread over the instances in turn, as a proxy balancing connections would), and
# long-poll wake latency when the poll waits on one instance and the post arrives on another.
# Needs: a release build (cmake --preset linux && cmake --build build/linux --target korvelin-signal
# relay_client) and redis-server (apt-get install redis-server).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build/linux}
signal=$build/src/signal/korvelin-signal
client=$build/bench/relay_client
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() { for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$1/healthz" && return 0; sleep 0.1; done; echo "no answer on $1" >&2; exit 1; }
start_signal() {  # port, further options
  local port=$1; shift
  "$signal" -listen "127.0.0.1:$port" "$@" 2>>"$work/signal.log" &
  pids+=($!)
  wait_http "$port"
}

rport=$(free_port)
redis-server --port "$rport" --bind 127.0.0.1 --dir "$work" --save '' --appendonly no --daemonize no >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do redis-cli -p "$rport" ping >/dev/null 2>&1 && break; sleep 0.1; done

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) (shared with other work: figures are indicative)"
mport=$(free_port)
start_signal "$mport"
echo "== in memory, 1 instance"
"$client" rounds 127.0.0.1 "$mport" 5
"$client" wake 127.0.0.1 "$mport" 500

ports=()
for n in 1 2 3; do
  p=$(free_port)
  start_signal "$p" -redis "127.0.0.1:$rport"
  ports+=("$p")
  list=$(IFS=,; echo "${ports[*]}")
  echo "== Redis, $n instance(s)$([ "$n" -gt 1 ] && echo '; wakes: poll on the first, post on the second')"
  "$client" rounds 127.0.0.1 "$list" 5
  "$client" wake 127.0.0.1 "$list" 500
done
