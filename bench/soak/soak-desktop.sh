#!/usr/bin/env bash
# Soak of one desktop session: the real korvelin-desktop on Xvfb with its Chromium window, a korvelin-signal
# relay, and a viewer streaming the screen and sending input for N minutes (default 10); see
# bench/soak/soak-desktop.mjs. Runs inside a private network namespace like the end-to-end tests (needs root or
# sudo). Needs the release build of korvelin-desktop, korvelin-signal and korvelin-xprobe:
#   cmake --build build/linux --target korvelin-desktop korvelin-signal korvelin-xprobe
# Usage: bench/soak/soak-desktop.sh [--minutes N | --seconds N] [--every S]
set -euo pipefail
cd "$(dirname "$0")/../.."
netns=tests/support/netns.sh
[ "$(id -u)" -eq 0 ] || netns="sudo -E $netns"
exec $netns node bench/soak/soak-desktop.mjs "$@"
