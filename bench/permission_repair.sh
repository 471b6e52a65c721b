#!/usr/bin/env bash
# The forced permission repair of an elevated copy against `chmod -R u+rwx`
# over copies of one tree of about 50000 entries, 8 levels deep, in one run.
# Reports the milliseconds of each and the ratio peer / ours (1.00 is as fast
# as the peer, lower is slower).
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/permission_repair_bench"
[ -x "$bench" ] || { echo "permission_repair: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ZN_PERMISSION_BENCH_DIR="$dir/trees" "$bench" --benchmark_format=json >"$dir/result.json"
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"real_time":/ { t = $2; gsub(/,/, "", t); time[name] = t + 0 }
    END {
        ours = time["BM_ForceRepair/iterations:3"]; peer = time["BM_ChmodRecursive/iterations:3"]
        if (ours == "" || peer == "") { print "permission_repair: missing result"; exit 1 }
        printf "permission_repair force, 50000 entries, depth 8: ours %.1f ms, chmod -R u+rwx %.1f ms, ratio %.2f\n", ours, peer, peer / ours
    }' "$dir/result.json"
