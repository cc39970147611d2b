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
binary="" out="build/deb"
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) echo "usage: $0 [--binary PATH] [--out DIR]" >&2; exit 2 ;;
  esac
done
if [ -z "$binary" ]; then
  cmake --preset linux >/dev/null
  cmake --build build/linux --target korvelin-desktop -j"${KORVELIN_JOBS:-2}"
  binary=build/linux/src/desktop/korvelin-desktop
fi

. packaging/deb-common.sh
version=$(deb_version)
arch=$(deb_arch)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
umask 022
install -D -m 0755 "$binary" "$root/usr/bin/korvelin-desktop"
strip --strip-unneeded "$root/usr/bin/korvelin-desktop"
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
doc="$root/usr/share/doc/korvelin-desktop"
install -D -m 0644 docs/desktop.md "$doc/desktop.md"
find "$root/usr/share" -type f -exec chmod 0644 {} +

depends=$(deb_shlibs "$work" korvelin-desktop root/usr/bin/korvelin-desktop)
# The window: any of the browsers the program looks for on PATH.
depends="$depends, chromium | chromium-browser | google-chrome-stable | microsoft-edge-stable"
mkdir -p "$root/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<CONTROL
Package: korvelin-desktop
Version: $version
Architecture: $arch
Maintainer: Korvelin developers <dev@korvelin.net>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Homepage: https://korvelin.net/
Description: Korvelin remote desktop for Linux/X11 hosts
 Shares this X11 desktop with someone in a browser: a one-time invitation
 or a long-term pair code, a six-digit code to compare, then the screen,
 and with your consent the mouse, the keyboard and files, peer to peer
 over WebRTC. The same window also connects to another computer. Its
 window is a Chromium-family browser in app mode.
CONTROL

deb_build "$root" "$out" "korvelin-desktop_${version}_${arch}.deb"
