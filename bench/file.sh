#!/usr/bin/env bash
# ReadAt through the file stack against raw pread (4 KiB and 64 KiB reads, 1, 4
# and 16 threads, a warm 1 GiB file), and Copy against cp (256 MiB), in one run.
# Reports bytes/s of each and the ratio ours / peer. Each case runs several
# times, interleaved with the others; the best run counts, since a shared
# machine only ever slows a run down.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bin="$build/bench/file_bench"
[ -x "$bin" ] || { echo "file: $bin not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ZN_FILE_BENCH_DIR="$dir" "$bin" --benchmark_min_time="${ZN_FILE_BENCH_MIN_TIME:-0.5}" \
    --benchmark_repetitions="${ZN_FILE_BENCH_ROUNDS:-5}" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=false \
    --benchmark_format=json --benchmark_out_format=json --benchmark_out="$dir/result.json" >/dev/null
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"run_type":/ { type = $2; gsub(/[",]/, "", type) }
    /"bytes_per_second":/ {
        rate = $2; gsub(/,/, "", rate); rate += 0
        if (type == "iteration" && (!(name in rates) || rate > rates[name])) rates[name] = rate
    }
    END {
        nb = split("4096 65536", blocks, " "); nt = split("1 4 16", threads, " ")
        for (b = 1; b <= nb; b++) for (t = 1; t <= nt; t++) {
            ours = rates["BM_ReadAtStack/" blocks[b] "/real_time/threads:" threads[t]]
            peer = rates["BM_PreadRaw/" blocks[b] "/real_time/threads:" threads[t]]
            if (ours == "" || peer == "") { print "file: missing ReadAt result"; exit 1 }
            printf "file ReadAt %5d B, %2d thread(s): stack %.0f MB/s, pread %.0f MB/s, ratio %.2f\n",
                   blocks[b], threads[t], ours / 1e6, peer / 1e6, ours / peer
        }
        ours = rates["BM_CopyStack/real_time"]; peer = rates["BM_CopyCp/real_time"]
        if (ours == "" || peer == "") { print "file: missing Copy result"; exit 1 }
        printf "file Copy 256 MiB: ours %.0f MB/s, cp %.0f MB/s, ratio %.2f\n", ours / 1e6, peer / 1e6, ours / peer
    }' "$dir/result.json"
