#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 60) on a copy of its seed corpus under build/fuzz/work.
#   bash scripts/fuzz.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh clang-14 libclang-rt-14-dev
build=build/fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_FUZZERS=ON -DTESSEL_SANITIZE=address,undefined
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^tessel_fuzzer(\([a-z_]*\).*/\1/p' fuzz/CMakeLists.txt)
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
for target in "${targets[@]}"; do
  corpus=fuzz/corpus/${target%_fuzz}
  work=$build/work/$target
  mkdir -p "$work"
  cp -n "$corpus"/* "$work"/ 2>/dev/null || true
  echo "fuzz.sh: $target for ${FUZZ_SECONDS:-60} s"
  "$build/fuzz/$target" -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 "$work"
done
