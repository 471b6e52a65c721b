#!/usr/bin/env bash
# The transport's MD5 unit check (VerifyAndStripTrailers over the in-memory
# split parts of a 256 MiB random file, units of 16 KiB, parts of 1 MiB) against
# `md5sum` of the same source bytes from a warm page cache, in the same run.
# Both are MD5 over the same data. Reports MB/s (10^6 bytes) of content of each,
# best of the rounds, and the ratio ours / md5sum.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/transport_bench"
[ -x "$bench" ] || { echo "transport: $bench not built"; exit 1; }
size_mib="${ZN_TRANSPORT_BENCH_MIB:-256}"
rounds="${ZN_TRANSPORT_BENCH_ROUNDS:-3}"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file="$dir/random.bin"
head -c "$((size_mib * 1048576))" /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
cat "$file" >/dev/null

ours_rate() {
    ZN_TRANSPORT_BENCH_FILE="$file" "$bench" --benchmark_repetitions=3 --benchmark_format=json 2>/dev/null |
        awk '/"bytes_per_second":/ { rate = $2; gsub(/,/, "", rate); if (rate > best) best = rate } END { print best }'
}
md5sum_seconds() {
    local start end
    start=$(date +%s.%N)
    md5sum "$file" >/dev/null
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

best_ours=""
best_peer=""
for _ in $(seq "$rounds"); do
    r=$(ours_rate)
    best_ours=$(awk -v a="$r" -v b="$best_ours" 'BEGIN { print (b == "" || a > b) ? a : b }')
    t=$(md5sum_seconds)
    best_peer=$(awk -v a="$t" -v b="$best_peer" 'BEGIN { print (b == "" || a < b) ? a : b }')
done
awk -v n="$bytes" -v o="$best_ours" -v p="$best_peer" 'BEGIN {
    mo = o / 1e6; mp = n / p / 1e6;
    printf "transport unit check %d MiB (units 16 KiB, parts 1 MiB): ours %.0f MB/s, md5sum %.0f MB/s, ratio %.2f\n",
           n / 1048576, mo, mp, mo / mp }'
