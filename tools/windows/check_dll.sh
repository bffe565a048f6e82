#!/usr/bin/env bash
# Checks a built skf.dll:
#  - its export table names exactly the names of src/exports.txt,
#    undecorated, and nothing else;
#  - it imports system DLLs only (mbed TLS and the C/C++ runtimes are inside);
#  - so do skf-vtoken.exe and skftool.exe (which also imports skf.dll) when
#    they are built (OpenSSL inside).
#
#   tools/windows/check_dll.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check_dll.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
dll=$build/bin/skf.dll
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
fail() { echo "skf.dll: $*" >&2; exit 1; }
[[ -f $dll ]] || fail "not built ($dll)"

dump=$("$objdump" -p "$dll")
# The name pointer table: "[   n] Name" lines after its heading.
exported=$(awk '/\[Ordinal\/Name Pointer\] Table/ { t = 1; next }
               t && /^\t\[ *[0-9]+\] / { print $3; next } t { t = 0 }' <<<"$dump" | sort)
listed=$(grep -v '^[[:space:]]*$' "$root/src/exports.txt" | sed 's/[[:space:]]//g' | sort)

[[ -n $exported ]] || fail "no export table"
if grep -q '@' <<<"$exported"; then fail "decorated names: $(grep '@' <<<"$exported" | tr '\n' ' ')"; fi
extra=$(comm -23 <(echo "$exported") <(echo "$listed"))
[[ -z $extra ]] || fail "exports names not in src/exports.txt: $(echo $extra)"
missing=$(comm -13 <(echo "$exported") <(echo "$listed"))
[[ -z $missing ]] || fail "does not export listed names: $(echo $missing)"
echo "skf.dll: exports exactly the $(wc -l <<<"$listed") names of src/exports.txt, undecorated"

# Imports: system DLLs only.
allowed='^(kernel32|advapi32|user32|hid|setupapi|cfgmgr32|shell32|ole32|ws2_32|crypt32|bcrypt|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
imports=$(awk '/DLL Name:/ { print tolower($3) }' <<<"$dump" | sort -u)
bad=$(grep -Ev "$allowed" <<<"$imports" || true)
[[ -z $bad ]] || fail "depends on non-system DLLs: $(echo $bad)"
echo "skf.dll: imports only system DLLs ($(echo $imports))"

# The programs, when they are built: system DLLs only as well (OpenSSL is
# inside), and skf.dll for skftool.exe.
check_program() {
  local exe=$build/bin/$1 also=$2
  [[ -f $exe ]] || return 0
  local imports bad
  imports=$("$objdump" -p "$exe" | awk '/DLL Name:/ { print tolower($3) }' | sort -u)
  bad=$(grep -Ev "$allowed" <<<"$imports" | grep -Fxv "$also" || true)
  if [[ -n $bad ]]; then echo "$1: depends on non-system DLLs: $(echo $bad)" >&2; exit 1; fi
  echo "$1: imports only system DLLs${also:+ and $also} ($(echo $imports))"
}
check_program skf-vtoken.exe ""
check_program skftool.exe skf.dll
check_program skf-iosvc.exe ""
