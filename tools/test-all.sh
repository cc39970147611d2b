#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: C++ unit and integration tests (release,
# AddressSanitizer/UBSan, and the Windows cross build under Wine), node tests against the real signal
# program, and the browser tests inside a private network namespace (needs root, or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --tests
jobs=$(nproc)

cmake --preset linux
cmake --build build/linux -j"$jobs"
ctest --preset linux -j"$jobs"

# The Windows cross build; its test programs run under Wine in one reused prefix (build/windows/wine).
cmake --preset windows
cmake --build build/windows -j"$jobs"
ctest --preset windows -j"$jobs"
# The Windows signal program passes the Linux one's black-box tests. Wine is started first and kept for a
# while, so no test waits for its start.
KORVELIN_WINE_LINGER=15 tools/wine-run.sh --prefix="$PWD/build/windows/wine" cmd.exe /c exit
KORVELIN_SIGNAL="$PWD/tests/windows/korvelin-signal.sh" KORVELIN_SIGNAL_WINDOWS=1 node --test tests/integration/signal.test.mjs \
  tests/integration/signal-downloads.test.mjs
# Korvelin.exe as a file, the real program (scripted window host) under Wine, driven from Linux, and the
# Windows installer under Wine's msiexec.
node --test --test-concurrency=1 tests/windows/

node --test tests/web/ tests/integration/ tests/deploy/
# The Debian package: built, installed, checked and purged on this machine (as root).
tests/deploy/package.sh build/linux/src/signal/korvelin-signal
# The desktop program's Debian package the same way, its installed program started on a private Xvfb; then
# tools/run-desktop.sh as root (the window without Chromium's sandbox, said so).
tests/deploy/desktop-package.sh build/linux/src/desktop/korvelin-desktop
tests/deploy/run-desktop.sh

netns="tests/support/netns.sh"
[ "$(id -u)" -eq 0 ] || netns="sudo -E $netns"
$netns node --test --test-concurrency=1 tests/e2e/
# The network scenes on their own, shorter step: the link emulator, then sessions over impaired links
# (2 MiB files here; bench/network/impaired-links.sh moves 20 MiB).
$netns node --test --test-concurrency=1 tests/network/

if [ "${KORVELIN_SKIP_ASAN:-}" != 1 ]; then
  cmake --preset linux-asan
  cmake --build build/linux-asan -j"$jobs"
  ctest --preset linux-asan -j"$jobs"
  # The orderly stop, under the sanitizers: nothing is used after its io_context has gone.
  KORVELIN_SIGNAL="$PWD/build/linux-asan/src/signal/korvelin-signal" node --test tests/integration/signal-stop.test.mjs
fi
# Every fuzz target briefly, from its seed corpus (fuzz/fuzz.sh runs them longer).
fuzz/fuzz.sh "${KORVELIN_FUZZ_SECONDS:-15}"
echo "All tests passed."
