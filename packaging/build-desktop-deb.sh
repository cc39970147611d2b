#!/usr/bin/env bash
# Builds the Debian package of the Linux desktop program: korvelin-desktop_<version>_<arch>.deb with
# /usr/bin/korvelin-desktop, its menu entry (.desktop) with the icon in the hicolor sizes, a man page, and
# the program's documentation. It depends on a Chromium-family browser, the program's window.
#
#   packaging/build-desktop-deb.sh [--binary PATH] [--out DIR]
#
# Without --binary it builds the program first (the "linux" CMake preset, only that target). Needs
# rsvg-convert (librsvg2-bin) for the icons.
set -euo pipefail
cd "$(dirname "$0")/.."
. packaging/deb-common.sh
deb_begin korvelin-desktop desktop "$@"
install -D -m 0644 packaging/desktop/korvelin-desktop.desktop "$root/usr/share/applications/korvelin-desktop.desktop"
# The icon: the pages' mark, drawn at the sizes desktops look for, and as it is for those that scale.
icons="$root/usr/share/icons/hicolor"
for size in 16 24 32 48 64 128 256; do
  mkdir -p "$icons/${size}x${size}/apps"
  rsvg-convert --width=$size --height=$size --format=png --output="$icons/${size}x${size}/apps/korvelin.png" web/mark.svg
done
install -D -m 0644 web/mark.svg "$icons/scalable/apps/korvelin.svg"
mkdir -p "$root/usr/share/man/man1"
gzip -9n < packaging/desktop/korvelin-desktop.1 > "$root/usr/share/man/man1/korvelin-desktop.1.gz"
install -D -m 0644 docs/desktop.md "$doc/desktop.md"
find "$root/usr/share" -type f -exec chmod 0644 {} +

depends=$(deb_shlibs "$work" korvelin-desktop root/usr/bin/korvelin-desktop)
# The window: any of the browsers the program looks for on PATH.
depends="$depends, chromium | chromium-browser | google-chrome-stable | microsoft-edge-stable"
deb_control korvelin-desktop "$depends" <<DESCRIPTION
Korvelin remote desktop for Linux/X11 hosts
 Shares this X11 desktop with someone in a browser: a one-time invitation
 or a long-term pair code, a six-digit code to compare, then the screen,
 and with your consent the mouse, the keyboard and files, peer to peer
 over WebRTC. The same window also connects to another computer. Its
 window is a Chromium-family browser in app mode.
DESCRIPTION

deb_build "$root" "$out" "korvelin-desktop_${version}_${arch}.deb"
