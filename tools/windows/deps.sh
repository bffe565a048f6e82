#!/usr/bin/env bash
# Cross-builds the Windows x64 dependencies from Debian's own sources:
# mbed TLS (linked into skf.dll) and OpenSSL 3 (the Windows virtual token and
# the Windows tests only). Each lands in the cache under its version, so a
# second run rebuilds nothing:
#
#   tools/windows/deps.sh [CACHE_DIR]     (default $SKF_WIN_CACHE or ~/.cache/skf-windows)
#
# Prints the install prefix of both (one line: "PREFIX") on success; the
# prefix holds include/ and lib/ of both libraries.
set -euo pipefail

cache=${1:-${SKF_WIN_CACHE:-${HOME:-/root}/.cache/skf-windows}}
host=x86_64-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$cache/src"

log() { echo "windows deps: $*" >&2; }

# Debian's source index, kept in the cache (apt's own source list is left
# untouched: the entry is temporary and private to this script).
apt_src() {
  local lists="$cache/src/lists" conf="$cache/src/debian-src.sources"
  if [[ ! -s $conf ]]; then
    local suite
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: $suite" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" >"$conf"
  fi
  mkdir -p "$lists/partial" "$cache/src/parts"
  cp "$conf" "$cache/src/parts/"
  local opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$cache/src/parts"
              -o "Dir::State::Lists=$lists" -q)
  if [[ -z ${SKF_WIN_SRC_FRESH:-} ]]; then
    apt-get "${opts[@]}" update >&2
    export SKF_WIN_SRC_FRESH=1
  fi
  if [[ $1 == showsrc ]]; then apt-cache "${opts[@]}" "$@"; else apt-get "${opts[@]}" "$@"; fi
}

# The source version apt would fetch for a package.
src_version() {
  apt_src showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2; exit }'
}

# Fetches PACKAGE's sources into the cache and checks the upstream tarball
# against the SHA-256 the .dsc gives. Prints the tarball's path.
fetch() {
  local pkg=$1 version=$2 dir="$cache/src/$1-$2"
  mkdir -p "$dir"
  local dsc
  dsc=$(ls "$dir"/*.dsc 2>/dev/null | head -n1 || true)
  if [[ -z $dsc ]]; then
    log "fetching $pkg $version"
    # The Debian patch tarball may be missing on a mirror; only the .dsc and
    # the upstream tarball are needed.
    (cd "$dir" && apt_src source --download-only "$pkg=$version" >&2) || true
    dsc=$(ls "$dir"/*.dsc 2>/dev/null | head -n1 || true)
    [[ -n $dsc ]] || { log "no .dsc for $pkg $version"; exit 1; }
  fi
  local tarball want got
  tarball=$(ls "$dir"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
  [[ -n $tarball ]] || { log "no upstream tarball for $pkg $version"; exit 1; }
  want=$(awk -v f="$(basename "$tarball")" '
    /^Checksums-Sha256:/ { s = 1; next } /^[^ ]/ { s = 0 }
    s && $3 == f { print $1 }' "$dsc")
  got=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [[ -z $want || $want != "$got" ]]; then
    log "checksum mismatch for $(basename "$tarball") (want ${want:-none}, got $got)"
    exit 1
  fi
  echo "$tarball"
}

unpack() {
  local tarball=$1 into=$2
  rm -rf "$into" && mkdir -p "$into"
  tar -xf "$tarball" -C "$into" --strip-components=1
}

build_mbedtls() {
  local version=$1 prefix=$2
  local tarball work
  tarball=$(fetch mbedtls "$version")
  work=$(mktemp -d)
  unpack "$tarball" "$work/src"
  log "building mbed TLS $version"
  cmake -S "$work/src" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$(cd "$(dirname "$0")/../.." && pwd)/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF >&2
  cmake --build "$work/build" -j "$jobs" >&2
  cmake --install "$work/build" >&2
  rm -rf "$work"
}

build_openssl() {
  local version=$1 prefix=$2
  local tarball work
  tarball=$(fetch openssl "$version")
  work=$(mktemp -d)
  unpack "$tarball" "$work/src"
  log "building OpenSSL $version"
  (cd "$work/src" &&
    ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      no-shared no-tests >&2 &&
    make -j "$jobs" build_libs >&2 &&
    make install_dev >&2)
  rm -rf "$work"
}

# One prefix per pair of versions: a new Debian version of either builds a
# new prefix, an unchanged pair is reused as it is.
mbed_v=$(src_version mbedtls)
ossl_v=$(src_version openssl)
[[ -n $mbed_v && -n $ossl_v ]] || { log "cannot find Debian source versions"; exit 1; }
tilde='~'
prefix="$cache/$host-mbedtls_${mbed_v//$tilde/_}-openssl_${ossl_v//$tilde/_}"
if [[ ! -e $prefix/.mbedtls-done ]]; then
  build_mbedtls "$mbed_v" "$prefix"
  touch "$prefix/.mbedtls-done"
fi
if [[ ! -e $prefix/.openssl-done ]]; then
  build_openssl "$ossl_v" "$prefix"
  touch "$prefix/.openssl-done"
fi
echo "$prefix"
