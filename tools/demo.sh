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
trap 'rm -rf "$work"' EXIT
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

echo "skftool demo: a virtual token served on a private temporary bus"
step "The tokens present" list
step "Device information" info
step "32 random bytes from the token" random 32
step "A new label" label "skf demo" && echo "(label set)"
title "The label as the token reports it" info
skftool info | grep '^label:'
# Later steps (applications, PINs, keys) go here.

printf '\n== What the token saw: the commands of its APDU trace (PINs and keys show as xx)\n'
printf '(%s; %d commands, the replies are in the file too)\n' "--trace FILE" "$(grep -c '^>' "$trace")"
grep '^>' "$trace" | awk '{ if (length($0) > 96) print substr($0, 1, 93) "..."; else print }'

echo
echo "demo finished"
