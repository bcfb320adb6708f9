#!/usr/bin/env bash
# Builds the Windows installer of SSDUpdate (NSIS): SSDUpdate.exe from the
# Windows build, the flasher of a firmware release beside it, and the update
# settings the installer writes to HKLM\SOFTWARE\corvid\SSDUpdate.
#
#   windows-installer.sh [--build DIR] [--flasher FILE] [--appkey KEY]
#                        [--feed URL] [--feed-key BASE64]
#
#   --build DIR        the Windows build (default build/windows-release, made
#                      here without the tests when missing)
#   --flasher FILE     the vendor's UpgradeFW_SBFK6R9T.exe of this release
#                      (default: the flasher simulator, for tests and demos)
#   --appkey KEY       the application key of the update feed (default ssdupdate)
#   --feed URL         the update feed, --feed-key its Ed25519 public key
#                      (default: none, the program's build defaults apply)
# An option left out keeps what the build had. Administrators may override
# the last three per machine: SSDUpdate-setup.exe /S /APPKEY=.. /UPDATEFEED=..
# /UPDATEKEY=.. [/D=dir]. Prints the installer's path as its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=$root/build/windows-release
settings=()
die() { echo "windows-installer.sh: $*" >&2; exit 2; }
while (($#)); do
  [[ $# -ge 2 ]] || die "$1 needs a value"
  case $1 in
    --build) build=$(realpath -m "$2") ;;
    --flasher) [[ -f $2 ]] || die "no flasher at $2"
      settings+=("-DSSDUPDATE_FLASHER=$(realpath "$2")") ;;
    --appkey) settings+=("-DSSDUPDATE_APPKEY=$2") ;;
    --feed) settings+=("-DSSDUPDATE_UPDATE_FEED=$2") ;;
    --feed-key) settings+=("-DSSDUPDATE_UPDATE_KEY=$2") ;;
    *) die "unknown option $1" ;;
  esac
  shift 2
done

bash "$root/scripts/install-deps.sh" >&2
if [[ ! -f $build/CMakeCache.txt ]]; then
  deps=$(bash "$root/scripts/windows-deps.sh" | tail -n 1)
  settings+=(--toolchain "$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release
    -DTESSEL_BUILD_TESTS=OFF "-DTESSEL_WINDOWS_DEPS=$deps")
fi
cmake -S "$root" -B "$build" "${settings[@]}" >&2
cmake --build "$build" -j"$(nproc)" --target installer >&2
echo "$build/packaging/windows/SSDUpdate-setup.exe"
