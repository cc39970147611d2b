#!/usr/bin/env bash
# tools/run-desktop.sh as root on a private Xvfb: it builds and starts korvelin-desktop, and gives the window
# Chromium's --no-sandbox itself, saying so. The chromium it finds on PATH is a stand-in that records its
# arguments and the window address, so the started program is then driven over HTTP. Needs root (sudo
# otherwise) and a configured build/linux.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "$(id -u)" -ne 0 ]; then exec sudo -E "$0" "$@"; fi
. tests/support/dpkg.sh  # check and fail

out=$(mktemp -d)
xvfb="" script=""
cleanup() {
  [ -z "$script" ] || kill "$script" 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  [ ! -f "$out/browser.pid" ] || kill "$(cat "$out/browser.pid")" 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT
mkdir -p "$out/bin" "$out/home"
cat > "$out/bin/chromium" <<BROWSER
#!/bin/sh
echo \$\$ > '$out/browser.pid'
printf '%s\n' "\$@" > '$out/args'
for a; do case "\$a" in --app=file://*) page="\${a#--app=file://}";; esac; done
sed -n 's/.*location.replace("\\([^"]*\\)").*/\\1/p' "\$page" > '$out/address.tmp'
mv '$out/address.tmp' '$out/address'
while :; do sleep 1; done
BROWSER
chmod +x "$out/bin/chromium"

check "without an X session it says so and ends" \
  sh -c 'env -u DISPLAY tools/run-desktop.sh 2>&1 >/dev/null | grep -q "no X session"'

exec 3< <(Xvfb -displayfd 4 -nolisten tcp -screen 0 1280x800x24 4>&1 >/dev/null 2>&1)
xvfb=$!
read -r display <&3
env -u KORVELIN_BROWSER HOME="$out/home" DISPLAY=":$display" PATH="$out/bin:$PATH" tools/run-desktop.sh >"$out/stdout" 2>&1 &
script=$!
# The first run may build the program: the bound is generous, and only keeps a broken run from hanging.
for _ in $(seq 3000); do
  if [ -s "$out/address" ] || [ ! -d "/proc/$script" ]; then break; fi
  sleep 0.1
done
address=$(cat "$out/address" 2>/dev/null || true)
[[ "$address" =~ ^http://(127\.0\.0\.1:[0-9]+)/desktop/#[A-Za-z0-9_-]{43}$ ]] || fail "no window address: $(cat "$out/stdout")"
host=${BASH_REMATCH[1]}
check "as root it says the window goes without the sandbox" grep -q "Running as root: .*--no-sandbox" "$out/stdout"
check "and starts the window with --no-sandbox" grep -qx -- '--no-sandbox' "$out/args"
check "the program it started serves the window's page" sh -c "curl -sf 'http://$host/desktop/' | grep -q '沃岚'"
kill -TERM "$script"
code=0; wait "$script" || code=$?
script=""
check "SIGTERM ends it with status 0" test "$code" = 0
echo "run-desktop.sh: all checks passed"
