#!/usr/bin/env bash
# The program's main job on Windows, under Wine: installs what is missing,
# builds the Windows programs and their installer (the Windows libraries come
# from the dependency cache), installs SSDUpdate silently into a Wine prefix
# of the demo's own with the flasher simulator beside it, starts a local
# telemetry sink (a Linux program), runs SSDUpdate.exe once and shows its log
# and the event the sink stored.
#
#   DEMO_DIR=...            where the prefix and the sink's files go
#                           (default ./demo-windows)
#   FLASHER_EXIT_CODE=N     how the simulated flash ends (default 0)
#   runmode=dev|test        which telemetry id is used (default release)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
demo=${DEMO_DIR:-$PWD/demo-windows}
setup=$(bash scripts/windows-installer.sh --build build/windows-release | tail -n 1)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target telemetry_sink

prefix=$demo/prefix
if [[ -d $prefix ]]; then WINEPREFIX=$prefix /usr/lib/wine/wineserver64 -k 2>/dev/null || true; fi
rm -rf "$demo"
mkdir -p "$demo"
wine() { scripts/wine-run.sh "$prefix" "$@" </dev/null; }

store=$demo/telemetry.jsonl
portfile=$demo/sink.port
build/release/tools/telemetry_sink serve --store "$store" --port-file "$portfile" >"$demo/sink.out" 2>&1 &
sink=$!
trap 'kill $sink 2>/dev/null || true; wait $sink 2>/dev/null || true' EXIT
for _ in $(seq 1 500); do [[ -s $portfile ]] && break; sleep 0.01; done
[[ -s $portfile ]] || { echo "windows-demo.sh: the telemetry sink did not start" >&2; cat "$demo/sink.out" >&2; exit 1; }

echo
echo "== installing $setup silently into the Wine prefix $prefix"
wine "$setup" /S
wine reg query 'HKLM\SOFTWARE\corvid\SSDUpdate' | tr -d '\r'

# The data directory's configuration sends telemetry to the local sink.
roaming=$(echo "$prefix"/drive_c/users/*/AppData/Roaming)
data=$roaming/corvid/SSDUpdate
mkdir -p "$data"
printf '[marlin.f1]\nendpoint=http://127.0.0.1:%s\n' "$(cat "$portfile")" >"$data/SSDUpdate.ini"

echo
echo "== running C:\\Program Files\\corvid\\SSDUpdate\\SSDUpdate.exe (the simulated flash takes 1.5 s)"
FLASHER_EXIT_CODE=${FLASHER_EXIT_CODE:-0} FLASHER_DURATION_MS=1500 \
  wine 'C:\Program Files\corvid\SSDUpdate\SSDUpdate.exe'
echo
echo "== ${data#"$prefix/drive_c/"}/log/SSDUpdate.log"
tr -d '\r' <"$data/log/SSDUpdate.log"
echo
echo "== what the telemetry sink stored"
build/release/tools/telemetry_sink show --store "$store"
