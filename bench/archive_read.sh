#!/usr/bin/env bash
# Every file of a large archive (ZN_ARCHIVE_READ_MB MB, default 200, of mixed
# files: word salad, random bytes, zeros and runs, in 4 KiB zlib sectors,
# written by the archive tool) read to memory through the archive layer and
# the sector reader, against `unzip -p` of a deflate zip of the same files to
# /dev/null and a bare zlib inflate loop over the archive's stored sectors, in
# one run; prints MB/s (10^6 content bytes) of each and the ratios ours / peer.
# Extraction onto disk as the extractor does it runs against `unzip -o -q -d`
# into a fresh folder, with the bare inflate loop as the codec floor.
# Each case runs several times, interleaved with the others; the best run counts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/archive_read_bench"
[ -x "$bench" ] || { echo "archive_read: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" "${ZN_ARCHIVE_READ_MB:-200}" <<'PY'
import json, os, random, sys, zipfile
out, total = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
r = random.Random(22)
words = "archive sector table block hash name file offset size key cipher stream the of and a to in".split()
salad = "".join(r.choice(words) + (".\n" if r.random() < 0.1 else " ") for _ in range(400000)).encode()
kinds = [lambda n: (salad * (n // len(salad) + 2))[(o := r.randrange(len(salad))):o + n],
         lambda n: r.randbytes(n),
         lambda n: bytes(n),
         lambda n: b"".join(bytes([r.randrange(256)]) * r.randrange(1, 300) for _ in range(n // 150 + 1))[:n]]
os.makedirs(out + "/files")
files, made, i = [], 0, 0
while made < total:
    n = min(total - made, r.choice([4096, 50000, 700000, 3000000, 9000000]) + r.randrange(4096))
    name = "data/file%04d.bin" % i
    data = kinds[i % 4](n) if i % 4 != 1 or r.random() < 0.5 else kinds[0](n)
    with open(out + "/files/file%04d.bin" % i, "wb") as f:
        f.write(data)
    files.append({"name": name, "content": {"file": "files/file%04d.bin" % i}, "codec": "zlib"})
    made, i = made + n, i + 1
with open(out + "/manifest.json", "w") as f:
    json.dump({"version": 3, "sector_size": 4096, "files": files}, f)
with zipfile.ZipFile(out + "/files.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for e in files:
        z.write(out + "/" + e["content"]["file"], e["name"])
PY
python3 "$root/tools/dunvex_tool.py" build "$dir/manifest.json" "$dir/files.dvx" >/dev/null
mkdir "$dir/out"
export ZN_ARCHIVE_READ_ARCHIVE="$dir/files.dvx" ZN_ARCHIVE_READ_ZIP="$dir/files.zip" ZN_ARCHIVE_READ_OUT="$dir/out"
"$bench" --benchmark_format=json --benchmark_min_time="${ZN_ARCHIVE_READ_MIN_TIME:-0.5}" \
    --benchmark_repetitions="${ZN_ARCHIVE_READ_ROUNDS:-3}" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=false >"$dir/result.json"
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"run_type":/ { type = $2; gsub(/[",]/, "", type) }
    /"bytes_per_second":/ {
        rate = $2 + 0
        if (type == "iteration" && (!(name in rates) || rate > rates[name])) rates[name] = rate
    }
    END {
        ours = rates["BM_ReadThroughHandlers/real_time"]; unzip = rates["BM_UnzipToNull/real_time"]
        bare = rates["BM_InflateBare/real_time"]
        extract = rates["BM_ExtractToDisk/real_time"]; unzipDisk = rates["BM_UnzipToFolder/real_time"]
        if (ours == "" || unzip == "" || bare == "" || extract == "" || unzipDisk == "") {
            print "archive_read: missing a result"; exit 1
        }
        printf "archive read to memory: handlers %.0f MB/s, unzip -p %.0f MB/s, bare zlib %.0f MB/s\n",
               ours / 1e6, unzip / 1e6, bare / 1e6
        printf "archive read ratios: ours / unzip %.2f, ours / bare zlib %.2f\n", ours / unzip, ours / bare
        printf "archive extract to disk: extractor %.0f MB/s, unzip -o -q -d %.0f MB/s, bare zlib %.0f MB/s\n",
               extract / 1e6, unzipDisk / 1e6, bare / 1e6
        printf "archive extract ratios: ours / unzip %.2f, ours / bare zlib %.2f\n", extract / unzipDisk, extract / bare
    }' "$dir/result.json"
