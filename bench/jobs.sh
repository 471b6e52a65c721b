#!/usr/bin/env bash
# Job throughput: the job controller and its worker pools against a plain pool
# of std::thread workers with a mutex-guarded queue, in the same run, on the
# same work (20000 independent jobs hashing 4 KiB each, and a 1000-job graph
# of chains and fan-in). Reports jobs per second of each and the ratio
# ours / peer. $ZN_JOBS_BENCH_WORKERS (default 4) and $ZN_JOBS_BENCH_JOBS set
# the worker count and the number of independent jobs.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/jobs_bench"
[ -x "$bench" ] || { echo "jobs: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" --benchmark_format=json >"$dir/result.json"
awk -v workers="${ZN_JOBS_BENCH_WORKERS:-4}" '
    /"name":/ { name = $2; gsub(/[",]/, "", name); sub(/\/.*/, "", name) }
    /"jobs_per_s":/ { value = $2; gsub(/,/, "", value); rate[name] = value + 0 }
    END {
        split("Flat Graph", kinds, " ")
        split("independent 4 KiB hashes,1000-job graph", labels, ",")
        for (i = 1; i <= 2; i++) {
            ours = rate["BM_Controller" kinds[i]]; peer = rate["BM_PlainPool" kinds[i]]
            if (ours == 0 || peer == 0) { print "jobs: no result for " kinds[i]; exit 1 }
            printf "jobs %-26s %d workers: ours %.0f jobs/s, plain std::thread pool %.0f jobs/s, ratio %.2f\n",
                   labels[i], workers, ours, peer, ours / peer
        }
    }' "$dir/result.json"
