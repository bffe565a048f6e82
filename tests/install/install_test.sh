#!/usr/bin/env bash
# Installs the build tree into a throwaway prefix and builds a consumer
# against it (pkg-config and find_package), then builds the Debian packages
# and checks their names, dependencies and contents.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/skf-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# An instrumented build's library needs its runtime; leaks are not this test's.
export ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0
export SKF_VBUS=$work/bus
mkdir -m 0700 "$SKF_VBUS"

# --- cmake --install -------------------------------------------------------------
root=$work/root
cmake --install "$build" --prefix "$root" >"$work/install.log"
pc=$(find "$root" -name skf.pc) || true
[[ -n $pc ]] || fail "no skf.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/libskf.so" "$libdir/libskf.so.0" "$root/include/skf/skf.h" \
         "$root/include/skf/skf_built.h" "$libdir/cmake/skf/skfConfig.cmake" \
         "$libdir/cmake/skf/skfConfigVersion.cmake" "$root/bin/skftool" "$root/bin/skf-vtoken" "$root/bin/skf-iosvc" \
         "$root/share/bash-completion/completions/skftool" "$root/lib/systemd/user/skf-vtoken.service" \
         "$root/lib/systemd/system/skf-iosvc.service"; do
  [[ -e $f ]] || fail "not installed: ${f#$root/}"
done
if command -v help2man >/dev/null; then
  for m in skftool skf-vtoken skf-iosvc; do
    [[ -s $root/share/man/man1/$m.1 ]] || fail "no man page $m.1"
  done
  grep -q '^\.SH DESCRIPTION\|^\.SH SYNOPSIS\|usage' "$root/share/man/man1/skftool.1" || fail "skftool.1 is empty"
fi
readelf -d "$libdir/libskf.so.0" | grep -q 'SONAME.*\[libskf\.so\.0\]' || fail "soname is not libskf.so.0"
# Bash completion offers the installed skftool's commands and options.
complete_words() {
  PATH=$root/bin:$PATH LD_LIBRARY_PATH=$libdir bash -c \
    'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _skftool; echo "${COMPREPLY[*]}"' \
    _ "$root/share/bash-completion/completions/skftool" "$@"
}
[[ $(complete_words skftool app "") == "create list open delete" ]] || fail "completion of skftool app: $(complete_words skftool app "")"
[[ $(complete_words skftool pin verify --ad) == "--admin" ]] || fail "completion of pin verify --ad"
# Every name of the export list is either built or marked.
built=$(grep -c '^#define SKF_BUILT_' "$root/include/skf/skf_built.h")
marked=$(grep -c '^SKF_NOT_BUILT ' "$root/include/skf/skf_built.h" || true)  # 0 (grep's status 1) once every function is built
(( built + marked == $(wc -l <"$source/src/exports.txt") )) || fail "$built built + $marked marked != export list"
nm -D --defined-only "$libdir/libskf.so.0" >"$work/symbols"
while read -r name; do
  if grep -qw "$name" "$work/symbols"; then
    grep -q "^#define SKF_BUILT_$name 1" "$root/include/skf/skf_built.h" || fail "$name built but not listed"
  else
    grep -q "^SKF_NOT_BUILT .* SKF_API $name(" "$root/include/skf/skf_built.h" || fail "$name not built but not marked"
  fi
done <"$source/src/exports.txt"

# --- A consumer with pkg-config ---------------------------------------------------
cc=${CC:-cc}
PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --exact-version="$(sed -n 's/^Version: //p' "$pc")" skf \
  || fail "pkg-config does not find skf"
# shellcheck disable=SC2046
$cc -Wall -Werror -o "$work/c1" "$source/tests/install/consumer/consumer.c" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs skf)
LD_LIBRARY_PATH=$libdir "$work/c1" >"$work/c1.out"; grep -q '^SKF_EnumDev: 0x00000000' "$work/c1.out" || fail "pkg-config consumer did not run"
# A call to a function the library does not export fails to compile, with a reason.
missing=$(sed -n 's/^SKF_NOT_BUILT .* SKF_API \([A-Za-z0-9_]*\)(.*/\1/p' "$root/include/skf/skf_built.h" | head -n 1)
if [[ -n $missing ]]; then
  printf '#include <skf/skf.h>\nvoid *p(void) { return (void *)&%s; }\n' "$missing" >"$work/missing.c"
  if $cc -Werror -c -o "$work/missing.o" -I"$root/include" "$work/missing.c" 2>"$work/missing.err"; then
    fail "a call to $missing compiles"
  fi
  grep -q "not built in this version of libskf" "$work/missing.err" || { cat "$work/missing.err"; fail "no reason given for $missing"; }
fi

# --- A consumer with find_package -------------------------------------------------
cmake -S "$source/tests/install/consumer" -B "$work/c2" -DCMAKE_PREFIX_PATH="$root" >"$work/c2.log" \
  || { cat "$work/c2.log"; fail "find_package(skf) failed"; }
cmake --build "$work/c2" >>"$work/c2.log" || { cat "$work/c2.log"; fail "the find_package consumer does not build"; }
"$work/c2/consumer" >"$work/c2.out"; grep -q '^SKF_EnumDev: 0x00000000' "$work/c2.out" || fail "find_package consumer did not run"

# --- Debian packages ----------------------------------------------------------------
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: packages not checked"; exit 0; }
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log") \
  || { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
version=$(sed -n 's/^Version: //p' "$pc")
declare -A want=([libskf0]="libskf.so.0" [libskf-dev]="include/skf/skf.h" [skf-tools]="bin/skftool")
for pkg in "${!want[@]}"; do
  deb=$(ls "$work"/deb/"${pkg}"_*.deb 2>/dev/null | head -n 1)
  [[ -n $deb ]] || fail "no package $pkg"
  [[ $(dpkg-deb -f "$deb" Package) == "$pkg" ]] || fail "$deb is not $pkg"
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "$pkg has version $(dpkg-deb -f "$deb" Version)"
  dpkg-deb -c "$deb" >"$work/contents"
  grep -q "${want[$pkg]}" "$work/contents" || fail "$pkg lacks ${want[$pkg]}"
  dpkg-deb -x "$deb" "$work/debroot"
done
for pkg in libskf-dev skf-tools; do
  dpkg-deb -f "$work"/deb/"${pkg}"_*.deb Depends | grep -q "libskf0 (= $version)" \
    || fail "$pkg does not depend on libskf0 (= $version)"
done
dpkg-deb -f "$work"/deb/skf-tools_*.deb Depends | grep -q "libssl3" || fail "skf-tools does not depend on libssl3"
dpkg-deb -f "$work"/deb/libskf0_*.deb Depends | grep -q "libc6" || fail "libskf0 does not depend on libc6"
# The packaged tool runs on the packaged library.
debroot=$work/debroot
libs=$(dirname "$(find "$debroot" -name 'libskf.so.0' | head -n 1)")
LD_LIBRARY_PATH=$libs "$debroot/usr/bin/skftool" --version >"$work/version"; grep -q "^libskf $version" "$work/version" \
  || fail "the packaged skftool does not run on the packaged library"
if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$work"/deb/*.deb || echo "lintian reported the tags above"
fi
echo "install, consumers and packages: ok"
