#!/usr/bin/env bash
# The Clang build (build/clang): every library, program and fuzzer of ours,
# with AddressSanitizer and UndefinedBehaviorSanitizer and the fuzzers'
# coverage, and Clang's thread-safety analysis checking what each lock
# guards (warnings are errors). Builds the targets named, else all of them.
#   bash scripts/clang-build.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=build/clang
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSEL_BUILD_FUZZERS=ON -DTESSEL_SANITIZE=address,undefined
targets=("$@")
((${#targets[@]} > 0)) || targets=(tessel_code)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
