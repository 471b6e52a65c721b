#!/usr/bin/env bash
# The wildcard match against the recursive matcher it replaced, on "*a" x 8
# then "*b" against 20, 30 and 40 'a' (both) and 10 000 'a' (ours only; the
# recursive matcher would not finish). Prints the time per match of each and
# the ratio recursive / ours.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/wildcard_bench"
[ -x "$bench" ] || { echo "wildcard: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time="${ZN_WILDCARD_BENCH_MIN_TIME:-0.5}" >"$dir/result.json"
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"real_time":/ { t = $2; gsub(/,/, "", t); times[name] = t + 0 }
    END {
        n = split("20 30 40", sizes, " ")
        for (i = 1; i <= n; i++) {
            ours = times["BM_WildcardMatch/" sizes[i]]; peer = times["BM_WildcardRecursive/" sizes[i]]
            if (ours == "" || peer == "") { print "wildcard: missing result for " sizes[i]; exit 1 }
            printf "wildcard %5d a: ours %.3f us, recursive %.0f us, ratio %.0f\n", sizes[i], ours, peer, peer / ours
        }
        ours = times["BM_WildcardMatch/10000"]
        if (ours == "") { print "wildcard: missing result for 10000"; exit 1 }
        printf "wildcard 10000 a: ours %.1f us (recursive: does not finish)\n", ours
    }' "$dir/result.json"
