#!/usr/bin/env bash
# Installs what building Korvelin needs on Debian 12 (only what is missing); with --tests what testing needs
# too, then the npm packages from the lock file; with --desktop what running the desktop program needs. Uses
# sudo when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

build_packages=(cmake ninja-build g++ pkg-config libboost1.81-dev libssl-dev libturbojpeg0-dev
  libjpeg62-turbo-dev libx11-dev libxext-dev libxtst-dev libxrandr-dev libxss-dev libxdamage-dev)
build_packages+=(libhiredis-dev)  # the signal program's Redis store
build_packages+=(libx11-xcb-dev)  # the X11 injector's one request that is answered while the input goes on
build_packages+=(libxfixes-dev libxi-dev zlib1g-dev libwebp-dev)  # the screen stream: cursor, pointer, PNG, WebP
test_packages=(googletest libgtest-dev libgmock-dev xvfb x11-utils x11-xserver-utils xdotool chromium fonts-noto-cjk coturn
  nodejs npm iproute2 nftables util-linux openssl nginx-light caddy systemd dpkg-dev)
test_packages+=(libnss3-tools)  # certutil: browsers in the NAT tests trust a test CA
test_packages+=(redis-server redis-tools)  # several signal programs on one Redis
# The Windows build (MinGW-w64 with posix threads; rsvg-convert renders Korvelin.exe's icon) and Wine to run
# its tests; GoogleTest is built from the googletest sources above.
windows_packages=(g++-mingw-w64-x86-64-posix librsvg2-bin wine64 wine xvfb)
# The fuzz preset: clang with libFuzzer and the sanitizer runtimes.
test_packages+=(clang libclang-rt-14-dev)
# The installers: the Windows package (wixl; msitools to fix it up and read it back; osslsigncode to sign it),
# the Linux desktop package's checks.
installer_packages=(wixl msitools osslsigncode desktop-file-utils man-db curl)
# Running the desktop program (tools/run-desktop.sh): its window is Chromium, its pages are Chinese.
desktop_packages=(chromium fonts-noto-cjk)
want=("${build_packages[@]}")
[ "${1:-}" = "--tests" ] && want+=("${test_packages[@]}" "${windows_packages[@]}" "${installer_packages[@]}")
[ "${1:-}" = "--desktop" ] && want+=("${desktop_packages[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node 20 or later is needed for the tests; a preinstalled node counts.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs/}"); missing=("${missing[@]/npm/}")
fi
missing=($(printf '%s\n' "${missing[@]}" | sed '/^$/d'))
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -o DPkg::Lock::Timeout=600
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
if [ "${1:-}" = "--tests" ]; then
  npm ci --no-audit --no-fund
fi
# promtool lints the signal program's metrics. Only the tool is taken from Debian's prometheus package (19 MB,
# a few seconds): installing the package would also start a Prometheus server on machines that run systemd.
if [ "${1:-}" = "--tests" ] && ! command -v promtool >/dev/null && [ ! -x build/tools/promtool ]; then
  mkdir -p build/tools/deb
  (cd build/tools/deb && apt-get download prometheus 2>/dev/null) ||
    { $sudo apt-get update -o DPkg::Lock::Timeout=600 && (cd build/tools/deb && apt-get download prometheus); }
  dpkg-deb --fsys-tarfile build/tools/deb/prometheus_*.deb | tar -x -C build/tools --strip-components=3 ./usr/bin/promtool
  rm -rf build/tools/deb
fi
