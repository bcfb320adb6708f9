#!/usr/bin/env bash
# Installs what is missing, builds a Release and installs the programs into
# ./demo (override with DEMO_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build/release
demo=${DEMO_DIR:-$PWD/demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)"
cmake --install "$build" --prefix "$demo"
echo "demo.sh: programs installed into $demo/bin"
