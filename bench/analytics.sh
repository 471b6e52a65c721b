#!/usr/bin/env bash
# The analytics request queue drained against sequential `curl` POSTs: 50 POSTs
# to an analytics peer that waits 100 ms before each answer, queued on the
# request processor and sent by destroying it, against 50 `curl` command-line
# POSTs of the same body to the same peer in the same run. Reports the time of
# each (best of the rounds) and the ratio ours / curl.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/analytics_bench"
peer="$build/tools/analytics-peer/analytics-peer"
for f in "$bench" "$peer"; do [ -x "$f" ] || { echo "analytics: $f not built"; exit 1; }; done

dir=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
"$peer" --delay-ms 100 >"$dir/peer.out" &
pid=$!
for _ in $(seq 1 500); do
    [ -s "$dir/peer.out" ] && break
    sleep 0.01
done
port=$(head -n 1 "$dir/peer.out")
[ -n "$port" ] || { echo "analytics: peer did not start"; exit 1; }

export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
ZN_ANALYTICS_BENCH_URL="http://127.0.0.1:$port/submit" "$bench" --benchmark_counters_tabular=true
