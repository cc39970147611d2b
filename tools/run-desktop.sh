#!/usr/bin/env bash
# Installs what is missing (build packages, Chromium, CJK fonts), builds korvelin-desktop and starts it in the
# current X session: tools/run-desktop.sh. Chromium's sandbox cannot run as root; started by root (and without
# KORVELIN_BROWSER set), the window gets --no-sandbox, and the script says so.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ]; then
  echo "run-desktop.sh: no X session (DISPLAY is not set). Run it in a terminal of your desktop session." >&2
  exit 1
fi
tools/setup.sh --desktop
# A build folder that exists keeps its settings (tests on or off); a new one is a release without tests.
[ -f build/linux/CMakeCache.txt ] || cmake --preset linux -DKORVELIN_TESTS=OFF >/dev/null
cmake --build build/linux --target korvelin-desktop
if [ "$(id -u)" -eq 0 ] && [ -z "${KORVELIN_BROWSER:-}" ]; then
  for browser in chromium chromium-browser google-chrome microsoft-edge; do
    if command -v "$browser" >/dev/null; then
      export KORVELIN_BROWSER="$browser --no-sandbox"
      break
    fi
  done
  echo "Running as root: Chromium's sandbox does not run as root, so the window starts without it" \
       "(KORVELIN_BROWSER=\"${KORVELIN_BROWSER:-}\"). Run as an ordinary user to keep the sandbox."
fi
echo "Korvelin desktop on $DISPLAY: close its window or press Ctrl+C to end it."
exec build/linux/src/desktop/korvelin-desktop
