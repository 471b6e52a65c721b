#!/usr/bin/env bash
# An asynchronous 1 GiB download through DownloadURL from an nginx peer, against
# `curl -o /dev/null` of the same file from the same server in the same run.
# Reports MB/s (10^6 bytes) of each (best of the rounds) and the ratio ours / curl.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/download_bench"
peer="$build/tools/nginx-peer/nginx-peer"
for f in "$bench" "$peer"; do [ -x "$f" ] || { echo "download: $f not built"; exit 1; }; done
size_mib="${ZN_DOWNLOAD_BENCH_MIB:-1024}"

dir=$(mktemp -d)
chmod 755 "$dir"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
head -c "$((size_mib * 1048576))" /dev/urandom >"$dir/big.bin"
chmod 644 "$dir/big.bin"
cat "$dir/big.bin" >/dev/null  # warm page cache for both clients

"$peer" --root "$dir" >"$dir/peer.out" &
pid=$!
for _ in $(seq 1 500); do
    [ -s "$dir/peer.out" ] && break
    sleep 0.01
done
port=$(head -n 1 "$dir/peer.out")
[ -n "$port" ] || { echo "download: nginx peer did not start"; exit 1; }

export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
ZN_DOWNLOAD_BENCH_URL="http://127.0.0.1:$port/big.bin" \
ZN_DOWNLOAD_BENCH_BYTES="$(stat -c %s "$dir/big.bin")" \
    "$bench" --benchmark_counters_tabular=true
