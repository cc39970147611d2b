#!/usr/bin/env bash
# What counting costs the public listener: /healthz requests/s of korvelin-signal without and with
# -metrics-listen (runs alternate, so a busy machine weighs on both alike), and how many scrapes of /metrics
# per second the metrics listener answers, with the size of one. Needs a release build and wrk.
set -euo pipefail
cd "$(dirname "$0")/../.."
signal=${BUILD:-build/linux}/src/signal/korvelin-signal
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -sf -o /dev/null "$1" && return 0; sleep 0.05; done; echo "no answer from $1" >&2; exit 1; }
rate() { wrk -t2 -c64 -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'; }

# run [extra options...]: starts the program, prints its /healthz rate, stops it.
run() {
  local port; port=$(free_port)
  "$signal" -listen "127.0.0.1:$port" "$@" 2>>"$work/signal.log" &
  local pid=$!
  wait_up "http://127.0.0.1:$port/healthz"
  rate "http://127.0.0.1:$port/healthz"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

plain=(); counted=()
for _ in $(seq "$rounds"); do
  plain+=("$(run)")
  counted+=("$(run -metrics-listen "127.0.0.1:$(free_port)")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
p=$(median "${plain[@]}"); c=$(median "${counted[@]}")
echo "/healthz requests/s (median of $rounds): without metrics $p, with metrics $c, ratio $(awk -v a="$c" -v b="$p" 'BEGIN {printf "%.3f", a/b}')"

port=$(free_port); mport=$(free_port)
"$signal" -listen "127.0.0.1:$port" -metrics-listen "127.0.0.1:$mport" 2>>"$work/signal.log" &
wait_up "http://127.0.0.1:$mport/metrics"
echo "one scrape: $(curl -s "http://127.0.0.1:$mport/metrics" | wc -c) bytes; scrapes/s: $(rate "http://127.0.0.1:$mport/metrics")"
