#!/usr/bin/env bash
# One read of another thread as the hang test takes it (stop signal, registers,
# the thread's own unwound stack, a walk into 100 frame records) against the
# bare signal round trip and the C library's backtrace() in a signal handler,
# in the same run, for a spinning and a blocked thread. Ratios are peer / ours:
# 1.00 is as fast as the peer.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/crawl_bench"
[ -x "$bench" ] || { echo "crawl: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time="${ZN_CRAWL_BENCH_MIN_TIME:-0.5}" >"$dir/result.json"
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"real_time":/ { t = $2; gsub(/,/, "", t); times[name] = t + 0 }
    /"frames":/ { f = $2; gsub(/,/, "", f); frames[name] = f + 0 }
    END {
        split("spinning blocked", kinds, " ")
        for (i = 0; i <= 1; i++) {
            ours = times["BM_SampleAndWalk/" i]; bare = times["BM_PeerSignalRoundTrip/" i]
            bt = times["BM_PeerBacktraceInHandler/" i]
            if (ours == "" || bare == "" || bt == "") { print "crawl: missing result"; exit 1 }
            printf "crawl %-8s ours %.2f us (%d frames), bare round trip %.2f us (ratio %.2f), backtrace() in handler %.2f us (%d frames, ratio %.2f)\n",
                   kinds[i + 1], ours / 1000, frames["BM_SampleAndWalk/" i], bare / 1000, bare / ours,
                   bt / 1000, frames["BM_PeerBacktraceInHandler/" i], bt / ours
        }
    }' "$dir/result.json"
