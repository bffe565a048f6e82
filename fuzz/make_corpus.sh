#!/usr/bin/env bash
# Remakes fuzz/corpus/: the demo's session on a virtual token is traced,
# fuzz/make_corpus.py turns the trace into seed inputs for every harness,
# and each harness's libFuzzer merge keeps the seeds that add coverage.
#
#   fuzz/make_corpus.sh [DEFAULT_BUILD_DIR] [FUZZ_BUILD_DIR] [HARNESS...]
#   (defaults build/default and build/fuzz; both built first). With HARNESS
#   names only their corpora are remade, the others stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
fuzz_build=${2:-build/fuzz}
only=("${@:3}")
work=$(mktemp -d "${TMPDIR:-/tmp}/skf-corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT

SKF_DEMO_TRACE=$work/trace.log tools/demo.sh "$build" >/dev/null
python3 fuzz/make_corpus.py "$work/trace.log" "$work/seeds"
for dir in "$work"/seeds/*/; do
  name=$(basename "$dir")
  if ((${#only[@]})) && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
  exe=$fuzz_build/fuzz/$name
  rm -rf "fuzz/corpus/$name"
  mkdir -p "fuzz/corpus/$name"
  if [[ ! -x $exe ]]; then
    cp "$dir"/* "fuzz/corpus/$name/"
    echo "$name: not built, every seed kept"
    continue
  fi
  "$exe" -merge=1 -rss_limit_mb=2048 "fuzz/corpus/$name" "$dir" >"$work/$name.log" 2>&1 ||
    { tail -n 20 "$work/$name.log"; exit 1; }
  echo "$name: $(ls "fuzz/corpus/$name" | wc -l) seeds kept"
done
