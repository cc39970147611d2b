#!/usr/bin/env bash
# Load benchmark of korvelin-signal, side by side with an nginx (2 workers) that answers "return 204" on
# loopback. The baseline and ours are measured interleaved, RUNS times (the order alternates), and the
# medians are compared:
#   /healthz requests/s of both under wrk -t2 -c64, and their ratio (target >= 1.0);
#   room rounds/s (PUT, three POSTs, three GETs, DELETE) from 64 connections on 2 threads, against nginx's
#     request rate / 8 (target >= 0.6);
#   long-poll wake latency p50/p99 (target p99 <= 1 ms);
#   RSS and CPU while 256 long polls wait.
# Needs: a release build (cmake --preset linux && cmake --build build/linux --target korvelin-signal
# relay_client), wrk and nginx (apt-get install wrk nginx-light).
# Settings: RUNS (5), DURATION seconds per measure (5), WAKES per run (500), BUILD (build/linux).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build/linux}
signal=$build/src/signal/korvelin-signal
client=$build/bench/relay_client
duration=${DURATION:-5}
runs=${RUNS:-5}
wakes=${WAKES:-500}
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

# CPU time (ns) the given processes' threads have run.
cpu() { for p in "$@"; do cat /proc/"$p"/task/*/schedstat; done | awk '{s += $1} END {printf "%.0f", s}'; }
# requests/s of a wrk run, and the server's CPU microseconds per request (given its pids) into $work/cpu.
rate() {
  local url=$1; shift
  local c0 c1 out
  c0=$(cpu "$@"); out=$(wrk -t2 -c64 -d"${duration}s" "$url"); c1=$(cpu "$@")
  echo "$out" | awk -v c=$((c1 - c0)) '/requests in/ {printf "%.1f\n", c / 1000 / $1 > "/dev/stderr"} /Requests\/sec/ {print $2}'
}
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}'; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "conditions: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start; $runs interleaved runs of ${duration} s"
echo "korvelin-signal idle RSS: $(awk '/VmRSS/ {printf "%.1f MiB", $2/1024}' /proc/$spid/status)"
: >"$work/ours"; : >"$work/nginx"; : >"$work/rounds"; : >"$work/p50"; : >"$work/p99"
for i in $(seq "$runs"); do
  nworkers=$(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')
  if [ $((i % 2)) -eq 1 ]; then
    n=$(rate "http://127.0.0.1:$nport/healthz" $nworkers 2>>"$work/ncpu"); o=$(rate "http://127.0.0.1:$sport/healthz" "$spid" 2>>"$work/ocpu")
  else
    o=$(rate "http://127.0.0.1:$sport/healthz" "$spid" 2>>"$work/ocpu"); n=$(rate "http://127.0.0.1:$nport/healthz" $nworkers 2>>"$work/ncpu")
  fi
  r=$("$client" rounds 127.0.0.1 "$sport" "$duration" | field rounds/s)
  w=$("$client" wake 127.0.0.1 "$sport" "$wakes")
  echo "$o" >>"$work/ours"; echo "$n" >>"$work/nginx"; echo "$r" >>"$work/rounds"
  echo "$w" | field p50_ms >>"$work/p50"; echo "$w" | field p99_ms >>"$work/p99"
  echo "run $i: /healthz korvelin-signal $o nginx $n ($(ratio "$o" "$n")); room rounds/s $r ($(ratio "$r" "$(awk -v n="$n" 'BEGIN {print n / 8}')")); wake $w"
done
o=$(median <"$work/ours"); n=$(median <"$work/nginx"); r=$(median <"$work/rounds")
echo "median /healthz requests/s: korvelin-signal $o, nginx $n, ratio $(ratio "$o" "$n") (target >= 1.0)"
echo "median server CPU per /healthz request: korvelin-signal $(median <"$work/ocpu") us, nginx $(median <"$work/ncpu") us (less is better; little changed by the machine's load)"
echo "median room rounds/s: $r (8 requests each), nginx/8 $(awk -v n="$n" 'BEGIN {printf "%.0f", n / 8}'), ratio $(ratio "$r" "$(awk -v n="$n" 'BEGIN {print n / 8}')") (target >= 0.6)"
echo "median long-poll wake latency: p50 $(median <"$work/p50") ms, p99 $(median <"$work/p99") ms over $runs x $wakes wakes (target p99 <= 1 ms)"
echo "256 parked polls: $("$client" parked 127.0.0.1 "$sport" "$spid")"
echo "conditions: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
