#!/usr/bin/env bash
# What SSDUpdate.exe adds around its flasher under Wine: wall time and peak
# memory of SSDUpdate.exe (with a flasher that exits at once and the
# telemetry sink up) against running that flasher directly, both started the
# same way (wine64 in the demo's prefix, its server already up). Needs the
# Windows demo (scripts/windows-demo.sh) and the benchmark build.
set -euo pipefail
cd "$(dirname "$0")/.."
demo=${DEMO_DIR:-$PWD/demo-windows}
runs=${RUNS:-30}
cost=build/bench/bench/process_cost
sink_bin=build/release/tools/telemetry_sink
prefix=$demo/prefix
install='C:\Program Files\corvid\SSDUpdate'
[[ -x $cost ]] || { echo "build the benchmarks first (see README)" >&2; exit 1; }
[[ -f "$prefix/drive_c/Program Files/corvid/SSDUpdate/SSDUpdate.exe" ]] ||
  { echo "run scripts/windows-demo.sh first" >&2; exit 1; }

store=$(mktemp) portfile=$(mktemp -u)
"$sink_bin" serve --store "$store" --port-file "$portfile" >/dev/null 2>&1 &
sink=$!
trap 'kill $sink; wait $sink 2>/dev/null; rm -f "$store" "$portfile"' EXIT
for _ in $(seq 1 500); do [[ -s $portfile ]] && break; sleep 0.01; done
data=$(echo "$prefix"/drive_c/users/*/AppData/Roaming)/corvid/SSDUpdate
mkdir -p "$data"
printf '[marlin.f1]\nendpoint=http://127.0.0.1:%s\n' "$(cat "$portfile")" >"$data/SSDUpdate.ini"

# The server and Wine's services up before the first measured start.
scripts/wine-run.sh "$prefix" cmd /c exit </dev/null
export WINEPREFIX=$prefix WINEDEBUG=-all FLASHER_EXIT_CODE=0 FLASHER_DURATION_MS=0
wine=/usr/lib/wine/wine64
"$cost" "$runs" "$wine" "$install\\UpgradeFW_SBFK6R9T.exe" -- "$wine" "$install\\SSDUpdate.exe"
echo "reports stored by the sink: $(wc -l <"$store")"
