#!/usr/bin/env bash
# Runs a command inside a private network namespace of its own: loopback plus one veth address whose
# default route leads into a dead-end peer, so WebRTC can gather a host candidate and no packet can leave.
# Needs root (CI runs as root). Usage: tests/support/netns.sh COMMAND [ARGS…]
set -euo pipefail
if [ "${KORVELIN_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
exec unshare --net -- bash -c '
  set -e
  ip link set lo up
  ip link add kv0 type veth peer name kv1
  # No IPv6 link-local addresses: the kernel would add them a second or more after start-up, and Chromium
  # takes a late address as a network change (net::ERR_NETWORK_CHANGED for the requests under way).
  ip link set dev kv0 addrgenmode none
  ip link set dev kv1 addrgenmode none
  ip addr add 10.213.0.1/24 dev kv0
  ip link set kv0 up
  ip link set kv1 up
  ip route add default via 10.213.0.2 dev kv0
  export KORVELIN_IN_NETNS=1
  exec "$@"' netns "$@"
