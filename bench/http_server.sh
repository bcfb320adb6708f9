#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of a "hello" GET served by
# HttpServer, by the web-framework server of CrowHttpServerSystem and, in the
# same run, by a plain cpp-httplib server: THREADS (2) worker threads each, wrk with 2 threads and 64 connections, once with keep-alive requests
# and once with "Connection: close". Needs the benchmark build (see README);
# installs wrk when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
driver=build/bench/bench/http_server_bench
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
[[ -x $driver ]] || { echo "build the benchmarks first (see README)" >&2; exit 1; }

if ! command -v wrk >/dev/null; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends wrk
fi

# Starts the driver, waits for its port; sets $pid and $port.
start() {
  local out
  out=$(mktemp)
  "$driver" "$1" "$threads" >"$out" &
  pid=$!
  for _ in $(seq 1 500); do grep -q '^port ' "$out" && break; sleep 0.01; done
  port=$(awk '/^port /{print $2}' "$out")
  rm -f "$out"
}

printf '%-8s %-11s %12s %10s  %s\n' server mode 'requests/s' p99 'errors'
for server in ${SERVERS:-tessel crow httplib}; do
  start "$server"
  for mode in keep-alive close; do
    header=()
    [[ $mode == close ]] && header=(-H "Connection: close")
    result=$(wrk -t2 -c"$connections" -d"$duration" --latency "${header[@]}" \
      "http://127.0.0.1:$port/")
    rps=$(awk '/^Requests\/sec/{print $2}' <<<"$result")
    p99=$(awk '$1=="99%"{print $2}' <<<"$result")
    errors=$(grep -E 'Socket errors|Non-2xx' <<<"$result" | tr -s ' ' | paste -sd';' || true)
    printf '%-8s %-11s %12s %10s  %s\n' "$server" "$mode" "$rps" "$p99" "${errors:-none}"
  done
  kill "$pid"
  wait "$pid" || true
done
