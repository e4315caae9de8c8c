#!/usr/bin/env bash
# Load on the local web server: a static file and a JSON route, each for a few seconds with wrk
# on the loopback interface. Prints requests per second and the 99th percentile latency.
#
# Usage: bench/web/bench_http.sh [build folder] [seconds]
# Needs the web_bench_server program (built with the web tests) and wrk.
set -euo pipefail

build=${1:-build}
seconds=${2:-5}
server="$build/tests/web/web_bench_server"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[[ -x "$server" ]] || { echo "missing $server (ninja -C $build web_bench_server)" >&2; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$server" "$port" & pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$port/debug-log" >/dev/null 2>&1 && break
  sleep 0.1
done

run() {
  local name=$1 path=$2
  local out
  out=$(wrk -t2 -c16 -d"${seconds}s" --latency -H "Host: localhost:$port" \
        "http://127.0.0.1:$port$path")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-28s %12s req/s   p99 %s\n' "$name ($path)" "$rps" "$p99"
}

run "static file" /css/quorvane.css
run "JSON route" /debug-log
