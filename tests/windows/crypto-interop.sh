#!/usr/bin/env bash
# P-256 keys and signatures cross between our crypto build and the openssl tool, both ways:
#   crypto-interop.sh TOOL [RUNNER...]
# TOOL is the ecdsa_interop program, run through RUNNER (tools/wine-run.sh for the Windows build, nothing for
# the Linux one).
set -euo pipefail
trap 'echo "crypto-interop: failed: $BASH_COMMAND (line $LINENO)" >&2' ERR
tool=$1
shift
runner=("$@")
n=24  # enough signatures that both sides see integers with a high first bit and, often, short ones
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/ours" "$work/theirs"
point() { openssl ec -inform DER -in "$1" -pubout -outform DER -conv_form compressed 2>/dev/null | tail -c 33; }

# Ours -> openssl: our SEC 1 key is a consistent key that openssl re-encodes to the same bytes, and gives our
# compressed point; openssl verifies our signatures.
"${runner[@]}" "$tool" make "$work/ours" $n
openssl ec -inform DER -in "$work/ours/key.der" -check -noout 2>/dev/null
openssl ec -inform DER -in "$work/ours/key.der" -outform DER 2>/dev/null | cmp - "$work/ours/key.der"
point "$work/ours/key.der" | cmp - "$work/ours/point.bin"
openssl ec -inform DER -in "$work/ours/key.der" -pubout -out "$work/ours/pub.pem" 2>/dev/null
for ((i = 0; i < n; i++)); do
  openssl dgst -sha256 -verify "$work/ours/pub.pem" -signature "$work/ours/$i.sig" "$work/ours/$i.msg" >/dev/null
done

# openssl -> ours: the tool reads openssl's key and point and verifies its signatures (refusing other messages
# and altered signatures), then signs with that key; openssl verifies those signatures.
openssl ecparam -name prime256v1 -genkey -noout -outform DER -out "$work/theirs/key.der"
point "$work/theirs/key.der" >"$work/theirs/point.bin"
openssl ec -inform DER -in "$work/theirs/key.der" -pubout -out "$work/theirs/pub.pem" 2>/dev/null
for ((i = 0; i < n; i++)); do
  printf 'interop message %d' $i >"$work/theirs/$i.msg"
  openssl dgst -sha256 -sign "$work/theirs/key.der" -keyform DER -out "$work/theirs/$i.sig" "$work/theirs/$i.msg"
done
"${runner[@]}" "$tool" check "$work/theirs" $n
for ((i = 0; i < n; i++)); do
  openssl dgst -sha256 -verify "$work/theirs/pub.pem" -signature "$work/theirs/$i.ours" "$work/theirs/$i.msg" >/dev/null
done
echo "ECDSA interop: $n signatures each way verified"
