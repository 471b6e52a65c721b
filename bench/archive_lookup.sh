#!/usr/bin/env bash
# 10^6 name lookups spread over ten open archives (ZN_ARCHIVE_LOOKUP_NAMES
# names each, default 2000, written by the archive tool), through the whole
# search list with classic tables and with extended tables built in memory,
# against a std::unordered_map of the same names, in one run; prints lookups
# per second of each and the ratios ours / map. The best of several
# interleaved runs counts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/archive_lookup_bench"
[ -x "$bench" ] || { echo "archive_lookup: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
names="${ZN_ARCHIVE_LOOKUP_NAMES:-2000}"
python3 - "$dir" "$names" <<'PY'
import json, sys
out, per = sys.argv[1], int(sys.argv[2])
for a in range(10):
    files = [{"name": "dir%d\\file%d-in-archive%d.txt" % (i % 37, i, a), "content": "%d/%d" % (a, i), "codec": None}
             for i in range(per)]
    with open("%s/lookup%d.json" % (out, a), "w") as f:
        json.dump({"version": 1, "files": files}, f)
PY
for a in 0 1 2 3 4 5 6 7 8 9; do
    python3 "$root/tools/dunvex_tool.py" build "$dir/lookup$a.json" "$dir/lookup$a.dvx" >/dev/null &
done
wait
export ZN_ARCHIVE_LOOKUP_DIR="$dir" ZN_ARCHIVE_LOOKUP_NAMES="$names"
"$bench" --benchmark_format=json --benchmark_min_time="${ZN_ARCHIVE_LOOKUP_MIN_TIME:-0.5}" \
    --benchmark_repetitions="${ZN_ARCHIVE_LOOKUP_ROUNDS:-3}" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=false >"$dir/result.json" 2>"$dir/stderr.txt"
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"run_type":/ { type = $2; gsub(/[",]/, "", type) }
    /"items_per_second":/ {
        rate = $2 + 0
        if (type == "iteration" && (!(name in rates) || rate > rates[name])) rates[name] = rate
    }
    END {
        classic = rates["BM_LookupClassic/real_time"]; het = rates["BM_LookupHetInMemory/real_time"]
        map = rates["BM_UnorderedMap/real_time"]
        if (classic == "" || het == "" || map == "") { print "archive_lookup: missing a result"; exit 1 }
        printf "lookups over 10 archives: classic %.2f M/s, HET in memory %.2f M/s, unordered_map %.2f M/s\n",
               classic / 1e6, het / 1e6, map / 1e6
        printf "lookup ratios: classic / map %.3f, HET / map %.3f\n", classic / map, het / map
    }' "$dir/result.json"
