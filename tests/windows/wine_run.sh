#!/bin/sh
# Runs a Windows test program under wine (ctest's emulator for the Windows
# tree). Now and then wine 8.0 fails to start a program under load: it ends
# at once, or never runs, without a byte of output. Every test program
# writes a line first (GoogleTest's "Running main()"), so a failure with no
# output at all is such a start, and the program is run once more; a
# program that wrote anything is never run again, whatever its status.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for try in 1 2; do
  wine "$@" >"$out" 2>"$err"
  status=$?
  cat "$out"
  cat "$err" >&2
  if [ "$status" -eq 0 ] || [ -s "$out" ]; then break; fi
  echo "wine_run: $1 ended with status $status and wrote nothing (try $try)" >&2
done
[ "$status" -eq 0 ] || echo "wine_run: $1 ended with status $status" >&2
exit "$status"
