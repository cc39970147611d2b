#!/usr/bin/env bash
# Glass-to-glass latency and dense-text frame rate, inside a private network namespace (needs root).
#   bench/desktop/glass-to-glass.sh [samples] [seconds of moving text]
# Needs build/linux with the targets korvelin-desktop and korvelin-xbench, and Debian's Chromium.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec tests/support/netns.sh node bench/desktop/glass-to-glass.mjs "$@"
