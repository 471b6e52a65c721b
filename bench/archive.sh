#!/usr/bin/env bash
# 4 KiB zlib sectors inflated through the archive's compression dispatcher
# against a bare zlib inflate loop over the same bytes, in one run; prints
# MB/s (10^6 expanded bytes) of each and the ratio ours / peer. Each case runs
# several times, interleaved with the other; the best run counts.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/archive_bench"
[ -x "$bench" ] || { echo "archive: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time="${ZN_ARCHIVE_BENCH_MIN_TIME:-1}" \
    --benchmark_repetitions="${ZN_ARCHIVE_BENCH_ROUNDS:-5}" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=false >"$dir/result.json"
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"run_type":/ { type = $2; gsub(/[",]/, "", type) }
    /"bytes_per_second":/ {
        rate = $2 + 0
        if (type == "iteration" && (!(name in rates) || rate > rates[name])) rates[name] = rate
    }
    END {
        ours = rates["BM_DecompressDispatcher/real_time"]; peer = rates["BM_InflateBare/real_time"]
        if (ours == "" || peer == "") { print "archive: missing a result"; exit 1 }
        printf "archive inflate 4 KiB sectors: dispatcher %.0f MB/s, bare zlib %.0f MB/s, ratio %.2f\n",
               ours / 1e6, peer / 1e6, ours / peer
    }' "$dir/result.json"
