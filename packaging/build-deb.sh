#!/usr/bin/env bash
# Builds the Debian package of the signal program: korvelin-signal_<version>_<arch>.deb with
# /usr/bin/korvelin-signal, its hardened systemd unit and /etc/default/korvelin-signal (root-only), and the
# README and docs/operating-relay.md with the reverse-proxy and coturn examples as documentation.
#
#   packaging/build-deb.sh [--binary PATH] [--out DIR]
#
# Without --binary it builds the program first (the "linux" CMake preset, only that target).
set -euo pipefail
cd "$(dirname "$0")/.."
. packaging/deb-common.sh
deb_begin korvelin-signal signal "$@"
install -D -m 0644 packaging/debian/korvelin-signal.service "$root/lib/systemd/system/korvelin-signal.service"
install -D -m 0600 packaging/debian/default "$root/etc/default/korvelin-signal"
install -D -m 0644 README.md "$doc/README.md"
install -D -m 0644 docs/operating-relay.md "$doc/operating-relay.md"
install -D -m 0644 deploy/nginx/korvelin-signal.conf "$doc/examples/nginx/korvelin-signal.conf"
install -D -m 0644 deploy/caddy/Caddyfile "$doc/examples/caddy/Caddyfile"
install -D -m 0644 deploy/coturn/turnserver.conf "$doc/examples/coturn/turnserver.conf"

depends=$(deb_shlibs "$work" korvelin-signal root/usr/bin/korvelin-signal)

mkdir -p "$root/DEBIAN"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$root/DEBIAN/"
echo /etc/default/korvelin-signal > "$root/DEBIAN/conffiles"
deb_control korvelin-signal "$depends" <<DESCRIPTION
Korvelin signalling relay for browser remote desktop sessions
 A small HTTP server that holds the sealed handshake messages two Korvelin
 pages exchange before they connect peer to peer, and serves the viewer
 page. It speaks plain HTTP on loopback and is meant to run behind a TLS
 reverse proxy (examples for nginx and Caddy are included). It can hand out
 short-lived credentials of a TURN server that shares its secret (an example
 configuration of coturn is included).
DESCRIPTION

deb_build "$root" "$out" "korvelin-signal_${version}_${arch}.deb"
