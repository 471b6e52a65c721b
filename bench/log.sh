#!/usr/bin/env bash
# Lines per second through the application log's file sink with 1 and 8
# logging threads, against a plain fprintf + fflush loop in the same run and
# folder; prints each rate and the ratio ours / peer. Each case runs several
# times, interleaved with the others; the best run counts.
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
        peer = rates["BM_FprintfFflush/real_time"]
        if (peer == "") { print "log: no fprintf + fflush result"; exit 1 }
        printf "log fprintf+fflush loop: %.0f lines/s\n", peer
        n = split("1 8", threads, " ")
        for (i = 1; i <= n; i++) {
            key = "BM_LogFileSink/real_time/threads:" threads[i]
            if (rates[key] == "") { print "log: no result for " key; exit 1 }
            printf "log file sink, %s thread(s): %.0f lines/s, ratio %.2f\n", threads[i], rates[key], rates[key] / peer
        }
    }' "$dir/result.json"
