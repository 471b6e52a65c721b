#!/usr/bin/env bash
# 4 KiB zlib sectors inflated through the archive's compression dispatcher
# against a bare zlib inflate loop over the same bytes, and one implode stream
# of ZN_ARCHIVE_IMPLODE_MIB MiB (default 4; word salad, plain literals, written
# by the archive tool, which takes about 4 s a MiB) exploded by our decoder
# against libdynamite's, in one run; prints MB/s (10^6 expanded bytes) of each
# and the ratio ours / peer. Each case runs several times, interleaved with the
# others; the best run counts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/archive_bench"
[ -x "$bench" ] || { echo "archive: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir/implode.src" "${ZN_ARCHIVE_IMPLODE_MIB:-4}" <<'PY'
import random, sys
r = random.Random(18)
words = "archive sector table block hash name file offset size key cipher stream the of and a to in".split()
size, parts, n = int(sys.argv[2]) << 20, [], 0
while n < size:
    w = r.choice(words) + (".\n" if r.random() < 0.11 else " ")
    if r.random() < 0.14:
        w += str(r.randrange(100000)) + " "
    parts.append(w)
    n += len(w)
open(sys.argv[1], "w").write("".join(parts)[:size])
PY
python3 "$root/tools/dunvex_tool.py" implode "$dir/implode.src" "$dir/implode.imp" --literals plain --dict-bits 6
export ZN_ARCHIVE_IMPLODE_SOURCE="$dir/implode.src" ZN_ARCHIVE_IMPLODE_STREAM="$dir/implode.imp"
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
        ours = rates["BM_ExplodeOurs/real_time"]; peer = rates["BM_ExplodeDynamite/real_time"]
        if (ours == "" || peer == "") { print "archive: missing an explode result"; exit 1 }
        printf "archive explode one plain-literal stream: ours %.0f MB/s, libdynamite %.0f MB/s, ratio %.2f\n",
               ours / 1e6, peer / 1e6, ours / peer
    }' "$dir/result.json"
