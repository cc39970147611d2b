#!/usr/bin/env bash
# Start-up time, from just before exec to the first answered request:
#   korvelin-signal, GET /healthz (target <= 20 ms);
#   korvelin-desktop's local server, GET /desktop/ (target <= 100 ms), on an Xvfb display of its own, with a
#     browser command that does nothing;
#   the baseline: the smallest server (the probe itself: bind, listen, answer) started the same way, which is
#     what exec, dynamic loading and scheduling cost on this machine at the moment.
# The three are measured interleaved in ROUNDS rounds of RUNS starts each; medians over all starts.
# Needs a release build: cmake --build build/linux --target korvelin-signal korvelin-desktop startup_probe
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build/linux}
probe=$build/bench/startup_probe
runs=${RUNS:-7}
rounds=${ROUNDS:-3}
work=$(mktemp -d)
xpid=
trap '[ -n "$xpid" ] && kill "$xpid" 2>/dev/null; rm -rf "$work"' EXIT

exec 9>"$work/display"
Xvfb -displayfd 9 -noreset -nolisten tcp -screen 0 1280x800x24 2>/dev/null &
xpid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"

echo "conditions: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start; $rounds rounds of $runs starts"
# Per start: wall time from exec to the answer, and the CPU time the program's threads used until then
# (which the machine's load hardly changes).
measure() {
  "$probe" "$1" "$2" "$runs" >"$work/out"
  awk '$2 == "runs_ms" {for (i = 3; i <= NF; i++) print $i}' "$work/out" >>"$work/$1"
  awk '$2 == "cpu_ms" {for (i = 3; i <= NF; i++) print $i}' "$work/out" >>"$work/$1.cpu"
}
for _ in $(seq "$rounds"); do
  measure baseline "$probe"
  measure signal "$build/src/signal/korvelin-signal"
  measure desktop "$build/src/desktop/korvelin-desktop"
done
median() { sort -g "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "median CPU time to the first answer: baseline $(median "$work/baseline.cpu") ms, korvelin-signal $(median "$work/signal.cpu") ms, korvelin-desktop $(median "$work/desktop.cpu") ms"
b=$(median "$work/baseline"); s=$(median "$work/signal"); d=$(median "$work/desktop")
echo "median exec to first answer: baseline $b ms; korvelin-signal $s ms (target <= 20), $(awk -v a="$s" -v b="$b" 'BEGIN {printf "%.1f", a - b}') ms above the baseline; korvelin-desktop $d ms (target <= 100), $(awk -v a="$d" -v b="$b" 'BEGIN {printf "%.1f", a - b}') ms above the baseline"
echo "conditions: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
