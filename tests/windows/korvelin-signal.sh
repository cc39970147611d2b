#!/usr/bin/env bash
# The Windows build of korvelin-signal under Wine, for tests that start the program by path:
#   KORVELIN_SIGNAL=tests/windows/korvelin-signal.sh KORVELIN_SIGNAL_WINDOWS=1 node --test tests/integration/signal.test.mjs
build="$(cd "$(dirname "$0")/../.." && pwd)/build/windows"
exec "$build/../../tools/wine-run.sh" --prefix="$build/wine" "$build/src/signal/korvelin-signal.exe" "$@"
