#!/usr/bin/env bash
# Checks that a Windows program imports system DLLs only (the C and C++
# run-times and the libraries it uses are linked in).
#
#   system_imports.sh PROGRAM.exe
set -euo pipefail
exe=${1:?usage: system_imports.sh PROGRAM.exe}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
imports=$("$objdump" -p "$exe" | awk '/DLL Name:/ { print tolower($3) }' | sort -u)
[[ -n $imports ]] || { echo "$exe: no import table" >&2; exit 1; }
bad=$(grep -Ev '^(kernel32|advapi32|user32|hid|setupapi|cfgmgr32|shell32|msvcrt)\.dll$' <<<"$imports" || true)
[[ -z $bad ]] || { echo "$exe: depends on non-system DLLs: $(echo $bad)" >&2; exit 1; }
echo "$(basename "$exe"): imports only system DLLs ($(echo $imports))"
