#!/usr/bin/env bash
# What SSDUpdate adds around its flasher: wall time and peak memory of
# SSDUpdate (with a flasher that exits at once and the telemetry sink up)
# against running that flasher directly. Needs the demo installation
# (scripts/demo.sh) and the benchmark build.
set -euo pipefail
cd "$(dirname "$0")/.."
demo=${DEMO_DIR:-$PWD/demo}
runs=${RUNS:-30}
cost=build/bench/bench/process_cost
[[ -x $cost ]] || { echo "build the benchmarks first (see README)" >&2; exit 1; }
[[ -x $demo/bin/SSDUpdate ]] || { echo "run scripts/demo.sh first" >&2; exit 1; }

store=$(mktemp) portfile=$(mktemp -u)
"$demo/bin/telemetry_sink" serve --store "$store" --port-file "$portfile" >/dev/null 2>&1 &
sink=$!
trap 'kill $sink; wait $sink 2>/dev/null; rm -f "$store" "$portfile"' EXIT
for _ in $(seq 1 500); do [[ -s $portfile ]] && break; sleep 0.01; done
printf '[marlin.f1]\nendpoint=http://127.0.0.1:%s\n' "$(cat "$portfile")" >"$demo/bin/SSDUpdate.ini"
printf 'exit_code=0\nduration_ms=0\n' >"$demo/bin/UpgradeFW_SBFK6R9T.exe.conf"

"$cost" "$runs" "$demo/bin/UpgradeFW_SBFK6R9T.exe" -- "$demo/bin/SSDUpdate"
echo "reports stored by the sink: $(wc -l <"$store")"
