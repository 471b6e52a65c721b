#!/usr/bin/env bash
# MD5 and SHA-1 of a 1 GiB file of random bytes: the digest driver against
# md5sum and sha1sum on the same file in the same run. Checks that the digests
# agree, then reports MB/s (10^6 bytes) of each and the ratio ours / peer. Where
# openssl is installed, SHA-1 of 16 KiB blocks in memory (bench/digest_bench)
# is also set against `openssl speed -evp sha1` on the same block size. Each
# program runs several times, interleaved, from a warm page cache; the best run
# counts.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
tool="$build/tools/digest/digest"
[ -x "$tool" ] || { echo "digest: $tool not built"; exit 1; }
blocks_bench="$build/bench/digest_bench"
size_mib="${ZN_DIGEST_BENCH_MIB:-1024}"
rounds="${ZN_DIGEST_BENCH_ROUNDS:-3}"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file="$dir/random.bin"
head -c "$((size_mib * 1048576))" /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
cat "$file" >/dev/null

# seconds <command...>: prints the wall time of one run, its output kept in $dir/out
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >"$dir/out"
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

# openssl_rate / blocks_rate: bytes/s of one run on 16 KiB blocks in memory
seconds_each="${ZN_DIGEST_BENCH_MEMORY_SECONDS:-2}"
openssl_rate() {
    openssl speed -mr -evp sha1 -bytes 16384 -seconds "$seconds_each" 2>/dev/null |
        awk -F: '/^\+F:/ { print $4 }'
}
blocks_rate() {
    "$blocks_bench" --benchmark_min_time="$seconds_each" --benchmark_format=json 2>/dev/null |
        awk '/"bytes_per_second":/ { rate = $2; gsub(/,/, "", rate); print rate }'
}
have_openssl=0
command -v openssl >/dev/null 2>&1 && [ -x "$blocks_bench" ] && have_openssl=1

status=0
for kind in md5 sha1; do
    ours=$("$tool" "$kind" "$file")
    peer=$("${kind}sum" "$file")
    if [ "$ours" != "$peer" ]; then
        echo "digest $kind: MISMATCH: ours '$ours' vs ${kind}sum '$peer'"
        status=1
        continue
    fi
    best_ours=""
    best_peer=""
    best_openssl=""
    best_blocks=""
    for _ in $(seq "$rounds"); do
        t=$(seconds "$tool" "$kind" "$file")
        best_ours=$(awk -v a="$t" -v b="$best_ours" 'BEGIN { print (b == "" || a < b) ? a : b }')
        t=$(seconds "${kind}sum" "$file")
        best_peer=$(awk -v a="$t" -v b="$best_peer" 'BEGIN { print (b == "" || a < b) ? a : b }')
        if [ "$kind" = sha1 ] && [ "$have_openssl" = 1 ]; then
            r=$(blocks_rate)
            best_blocks=$(awk -v a="$r" -v b="$best_blocks" 'BEGIN { print (b == "" || a > b) ? a : b }')
            r=$(openssl_rate)
            best_openssl=$(awk -v a="$r" -v b="$best_openssl" 'BEGIN { print (b == "" || a > b) ? a : b }')
        fi
    done
    awk -v n="$bytes" -v o="$best_ours" -v p="$best_peer" -v k="$kind" -v d="${ours%% *}" 'BEGIN {
        mo = n / o / 1e6; mp = n / p / 1e6;
        printf "digest %-4s %d MiB: equal (%s); ours %.0f MB/s, %ssum %.0f MB/s, ratio %.2f\n",
               k, n / 1048576, d, mo, k, mp, mo / mp }'
    if [ -n "$best_openssl" ] && [ -n "$best_blocks" ]; then
        awk -v o="$best_blocks" -v r="$best_openssl" 'BEGIN {
            printf "digest sha1 16 KiB blocks in memory: ours %.0f MB/s, openssl speed -evp sha1 %.0f MB/s, ratio %.2f\n",
                   o / 1e6, r / 1e6, o / r }'
    fi
done
exit $status
