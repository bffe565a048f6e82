#!/usr/bin/env bash
# Named mutexes of the Windows backend across two wine processes:
#   1. a waiter times out while another process holds the mutex, and gets it
#      once the holder releases;
#   2. a holder killed while another process waits leaves the mutex
#      abandoned: the waiter gets it with "abandoned", the next one plainly.
#
#   named_mutex_test.sh PROBE.EXE          (WINEPREFIX and WINEDEBUG from ctest)
set -euo pipefail
probe=$1
work=$(mktemp -d)
holder=
cleanup() {
  [[ -n $holder ]] && kill -9 "$holder" 2>/dev/null || true
  exec 7>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
name="Global\\skf_wine_mutex_$$_$RANDOM"

fail() { echo "FAIL: $*" >&2; for f in "$work"/*.out; do echo "== $f"; cat "$f"; done >&2; exit 1; }

# True when FILE has the line WORD (the probe's lines end in CR LF).
has() { tr -d '\r' <"$1" 2>/dev/null | grep -qx "$2"; }

# Waits (up to 30 s: wine may be starting) until FILE has the line WORD.
wait_for() {
  local file=$1 word=$2
  for _ in $(seq 300); do
    has "$file" "$word" && return 0
    sleep 0.1
  done
  fail "no '$word' in $(basename "$file")"
}

# Starts a holder and waits until it holds the mutex. Wine now and then
# fails to start a program under load (it never runs, and writes nothing):
# a holder that wrote nothing at all in 30 s is stopped and started once more.
start_holder() {
  local try
  for try in 1 2; do
    rm -f "$work/in"
    mkfifo "$work/in"
    wine "$probe" hold "$name" <"$work/in" >"$work/$1.out" 2>/dev/null &
    holder=$!
    exec 7>"$work/in"
    for _ in $(seq 300); do
      has "$work/$1.out" held && return 0
      sleep 0.1
    done
    [[ -s $work/$1.out ]] && break
    echo "holder $1 did not start (try $try)" >&2
    kill -9 "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    exec 7>&-
  done
  fail "no 'held' in $1.out"
}

# Case 1: timeout while held, acquired after the release.
start_holder holder1
wine "$probe" wait "$name" 200 >"$work/waiter1.out" 2>/dev/null || fail "waiter1 exit status"
has "$work/waiter1.out" timeout || fail "waiter1 did not time out"
echo release >&7
wait_for "$work/holder1.out" released
wait "$holder" || fail "holder1 exit status"
holder=
exec 7>&-
wine "$probe" wait "$name" 5000 >"$work/waiter2.out" 2>/dev/null || fail "waiter2 exit status"
has "$work/waiter2.out" acquired || fail "waiter2 did not acquire after the release"

# Case 2: the holder is killed while the waiter waits.
start_holder holder2
wine "$probe" wait "$name" 20000 >"$work/waiter3.out" 2>/dev/null &
waiter=$!
wait_for "$work/waiter3.out" waiting
kill -9 "$holder"
wait "$holder" 2>/dev/null || true
holder=
exec 7>&-
wait "$waiter" || fail "waiter3 exit status"
has "$work/waiter3.out" abandoned || fail "waiter3 was not told the mutex was abandoned"
has "$work/waiter3.out" released || fail "waiter3 could not release"
wine "$probe" wait "$name" 5000 >"$work/waiter4.out" 2>/dev/null || fail "waiter4 exit status"
has "$work/waiter4.out" acquired || fail "the mutex was not healthy after the abandonment"
echo "named mutex across wine processes: ok"
