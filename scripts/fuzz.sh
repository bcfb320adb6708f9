#!/usr/bin/env bash
# Builds the libFuzzer targets in the Clang build (scripts/clang-build.sh)
# and runs each for FUZZ_SECONDS (default 60) on a copy of its seed corpus
# under build/clang/work.
#   bash scripts/fuzz.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/clang
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^tessel_fuzzer(\([a-z_]*\).*/\1/p' fuzz/CMakeLists.txt)
fi
bash scripts/clang-build.sh "${targets[@]}"
for target in "${targets[@]}"; do
  corpus=fuzz/corpus/${target%_fuzz}
  work=$build/work/$target
  mkdir -p "$work"
  cp -n "$corpus"/* "$work"/ 2>/dev/null || true
  echo "fuzz.sh: $target for ${FUZZ_SECONDS:-60} s"
  "$build/fuzz/$target" -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 "$work"
done
