#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build from their Debian source packages with
# mingw-w64, one install prefix per package and version in a cache outside the clone, and prints
# the prefixes as a CMake list (for -DNIMBRA_WIN_PREFIXES). A prefix already built is reused.
#
# The versions are those of the Linux build's own -dev packages, so both builds share one
# version of every library. Each library is built static, with -O2 and only what the program
# uses: no tools, tests, examples or documentation, no optional compression or TLS back ends
# (libcurl speaks HTTP only, over Schannel). The header-only libraries are copied from the
# installed Debian -dev packages.
#
# Usage: scripts/win-deps.sh
# Environment: NIMBRA_WIN_CACHE (default /var/cache/nimbra-win), NIMBRA_CACHE (the unpacked
# sources, see scripts/debian-source.sh), NIMBRA_JOBS (default nproc).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${NIMBRA_WIN_CACHE:-/var/cache/nimbra-win}"
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/nimbra-win"
  mkdir -p "$cache"
fi
jobs="${NIMBRA_JOBS:-$(nproc)}"
host=x86_64-w64-mingw32
toolchain="$root/cmake/mingw-w64.cmake"
export NIMBRA_APT_UPDATED="${NIMBRA_APT_UPDATED:-0}"
prefixes=()

# The source package and version behind an installed Debian binary package.
source_of() { dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1"; }

# fetch PACKAGE VERSION: prints the unpacked sources; the private apt lists are refreshed once.
fetch() {
  local src
  src="$(bash "$root/scripts/debian-source.sh" "$1" "$2")"
  NIMBRA_APT_UPDATED=1
  echo "$src"
}

# cmake_dep SOURCE_DIR PREFIX [cmake args...]: a static, lean CMake build installed into PREFIX.
cmake_dep() {
  local src="$1" prefix="$2"
  shift 2
  local build="$prefix.build"
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >"$build.log" 2>&1 ||
    { tail -40 "$build.log" >&2; return 1; }
  cmake --build "$build" -j"$jobs" >>"$build.log" 2>&1 && cmake --install "$build" >>"$build.log" 2>&1 ||
    { tail -40 "$build.log" >&2; return 1; }
  rm -rf "$build" "$build.log"
}

# dep DEV_PACKAGE BUILDER: builds the library behind DEV_PACKAGE with BUILDER SOURCE PREFIX
# unless its prefix is there, and adds the prefix to the list.
dep() {
  local dev="$1" builder="$2" pkg version prefix src
  read -r pkg version < <(source_of "$dev")
  prefix="$cache/$pkg-$version"
  if [ ! -f "$prefix/.built" ]; then
    echo "win-deps: building $pkg $version" >&2
    local started=$SECONDS
    src="$(fetch "$pkg" "$version")"
    rm -rf "$prefix"
    "$builder" "$src" "$prefix"
    touch "$prefix/.built"
    echo "win-deps: $pkg $version built in $((SECONDS - started)) s" >&2
  fi
  prefixes+=("$prefix")
}

build_sodium() {
  local src="$1" prefix="$2" build="$2.build"
  rm -rf "$build" && cp -a "$src" "$build"
  (
    cd "$build"
    { autoreconf -fi && ./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static \
        --disable-dependency-tracking --with-pic CC="$host-gcc-posix" CFLAGS="-O2" &&
      make -j"$jobs" -C src/libsodium install && make install-pkgconfigDATA; } >"$build.log" 2>&1 || { tail -40 "$build.log" >&2; exit 1; }
  )
  # A static library: the headers must not ask for DLL imports.
  sed -i 's|^Cflags: .*|& -DSODIUM_STATIC|' "$prefix/lib/pkgconfig/libsodium.pc"
  rm -rf "$build" "$build.log"
}

build_olm() {
  cmake_dep "$1" "$2" -DOLM_TESTS=OFF
  # generate_export_header leaves the static switch to every user; a static-only install sets it.
  sed -i '1i #define OLM_STATIC_DEFINE 1' "$2/include/olm/olm_export.h"
}

build_gtest() { cmake_dep "$1" "$2" -Dgtest_force_shared_crt=ON; }

build_glfw() {
  cmake_dep "$1" "$2" -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
}

build_webp() {
  cmake_dep "$1" "$2" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
    -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
    -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_LIBWEBPMUX=OFF -DWEBP_BUILD_WEBPMUX=OFF \
    -DWEBP_BUILD_EXTRAS=OFF
}

build_fmt() { cmake_dep "$1" "$2" -DFMT_DOC=OFF -DFMT_TEST=OFF; }

build_freetype() {
  cmake_dep "$1" "$2" -DFT_DISABLE_ZLIB=TRUE -DFT_DISABLE_BZIP2=TRUE -DFT_DISABLE_PNG=TRUE \
    -DFT_DISABLE_HARFBUZZ=TRUE -DFT_DISABLE_BROTLI=TRUE
}

build_curl() {
  cmake_dep "$1" "$2" -DBUILD_CURL_EXE=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
    -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

# ICU cross-builds against a native build of the same sources, whose tools package the data.
build_icu() {
  local src="$1/source" prefix="$2" native="$2.native" build="$2.build"
  local opts=(--disable-tests --disable-samples --disable-extras --disable-layoutex --disable-icuio)
  rm -rf "$native" "$build"
  mkdir -p "$native" "$build"
  (
    cd "$native"
    { "$src/configure" "${opts[@]}" --disable-shared --enable-static CFLAGS=-O2 CXXFLAGS=-O2 &&
      make -j"$jobs"; } >"$native.log" 2>&1 || { tail -40 "$native.log" >&2; exit 1; }
    cd "$build"
    { "$src/configure" --host="$host" --with-cross-build="$native" --prefix="$prefix" "${opts[@]}" \
        --disable-tools --disable-shared --enable-static --with-data-packaging=static \
        CC="$host-gcc-posix" CXX="$host-g++-posix" CFLAGS=-O2 CXXFLAGS=-O2 &&
      make -j"$jobs" && mkdir -p "$prefix/bin" && make install; } >"$build.log" 2>&1 ||
      { tail -40 "$build.log" >&2; exit 1; }
  )
  # A static library: the headers must not ask for DLL imports.
  sed -i '1i #define U_STATIC_IMPLEMENTATION 1' "$prefix/include/unicode/uconfig.h"
  # The names CMake's FindICU looks for: static Windows builds add an "s", and the data library
  # lands beside the DLLs it would have been.
  mv "$prefix/lib/libsicuuc.a" "$prefix/lib/libicuuc.a"
  mv "$prefix/lib/libsicuin.a" "$prefix/lib/libicuin.a"
  mv "$prefix/bin/sicudt.a" "$prefix/lib/libicudt.a"
  rm -f "$prefix/lib/libsicudt.a"
  rm -rf "$native" "$build" "$native.log" "$build.log"
}

# Header-only libraries, with their CMake package files, from the installed -dev packages.
headers() {
  local key="" p
  for p in nlohmann-json3-dev libexpected-dev libstb-dev; do key+="$(source_of "$p" | tr ' ' '-')_"; done
  local prefix="$cache/headers-${key%_}"
  if [ ! -f "$prefix/.built" ]; then
    rm -rf "$prefix"
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    cp -a /usr/include/nlohmann /usr/include/tl /usr/include/stb "$prefix/include/"
    cp -a /usr/share/cmake/nlohmann_json /usr/share/cmake/tl-expected "$prefix/share/cmake/"
    touch "$prefix/.built"
  fi
  prefixes+=("$prefix")
}

started=$SECONDS
dep libsodium-dev build_sodium
dep libolm-dev build_olm
dep libgtest-dev build_gtest
dep libfmt-dev build_fmt
dep libcurl4-openssl-dev build_curl
dep libicu-dev build_icu
dep libfreetype-dev build_freetype
dep libglfw3-dev build_glfw
dep libwebp-dev build_webp
headers
echo "win-deps: ready in $((SECONDS - started)) s" >&2
(IFS=';'; echo "${prefixes[*]}")
