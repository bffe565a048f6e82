#!/bin/sh
# Makes (or updates) the build tree's wine prefix and leaves a wine server
# running for the test programs (WINEPREFIX and friends come from ctest).
# wineboot can fail on its first try when a server of an earlier run is still
# on its way out: the server is then stopped and waited for, and wineboot
# tried again. The last failure's output is shown.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for try in 1 2 3; do
  wineserver -p30 2>/dev/null || true
  if wineboot >"$log" 2>&1; then exit 0; fi
  echo "wineboot failed (try $try)" >&2
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
done
cat "$log" >&2
exit 1
