#!/usr/bin/env bash
# Builds the Debian package of the desktop program, installs it on this machine, checks what it installed
# (program, menu entry, icons, man page, dependencies), starts the installed program from its menu entry's
# command on a private Xvfb, then removes and purges it. Needs root (uses sudo otherwise). The window is a
# stand-in browser that hands over the window address, so the program is driven over HTTP.
#   tests/deploy/desktop-package.sh [path of a built korvelin-desktop]
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "$(id -u)" -ne 0 ]; then exec sudo -E "$0" "$@"; fi
binary=${1:-build/linux/src/desktop/korvelin-desktop}
. tests/support/dpkg.sh
status() { status_of korvelin-desktop; }
entry=/usr/share/applications/korvelin-desktop.desktop
icons=/usr/share/icons/hicolor

out=$(mktemp -d)
xvfb="" program=""
cleanup() {
  [ -z "$program" ] || kill "$program" 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  [ ! -f "$out/launcher.pid" ] || kill "$(cat "$out/launcher.pid")" 2>/dev/null || true
  rm -rf "$out"
  [ -z "$(status)" ] || dpkg --purge korvelin-desktop >/dev/null 2>&1 || true
}
trap cleanup EXIT
[ -z "$(status)" ] || dpkg_ --purge korvelin-desktop  # left over from an interrupted run

deb=$(packaging/build-desktop-deb.sh --binary "$binary" --out "$out")
check "the package is named korvelin-desktop_<version>_<arch>.deb" \
  test "$(basename "$deb")" = "korvelin-desktop_$(sed -n 's/^project(korvelin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)_$(dpkg --print-architecture).deb"
depends=$(dpkg-deb -f "$deb" Depends)
check "it depends on a Chromium-family browser" grep -q 'chromium | chromium-browser | google-chrome-stable | microsoft-edge-stable' <<<"$depends"
check "the package installs" dpkg_ -i "$deb"
check "dpkg reports it installed" test "$(status)" = "install ok installed"
check "the program is /usr/bin/korvelin-desktop, 755 root" test "$(mode /usr/bin/korvelin-desktop)" = "755 root:root"
check "the menu entry is 644 root" test "$(mode $entry)" = "644 root:root"
validate=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $validate"
check "desktop-file-validate finds nothing to say" test -z "$validate"
check "the entry is named 沃岚 in Chinese" grep -qx 'Name\[zh_CN\]=沃岚' "$entry"
check "the entry runs the program" test "$(sed -n 's/^Exec=//p' "$entry")" = korvelin-desktop
# Each PNG is the size its folder says (width and height from the PNG header).
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'; }
for size in 16 24 32 48 64 128 256; do
  check "the ${size}px icon is a ${size}x${size} PNG" test "$(png_size "$icons/${size}x${size}/apps/korvelin.png")" = "${size}x${size}"
done
check "the scalable icon is the mark" cmp -s web/mark.svg "$icons/scalable/apps/korvelin.svg"
check "the entry's icon is the one installed" test "$(sed -n 's/^Icon=//p' "$entry")" = korvelin
manual=$(MANWIDTH=200 man -l /usr/share/man/man1/korvelin-desktop.1.gz 2>/dev/null)
check "the man page names the browser setting and the root case" grep -q 'KORVELIN_BROWSER="chromium --no-sandbox"' <<<"$manual"

# The installed program from the entry's command, on a private X display, as a user with its own home.
mkdir -p "$out/home" "$out/window"
cat > "$out/browser" <<'BROWSER'
#!/bin/sh
# The stand-in window: records the window address from the launch page, then stays until it is ended.
out=$(dirname "$0")/window
echo $$ > "$out/../launcher.pid"
for a; do case "$a" in --app=file://*) page="${a#--app=file://}";; esac; done
sed -n 's/.*location.replace("\([^"]*\)").*/\1/p' "$page" > "$out/address.tmp"
mv "$out/address.tmp" "$out/address"
while :; do sleep 1; done
BROWSER
chmod +x "$out/browser"
exec 3< <(Xvfb -displayfd 4 -nolisten tcp -screen 0 1280x800x24 4>&1 >/dev/null 2>&1)
xvfb=$!
read -r display <&3
command=$(sed -n 's/^Exec=//p' "$entry")
HOME="$out/home" DISPLAY=":$display" KORVELIN_BROWSER="$out/browser" "$command" 2>"$out/stderr" &
program=$!
for _ in $(seq 600); do
  if [ -s "$out/window/address" ] || [ ! -d "/proc/$program" ]; then break; fi
  sleep 0.1
done
address=$(cat "$out/window/address" 2>/dev/null || true)
[[ "$address" =~ ^http://(127\.0\.0\.1:[0-9]+)/desktop/#([A-Za-z0-9_-]{43})$ ]] || fail "no window address: $(cat "$out/stderr")"
host=${BASH_REMATCH[1]} key=${BASH_REMATCH[2]}
page=$(curl -sf "http://$host/desktop/")
check "the installed program serves the window's page" grep -q '沃岚' <<<"$page"
info=$(curl -sf -X POST -H "Origin: http://$host" -H "X-Desktop-Key: $key" -d '{}' "http://$host/native/info")
check "and answers the window's native calls" grep -q '"monitors":1' <<<"$info"
kill -TERM "$program"
code=0; wait "$program" || code=$?
program=""
check "SIGTERM ends it with status 0" test "$code" = 0

check "the package is removed" dpkg_ -r korvelin-desktop
check "removal takes the program, the entry, the icons and the man page" \
  test ! -e /usr/bin/korvelin-desktop -a ! -e "$entry" -a ! -e "$icons/48x48/apps/korvelin.png" -a ! -e /usr/share/man/man1/korvelin-desktop.1.gz
check "the package is purged" dpkg_ -P korvelin-desktop
check "nothing is left" test -z "$(status)" -a ! -e /usr/share/doc/korvelin-desktop
check "the user's own files stay" test -d "$out/home/.config/Korvelin"
echo "Desktop package: all checks passed"
