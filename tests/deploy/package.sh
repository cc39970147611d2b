#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine, checks what it installed and its systemd unit,
# then removes and purges it. Needs root (uses sudo otherwise). The unit is verified, not started.
#   tests/deploy/package.sh [path of a built korvelin-signal]
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "$(id -u)" -ne 0 ]; then exec sudo -E "$0" "$@"; fi
binary=${1:-build/linux/src/signal/korvelin-signal}
unit=/lib/systemd/system/korvelin-signal.service
defaults=/etc/default/korvelin-signal
wants=/etc/systemd/system/multi-user.target.wants/korvelin-signal.service

. tests/support/dpkg.sh
status() { status_of korvelin-signal; }

out=$(mktemp -d)
trap 'rm -rf "$out"; [ -z "$(status)" ] || dpkg --purge korvelin-signal >/dev/null 2>&1 || true' EXIT
[ -z "$(status)" ] || dpkg_ --purge korvelin-signal  # left over from an interrupted run

deb=$(packaging/build-deb.sh --binary "$binary" --out "$out")
check "the package installs" dpkg_ -i "$deb"
check "dpkg reports it installed" test "$(status)" = "install ok installed"
check "the program is /usr/bin/korvelin-signal, 755 root" test "$(mode /usr/bin/korvelin-signal)" = "755 root:root"
check "the environment file is 600 root" test "$(mode $defaults)" = "600 root:root"
check "the environment file is a conffile" grep -q "^ $defaults " <(dpkg-query -W -f='${Conffiles}\n' korvelin-signal)
check "the unit is 644 root" test "$(mode $unit)" = "644 root:root"
examples=/usr/share/doc/korvelin-signal/examples
check "the coturn example is shipped as documentation, unchanged" cmp -s deploy/coturn/turnserver.conf "$examples/coturn/turnserver.conf"
check "and readable by all" test "$(mode $examples/coturn/turnserver.conf)" = "644 root:root"
usage=$(/usr/bin/korvelin-signal -h 2>&1) || fail "the installed program's -h"
check "the installed program runs and names its options" grep -q -- '-listen' <<<"$usage"

# systemd-analyze verify answers 0 even for unknown keys and bad values: its output must be empty too.
verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
check "systemd-analyze verify finds nothing to say" test -z "$verify"
score=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "# systemd-analyze security --offline=yes: exposure $score"
check "the exposure score is below 2.0" awk -v s="$score" 'BEGIN { exit !(s != "" && s < 2.0) }'

# The environment file as systemd reads it: the options split at spaces, the key empty, and the public
# setting docs/operating-relay.md recommends: loopback behind the local proxy, trusted to name the client, with
# per-client limits on.
read_defaults() { env -i sh -c ". $defaults; printf '%s|%s' \"\$KORVELIN_CREATE_KEY\" \"\$KORVELIN_SIGNAL_OPTS\""; }
opts=$(read_defaults)
public="-listen 127.0.0.1:8787 -trusted-proxies 127.0.0.1,::1 -proxy-header X-Forwarded-For -client-rooms 8 -client-tickets 4 -client-polls 16 -client-create-rate 20"
check "the environment file sets no key and the public setting" test "$opts" = "|$public"
check "the environment file tells how to offer the Windows installer" grep -q -- '-downloads /srv/korvelin-signal/downloads' "$defaults"
check "and so does the documentation" grep -q -- '-downloads' /usr/share/doc/korvelin-signal/operating-relay.md
# shellcheck disable=SC2086 # split at spaces, as systemd does
accepts() { /usr/bin/korvelin-signal $public -h >/dev/null 2>&1; }
check "the program accepts the shipped options" accepts

# Upgrades keep an operator's edits: to a version whose shipped file is the same, silently; to one whose
# shipped file changed, with dpkg's usual choice (here: keep mine, as apt's noninteractive upgrades do).
# The later versions are this package repacked with a higher version (and an extra line in the file).
repack() {  # repack VERSION [extra line for the environment file]
  local dir="$out/repack-$1"
  dpkg-deb -R "$deb" "$dir"
  sed -i "s/^Version: .*/Version: $1/" "$dir/DEBIAN/control"
  [ -z "${2:-}" ] || echo "$2" >> "$dir/etc/default/korvelin-signal"
  dpkg-deb --root-owner-group -b "$dir" "$out/korvelin-signal_$1.deb" >/dev/null
  echo "$out/korvelin-signal_$1.deb"
}
mine='KORVELIN_SIGNAL_OPTS="-listen 127.0.0.1:9999 -origins https://viewer.example"'
sed -i "s|^KORVELIN_SIGNAL_OPTS=.*|$mine|" "$defaults"
check "an upgrade installs" dpkg_ -i "$(repack 999.0)"
check "the upgrade keeps the edited environment file" grep -qx -- "$mine" "$defaults"
check "and its mode" test "$(mode $defaults)" = "600 root:root"
check "an upgrade with a changed shipped file installs" \
  dpkg_ --force-confdef --force-confold -i "$(repack 999.1 '# a later release')"
check "that upgrade keeps the edited file too" grep -qx -- "$mine" "$defaults"
check "and leaves the new shipped file beside it" grep -qx '# a later release' "$defaults.dpkg-dist"
check "the edited file stays 600 root" test "$(mode $defaults)" = "600 root:root"

systemctl enable korvelin-signal.service >/dev/null 2>&1
check "an administrator can enable the unit" test -L "$wants"
check "the package is removed" dpkg_ -r korvelin-signal
check "removal leaves only the conffile" test "$(status)" = "deinstall ok config-files"
check "removal takes the program, the unit and its enable link" \
  test ! -e /usr/bin/korvelin-signal -a ! -e "$unit" -a ! -L "$wants" -a ! -e /usr/share/doc/korvelin-signal
check "removal keeps the environment file" test -e "$defaults"
check "the package is purged" dpkg_ -P korvelin-signal
check "nothing is left" test -z "$(status)" -a ! -e "$defaults" -a ! -e "$defaults.dpkg-dist"
echo "Debian package: all checks passed"
