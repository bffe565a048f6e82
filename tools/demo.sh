#!/usr/bin/env bash
# The demo: skftool against a virtual token. Every step is its own run of
# skftool --virtual; the token's state lives in a temporary store shared by
# the steps, so each step sees what the ones before it did.
#
#   tools/demo.sh [BUILD_DIR]     (default build/default)
set -euo pipefail
build=${1:-build/default}
tool=$build/tools/skftool
if [[ ! -x $tool ]]; then
  echo "skftool not built: $tool (run cmake --build --preset default)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/skf-demo.XXXXXX")
# SKF_DEMO_TRACE=FILE keeps the token's trace of the whole demo (the fuzz
# corpora are made from it).
trap '[[ -z ${SKF_DEMO_TRACE:-} ]] || cp "$trace" "$SKF_DEMO_TRACE"; rm -rf "$work"' EXIT
store=$work/store
trace=$work/trace.log

# One step: a title, the command line as a user would type it, its output.
title() {
  printf '\n== %s\n$ skftool --virtual' "$1"
  shift
  printf ' %q' "$@"
  printf '\n'
}
skftool() { "$tool" --virtual --virtual-store "$store" --trace "$trace" "$@"; }
step() {
  title "$@"
  skftool "${@:2}"
}

printf 'hello' > "$work/hello.txt"
echo "skftool demo: a virtual token served on a private temporary bus"
step "The tokens present" list
step "Device information" info
step "32 random bytes from the token" random 32
step "A new label" label "skf demo" && echo "(label set)"
title "The label as the token reports it" info
skftool info | grep '^label:'

# An application with its PINs (the demo passes them as options; without
# --pin skftool asks without echo).
step "A new application with an administrator and a user PIN" \
  app create DEMO --admin-pin 12345678 --user-pin 87654321 --retries 5 --rights anyone
step "The applications on the token" app list
title "A wrong user PIN: the token counts the try" pin verify --app DEMO --pin 11112222
skftool pin verify --app DEMO --pin 11112222 || true
step "The right user PIN" pin verify --app DEMO --pin 87654321
step "The user PIN's counters after the right PIN" pin info --app DEMO --user
step "A new user PIN (sent enciphered, with a MAC the token computes)" \
  pin change --app DEMO --old-pin 87654321 --new-pin 24681357
step "The administrator gives the user another PIN" \
  pin unblock --app DEMO --admin-pin 12345678 --new-pin 87654321
step "Device authentication with the factory default key" devauth

# A container with an SM2 key pair made on the token, a signature, and an
# independent check of it.
step "A container" container create --app DEMO --pin 87654321 SIGNER
step "An SM2 key pair generated on the token (public key as PEM)" \
  key gen sm2 --app DEMO --container SIGNER --pin 87654321 --out "$work/sm2.pem"
cat "$work/sm2.pem"
step "The container now holds an SM2 key pair" container info --app DEMO SIGNER
step "The token signs SM3(Z || \"hello\")" \
  sign --app DEMO --container SIGNER --pin 87654321 --out "$work/sig.bin" @"$work/hello.txt"
step "The token verifies the signature with the exported public key" \
  verify --pubkey "$work/sm2.pem" @"$work/hello.txt" @"$work/sig.bin"
step "An RSA key pair in a second container" \
  key gen rsa --app DEMO --container RSA2048 --create --bits 2048 --pin 87654321 --out "$work/rsa.pem"
head -n 2 "$work/rsa.pem"
step "The containers" container list --app DEMO

# Files, digests and session-key cryptography, all computed on the token.
step "A 64-byte file anyone may read and the user may write" \
  file create --app DEMO --user-pin 87654321 --read anyone --write user notes.txt 64 && echo "(created)"
step "Writing it (as the logged-in user)" \
  file write --app DEMO --user-pin 87654321 notes.txt @"$work/hello.txt" && echo "(written)"
step "Reading it back" file read --app DEMO --size 5 notes.txt
step "The application's files" file list --app DEMO
step "SM3 of \"hello\" on the token" digest --alg sm3 @"$work/hello.txt"
step "SM4-CBC encryption with a session key" \
  encrypt --alg sm4-cbc --key 0123456789abcdeffedcba9876543210 --iv 000102030405060708090a0b0c0d0e0f \
  --out "$work/cipher.bin" @"$work/hello.txt"
od -An -tx1 "$work/cipher.bin" | tr -d ' \n'; echo
step "... and decryption back to the text" \
  decrypt --alg sm4-cbc --key 0123456789abcdeffedcba9876543210 --iv 000102030405060708090a0b0c0d0e0f \
  @"$work/cipher.bin"
step "An SM4 CBC-MAC" mac --key 0123456789abcdeffedcba9876543210 @"$work/hello.txt"

printf '\n== What the token saw (--trace FILE): %d commands; secrets show as xx\n' "$(grep -c '^>' "$trace")"
echo "The first commands of the run:"
awk '/^>/ && n++ < 6' "$trace"  # no pipe: head's early exit would fail the demo
echo "The application record as the token received it (its two PIN fields masked):"
grep -m1 '^> [^ ]* 802000' "$trace" | fold -w 100
echo
echo "demo finished"
