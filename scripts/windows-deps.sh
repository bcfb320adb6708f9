#!/usr/bin/env bash
# Builds the libraries the Windows build needs and Debian ships no MinGW
# build of (OpenSSL 3, jsoncpp, Crypto++, libarchive with zlib, googletest
# and gmock) as static libraries, from Debian's own source packages, with
# the MinGW-w64 compiler; puts beside them the header-only libraries taken
# from Debian's headers (Boost, websocketpp, spdlog, fmt) and cpp-httplib's
# full header from its source package. Nothing comes from anywhere else.
#
# The result goes to a cache directory keyed by a hash of this script, so a
# second run returns at once; the last line printed is that directory.
#   TESSEL_WINDOWS_DEPS  the cache's parent (default ~/.cache/tessel/windows-deps)
# Needs what scripts/install-deps.sh installs (it installs the MinGW
# compiler and Wine too), and root to add Debian's source entries to apt.
set -euo pipefail
cd "$(dirname "$0")/.."

hash=$(sha256sum scripts/windows-deps.sh | cut -c1-16)
cache_root=${TESSEL_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/tessel/windows-deps}
prefix=$cache_root/$hash
if [[ -f $prefix/.complete ]]; then
  echo "windows-deps: cached" >&2
  echo "$prefix"
  exit 0
fi

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
jobs=$(nproc)
work=$cache_root/work-$hash
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"/{include,lib}

# The sources of the packages below: Debian's, with its patches applied.
ensure_sources() {
  if apt-get source --print-uris -qq openssl >/dev/null 2>&1; then return; fi
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  local list=/etc/apt/sources.list.d/tessel-deb-src.sources
  echo "windows-deps: adding Debian's source entries ($list)" >&2
  # The configured archive's own entries, as deb-src.
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ $f == "$list" ]] && continue
      grep -q 'debian' "$f" || continue
      sed -n '/^Types:/,/^$/p' "$f" | sed 's/^Types:.*/Types: deb-src/'
      echo
    done
    if [[ -f /etc/apt/sources.list ]]; then
      grep -E '^deb [^ ]*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
        awk '{print "Types: deb-src\nURIs: "$2"\nSuites: "$3"\nComponents: "$4"\n"}'
    fi
  } | $sudo tee "$list" >/dev/null
  $sudo apt-get update -q >/dev/null
}

# Unpacks Debian's source of package $1 under $work; prints its directory.
# A security-suite version may be gone from a mirror: then bookworm's.
fetch() {
  local package=$1 dir
  (
    cd "$work"
    apt-get source -qq "$package" >/dev/null 2>&1 ||
      apt-get source -qq "$package/bookworm" >/dev/null 2>&1
  )
  dir=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "$package*" | head -n 1)
  [[ -n $dir ]] || dir=$(find "$work" -maxdepth 1 -mindepth 1 -type d -newer "$work/.start" | head -n 1)
  echo "$dir"
}

timed() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  echo "windows-deps: $name built in $((SECONDS - start)) s" >&2
}

# Configures $1 into $2 for MinGW; the rest are the project's own options.
cmake_configure() {
  local source=$1 build=$2
  shift 2
  cmake -S "$source" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_RC_COMPILER=$host-windres \
    -DCMAKE_FIND_ROOT_PATH="/usr/$host;$prefix" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
}

cmake_cross() {
  cmake_configure "$@"
  cmake --build "$2" -j"$jobs" >/dev/null
  cmake --install "$2" >/dev/null
}

build_openssl() {
  local src
  src=$(fetch openssl)
  (
    cd "$src"
    ./Configure mingw64 --cross-compile-prefix=$host- no-shared no-tests \
      --prefix="$prefix" --libdir=lib >/dev/null
    make -j"$jobs" build_libs >/dev/null 2>&1
    make install_dev >/dev/null 2>&1
  )
}

build_jsoncpp() {
  local src
  src=$(fetch libjsoncpp)
  cmake_cross "$src" "$work/jsoncpp-build" -DJSONCPP_WITH_TESTS=OFF \
    -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF \
    -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF
}

# Only MD5 is used: the units of the library that it needs (what the linker
# takes from the whole library for an MD5 digest), not all 178.
build_cryptopp() {
  local src
  src=$(fetch libcrypto++)
  (
    cd "$src"
    local units="algparam allocate asn basecode cpu cryptlib dll ec2n ecp filters fips140 gf2n
      gfpcrypt hex hmac hrtimer integer iterhash md5 misc modes mqueue nbtheory oaep osrng pubkey
      queue randpool rdtables rijndael rng sha"
    # shellcheck disable=SC2086
    printf '%s\n' $units | xargs -P"$jobs" -I{} \
      "$cxx" -O2 -DNDEBUG -DCRYPTOPP_DISABLE_ASM -c {}.cpp -o {}.o
    # shellcheck disable=SC2046,SC2086
    $host-ar rcs "$prefix/lib/libcryptopp.a" $(printf '%s.o ' $units)
    mkdir -p "$prefix/include/cryptopp"
    cp ./*.h "$prefix/include/cryptopp/"
  )
}


# The static library alone, with zlib. Its configure would run a test
# program to learn whether zlib was built for stdcall; MinGW's is not, and
# cross-compiling nothing can run it, so the answer is given.
build_libarchive() {
  local src zlib=/usr/$host/lib/libz.a
  src=$(fetch libarchive)
  cmake_configure "$src" "$work/libarchive-build" -DENABLE_TEST=OFF -DENABLE_TAR=OFF \
    -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_UNZIP=OFF -DENABLE_OPENSSL=OFF -DENABLE_CNG=OFF \
    -DENABLE_LZMA=OFF -DENABLE_BZip2=OFF -DENABLE_ZSTD=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_PCRE2POSIX=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_WERROR=OFF -DENABLE_ZLIB=ON -DZLIB_LIBRARY="$zlib" -DZLIB_INCLUDE_DIR="/usr/$host/include" \
    -DZLIB_WINAPI=0 -DZLIB_WINAPI_WITH_LIB="$zlib"
  cmake --build "$work/libarchive-build" -j"$jobs" --target archive_static >/dev/null
  cp "$work/libarchive-build/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
}

build_googletest() {
  local src
  src=$(fetch googletest)
  cmake_cross "$src" "$work/googletest-build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=OFF
}

# The full single header (Debian's binary package is a compiled split),
# split once more by the package's own tool so it compiles once.
take_httplib() {
  local src
  src=$(fetch cpp-httplib)
  (cd "$src" && python3 ./split.py -o "$prefix/httplib" >/dev/null)
}

# Header-only libraries from Debian's headers, reached through a directory
# of their own so that Linux's /usr/include never is.
take_headers() {
  mkdir -p "$prefix/headers"
  for dir in boost websocketpp spdlog fmt; do
    cp -r "/usr/include/$dir" "$prefix/headers/$dir"
  done
}

ensure_sources
touch "$work/.start"
total=$SECONDS
timed openssl build_openssl
timed jsoncpp build_jsoncpp
timed crypto++ build_cryptopp
timed libarchive build_libarchive
timed googletest build_googletest
timed cpp-httplib take_httplib
timed headers take_headers
echo "windows-deps: all built in $((SECONDS - total)) s" >&2
rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
