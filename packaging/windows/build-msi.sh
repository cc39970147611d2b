#!/usr/bin/env bash
# Builds the Windows installer Korvelin-<version>.msi from the cross-built Korvelin.exe with msitools' wixl:
# a per-user package (no administrator) under %LOCALAPPDATA%\Programs\Korvelin with a Start-menu shortcut
# 沃岚 and an entry in the installed programs; any other version is replaced in place.
#
#   packaging/windows/build-msi.sh [--exe PATH] [--version X.Y.Z] [--out DIR]
#                                  [--sign-cert CERT.pem --sign-key KEY.pem [--sign-pass-file FILE]]
#
# Without --exe it builds Korvelin.exe first (the "windows" CMake preset, only that target); without
# --version the project's version. With a certificate and key the package is signed with osslsigncode
# (Authenticode, SHA-256); the key's password, if any, is read from a file, never from the command line.
set -euo pipefail
cd "$(dirname "$0")/../.."
exe="" version="" out="build/msi" cert="" key="" passfile=""
while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --sign-cert) cert="$2"; shift 2 ;;
    --sign-key) key="$2"; shift 2 ;;
    --sign-pass-file) passfile="$2"; shift 2 ;;
    *) echo "usage: $0 [--exe PATH] [--version X.Y.Z] [--out DIR] [--sign-cert CERT --sign-key KEY [--sign-pass-file FILE]]" >&2
       exit 2 ;;
  esac
done
if [ -n "$cert$key" ] && { [ -z "$cert" ] || [ -z "$key" ]; }; then
  echo "signing needs both --sign-cert and --sign-key" >&2; exit 2
fi
if [ -z "$exe" ]; then
  cmake --preset windows >/dev/null
  cmake --build build/windows --target Korvelin -j"${KORVELIN_JOBS:-2}"
  exe=build/windows/src/desktop/Korvelin.exe
fi
[ -n "$version" ] || version=$(sed -n 's/^project(korvelin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# Windows Installer compares the first three fields (each at most 255.255.65535).
[[ "$version" =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,5}$ ]] || { echo "not a package version: '$version'" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sign() {  # sign IN OUT
  local pass=()
  [ -z "$passfile" ] || pass=(-readpass "$passfile")
  osslsigncode sign -certs "$cert" -key "$key" "${pass[@]}" -h sha256 -n "Korvelin" -i "https://korvelin.net/" \
    -in "$1" -out "$2" >/dev/null
}
# The program is signed too, so that the installed file carries the signature, not only the package.
if [ -n "$cert" ]; then sign "$exe" "$work/Korvelin.exe"; else cp "$exe" "$work/Korvelin.exe"; fi
mkdir -p "$out"
msi="$out/Korvelin-$version.msi"
# wixl takes sources relative to the .wxs file.
cp packaging/windows/korvelin.wxs "$work/"
wixl -a x64 -D Version="$version" -o "$work/package.msi" "$work/korvelin.wxs"

# The shortcut's name. The database takes code page 936 (GBK, on every Windows) so that the name is stored as
# such, then the name is set in the short|long form of a file name (the short one for 8.3-only volumes).
printf '\r\n\r\n936\t_ForceCodepage\r\n' > "$work/codepage.idt"
msibuild "$work/package.msi" -i "$work/codepage.idt"
msibuild "$work/package.msi" -q "UPDATE Shortcut SET Name = 'Korvelin|沃岚' WHERE Shortcut = 'StartMenuShortcut'"

if [ -n "$cert" ]; then
  sign "$work/package.msi" "$work/signed.msi"
  mv "$work/signed.msi" "$work/package.msi"
fi
mv "$work/package.msi" "$msi"
echo "$msi"
