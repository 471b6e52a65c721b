#!/usr/bin/env bash
# Parsing and writing a generated 1 MiB JSON document: our reader and writer
# against nlohmann::json::parse and dump on the same bytes in the same run.
# Reports MB/s (10^6 bytes of the document) of each and the ratio ours / peer.
# Each case runs several times, interleaved with the others; the best run counts.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/json_bench"
[ -x "$bench" ] || { echo "json: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time="${ZN_JSON_BENCH_MIN_TIME:-1}" \
    --benchmark_repetitions="${ZN_JSON_BENCH_ROUNDS:-5}" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=false >"$dir/result.json"
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"error_message":/ { print "json: " name " failed: " $0; failed = 1 }
    /"bytes_per_second":/ { rate = $2 + 0; if (!(name in rates) || rate > rates[name]) rates[name] = rate }
    END {
        if (failed) exit 1
        n = split("Read Write", ops, " ")
        split("nlohmann::json::parse|nlohmann dump", peers, "|")
        for (i = 1; i <= n; i++) {
            ours = rates["BM_" ops[i] "Ours/real_time"]; peer = rates["BM_" ops[i] "Nlohmann/real_time"]
            if (ours == "" || peer == "") { print "json: missing " ops[i] " result"; exit 1 }
            printf "json %s 1 MiB document: ours %.0f MB/s, %s %.0f MB/s, ratio %.2f\n",
                   tolower(ops[i]), ours / 1e6, peers[i], peer / 1e6, ours / peer
        }
    }' "$dir/result.json"
