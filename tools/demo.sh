#!/usr/bin/env bash
# The main job: skftool against a virtual token.
set -euo pipefail
build=${1:-build/default}
if [[ -x $build/tools/skftool ]]; then
  "$build/tools/skftool" --virtual list
  "$build/tools/skftool" --virtual info
else
  echo "libskf built: $(ls "$build"/src/libskf.so*)"
  echo "exported functions: $(nm -D --defined-only "$build"/src/libskf.so | awk '{print $3}' | grep -cE '^(SKF|VKF|SKFEX|ZAL)_')"
fi
