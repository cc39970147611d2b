#!/usr/bin/env bash
# Soak of korvelin-signal at its limits with churn (rooms filled and emptied, all 256 long polls parked and
# re-parked, the 257th refused, pair tickets published, read and withdrawn), every answer checked. Prints RSS
# and open descriptors of the relay every 30 s and a summary at the end; exits 1 on any unexpected answer.
# Needs a release build (cmake --preset linux && cmake --build build/linux --target korvelin-signal) and
# node. Usage: bench/soak/soak-relay.sh [--minutes N | --seconds N] [--every S]   (default: 10 minutes)
set -euo pipefail
cd "$(dirname "$0")/../.."
signal=${KORVELIN_SIGNAL:-${BUILD:-build/linux}/src/signal/korvelin-signal}
[ -x "$signal" ] || { echo "korvelin-signal not found at $signal; build it or set KORVELIN_SIGNAL" >&2; exit 2; }
log=$(mktemp)
spid=
trap '[ -n "$spid" ] && kill "$spid" 2>/dev/null; rm -f "$log"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
KORVELIN_CREATE_KEY= "$signal" -listen "127.0.0.1:$port" 2>"$log" &
spid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && break
  sleep 0.1
done
echo "korvelin-signal pid $spid on 127.0.0.1:$port (default limits: 128 rooms, 128 tickets, 256 polls)"
status=0
node bench/soak/soak-relay.mjs --origin "http://127.0.0.1:$port" --pid "$spid" "$@" || status=$?
if ! kill -0 "$spid" 2>/dev/null; then echo "korvelin-signal ended during the run:"; cat "$log"; status=1; fi
exit "$status"
