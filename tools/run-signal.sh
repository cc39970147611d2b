#!/usr/bin/env bash
# Installs what is missing, builds a release and runs the signal program on 127.0.0.1:8787.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset linux -DKORVELIN_TESTS=OFF >/dev/null
cmake --build build/linux --target korvelin-signal
echo "Korvelin signal: http://127.0.0.1:8787/"
exec build/linux/src/signal/korvelin-signal -listen 127.0.0.1:8787 "$@"
