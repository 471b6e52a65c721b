#!/usr/bin/env bash
# Every file of a large archive with MD5 blocks (ZN_ARCHIVE_MD5_MB MB, default
# 200, of stored random and text files behind 16 KiB MD5 blocks, written by the
# archive tool) read to memory with block validation, against `md5sum` over
# the same files in one run; prints MB/s (10^6 content bytes) of each and the
# ratio ours / md5sum. Each case runs several times, interleaved with the
# other; the best run counts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/archive_md5_bench"
[ -x "$bench" ] || { echo "archive_md5: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" "${ZN_ARCHIVE_MD5_MB:-200}" <<'PY'
import json, os, random, sys
out, total = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
r = random.Random(47)
words = "block digest table stored data file archive offset the of and a to in".split()
salad = "".join(r.choice(words) + (".\n" if r.random() < 0.1 else " ") for _ in range(400000)).encode()
os.makedirs(out + "/files")
files, made, i = [], 0, 0
while made < total:
    n = min(total - made, r.choice([5000, 60000, 800000, 4000000, 12000000]) + r.randrange(16384))
    data = r.randbytes(n) if i % 2 else (salad * (n // len(salad) + 1))[:n]
    with open(out + "/files/file%04d.bin" % i, "wb") as f:
        f.write(data)
    files.append({"name": "data/file%04d.bin" % i, "content": {"file": "files/file%04d.bin" % i}, "codec": None})
    made, i = made + n, i + 1
with open(out + "/manifest.json", "w") as f:
    json.dump({"version": 3, "md5_chunk": 16384, "files": files}, f)
PY
python3 "$root/tools/dunvex_tool.py" build "$dir/manifest.json" "$dir/files.dvx" >/dev/null
export ZN_ARCHIVE_MD5_ARCHIVE="$dir/files.dvx" ZN_ARCHIVE_MD5_FILES="$dir/files"
"$bench" --benchmark_format=json --benchmark_min_time="${ZN_ARCHIVE_MD5_MIN_TIME:-0.5}" \
    --benchmark_repetitions="${ZN_ARCHIVE_MD5_ROUNDS:-3}" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=false >"$dir/result.json"
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"run_type":/ { type = $2; gsub(/[",]/, "", type) }
    /"bytes_per_second":/ {
        rate = $2 + 0
        if (type == "iteration" && (!(name in rates) || rate > rates[name])) rates[name] = rate
    }
    END {
        ours = rates["BM_ValidatedRead/real_time"]; peer = rates["BM_Md5sum/real_time"]
        if (ours == "" || peer == "") { print "archive_md5: missing a result"; exit 1 }
        printf "archive MD5-validated read: ours %.0f MB/s, md5sum %.0f MB/s\n", ours / 1e6, peer / 1e6
        printf "archive MD5-validated read ratio: ours / md5sum %.2f\n", ours / peer
    }' "$dir/result.json"
