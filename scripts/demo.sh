#!/usr/bin/env bash
# The program's main job on a local demo: installs what is missing, builds a
# Release, installs SSDUpdate into ./demo/bin with the flasher simulator beside
# it, starts a local telemetry sink, runs SSDUpdate once and shows its log and
# the event the sink stored.
#
#   DEMO_DIR=...            where to install (default ./demo)
#   FLASHER_EXIT_CODE=N     how the simulated flash ends (default 0)
#   runmode=dev|test        which telemetry id is used (default release)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build/release
demo=${DEMO_DIR:-$PWD/demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)"
rm -rf "$demo"
cmake --install "$build" --prefix "$demo"
cmake --install "$build" --prefix "$demo" --component demo

bin=$demo/bin
store=$demo/telemetry.jsonl
portfile=$demo/sink.port

"$bin/telemetry_sink" serve --store "$store" --port-file "$portfile" >"$demo/sink.out" 2>&1 &
sink=$!
trap 'kill $sink 2>/dev/null || true; wait $sink 2>/dev/null || true' EXIT
for _ in $(seq 1 500); do [[ -s $portfile ]] && break; sleep 0.01; done
[[ -s $portfile ]] || { echo "demo.sh: the telemetry sink did not start" >&2; cat "$demo/sink.out" >&2; exit 1; }

cat >"$bin/SSDUpdate.ini" <<INI
[marlin.f1]
endpoint=http://127.0.0.1:$(cat "$portfile")
INI
cat >"$bin/UpgradeFW_SBFK6R9T.exe.conf" <<CONF
exit_code=${FLASHER_EXIT_CODE:-0}
duration_ms=1500
CONF

echo
echo "== running $bin/SSDUpdate (the simulated flash takes 1.5 s)"
env -u FLASHER_EXIT_CODE "$bin/SSDUpdate"
echo
echo "== $bin/log/SSDUpdate.log"
cat "$bin/log/SSDUpdate.log"
echo
echo "== what the telemetry sink stored"
"$bin/telemetry_sink" show --store "$store"
