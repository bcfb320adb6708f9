#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, and any
# named on the command line.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  libboost-dev libwebsocketpp-dev libssl-dev libjsoncpp-dev libcrypto++-dev
  libcurl4-openssl-dev libspdlog-dev libcpp-httplib-dev libsqlite3-dev libarchive-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3 iproute2
  # The inhibitor lock over the system bus (sd-bus), and the private bus its
  # tests run their stand-in login manager on.
  libsystemd-dev dbus-daemon
  # The Windows build: MinGW-w64 (posix threads), zlib for it, Wine to run
  # its tests, and what unpacks Debian's source packages.
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev
  # Its installer.
  nsis
  # The Clang build: thread-safety analysis and the fuzzers.
  clang-14 libclang-rt-14-dev
)

# Callers may ask for more, e.g. what the benchmarks or fuzzers need.
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
