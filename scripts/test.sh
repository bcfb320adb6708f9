#!/usr/bin/env bash
# Installs what is missing, checks that every C++ file of ours is formatted as
# .clang-format says, builds every library, program and fuzzer with Clang
# (whose thread-safety analysis checks what each lock guards), builds every
# test under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them; then builds the concurrency tests
# under ThreadSanitizer and runs those; then builds for Windows with MinGW-w64
# and runs those tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Our own files: tracked or new, never build trees.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' sources < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h')
else
  mapfile -d '' sources < <(find . -path ./build -prune -o -path ./demo -prune -o \
    \( -name '*.cpp' -o -name '*.h' \) -print0)
fi
existing=()
for f in "${sources[@]}"; do [[ -f $f ]] && existing+=("$f"); done
clang-format --dry-run --Werror "${existing[@]}" ||
  { echo "test.sh: run clang-format -i on the files above" >&2; exit 1; }

jobs=$(nproc)
if [[ "${TESSEL_SKIP_CLANG:-0}" != 1 ]]; then
  bash scripts/clang-build.sh
fi

asan=build/test-asan
cmake -S . -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DTESSEL_SANITIZE=address,undefined
cmake --build "$asan" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$asan" --output-on-failure --no-tests=error -j"$jobs"

if [[ "${TESSEL_SKIP_TSAN:-0}" != 1 ]]; then
  tsan=build/test-tsan
  cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DTESSEL_SANITIZE=thread
  cmake --build "$tsan" -j"$jobs" --target tessel_tsan_tests
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir "$tsan" --output-on-failure --no-tests=error -L tsan -j"$jobs"
fi
# The Windows build, with the libraries from the cache scripts/windows-deps.sh
# fills, its tests under Wine.
if [[ "${TESSEL_SKIP_WINDOWS:-0}" != 1 ]]; then
  deps=$(bash scripts/windows-deps.sh | tail -n 1)
  windows=build/test-windows
  cmake -S . -B "$windows" --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DTESSEL_WINDOWS_DEPS="$deps"
  cmake --build "$windows" -j"$jobs"
  ctest --test-dir "$windows" --output-on-failure --no-tests=error -j"$jobs"
fi
echo "test.sh: all tests passed"
