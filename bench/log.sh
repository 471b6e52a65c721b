#!/usr/bin/env bash
# Lines per second through the application log's file sink with 1 and 8
# logging threads, against a plain fprintf + fflush loop with as many threads in
# the same run and folder; prints each rate, the ratio ours / peer, and ours
# with 8 threads against ours with 1. Each case runs several times, interleaved
# with the others; the best run counts.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/log_bench"
[ -x "$bench" ] || { echo "log: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ZN_LOG_BENCH_DIR="$dir" "$bench" --benchmark_format=json --benchmark_min_time="${ZN_LOG_BENCH_MIN_TIME:-1}" \
    --benchmark_repetitions="${ZN_LOG_BENCH_ROUNDS:-3}" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=false >"$dir/result.json"
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"items_per_second":/ { rate = $2 + 0; if (!(name in rates) || rate > rates[name]) rates[name] = rate }
    END {
        n = split("1 8", threads, " ")
        for (i = 1; i <= n; i++) {
            ours = rates["BM_LogFileSink/real_time/threads:" threads[i]]
            peer = rates["BM_FprintfFflush/real_time/threads:" threads[i]]
            if (ours == "" || peer == "") { print "log: no result for " threads[i] " thread(s)"; exit 1 }
            printf "log %s thread(s): file sink %.0f lines/s, fprintf+fflush %.0f lines/s, ratio %.2f\n",
                   threads[i], ours, peer, ours / peer
            sink[threads[i]] = ours
        }
        printf "log file sink, 8 threads against 1: ratio %.2f\n", sink[8] / sink[1]
    }' "$dir/result.json"
