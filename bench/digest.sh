#!/usr/bin/env bash
# MD5 and SHA-1 of a 1 GiB file of random bytes: the digest driver against
# md5sum and sha1sum on the same file in the same run. Checks that the digests
# agree, then reports MB/s (10^6 bytes) of each and the ratio ours / peer. Each
# program runs several times, interleaved, from a warm page cache; the best run
# counts.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
tool="$build/tools/digest/digest"
[ -x "$tool" ] || { echo "digest: $tool not built"; exit 1; }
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
    for _ in $(seq "$rounds"); do
        t=$(seconds "$tool" "$kind" "$file")
        best_ours=$(awk -v a="$t" -v b="$best_ours" 'BEGIN { print (b == "" || a < b) ? a : b }')
        t=$(seconds "${kind}sum" "$file")
        best_peer=$(awk -v a="$t" -v b="$best_peer" 'BEGIN { print (b == "" || a < b) ? a : b }')
    done
    awk -v n="$bytes" -v o="$best_ours" -v p="$best_peer" -v k="$kind" -v d="${ours%% *}" 'BEGIN {
        mo = n / o / 1e6; mp = n / p / 1e6;
        printf "digest %-4s %d MiB: equal (%s); ours %.0f MB/s, %ssum %.0f MB/s, ratio %.2f\n",
               k, n / 1048576, d, mo, k, mp, mo / mp }'
done
exit $status
