#!/usr/bin/env bash
# What a waiting core thread costs: the CPU time of threads that wait 10 s on
# an unsignalled event, on a held mutex and suspended, against a raw
# pthread_cond_timedwait waiter in the same run; and the median wake-up latency
# of a signalled event, a released mutex and a resumed thread against a
# signalled condition variable. Each ratio is peer / ours (time or CPU), so, as
# in the other benchmarks, 1.00 is as good as the peer and lower is worse.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/wait_bench"
[ -x "$bench" ] || { echo "wait: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" --benchmark_format=json >"$dir/result.json"
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"[a-z0-9_]+_(ms|us|s)":/ { key = $1; gsub(/[":]/, "", key); value = $2; gsub(/,/, "", value); v[name, key] = value + 0 }
    END {
        idle = "BM_IdleWaits/iterations:1/real_time"
        if (!((idle, "cond_clock_us") in v)) { print "wait: no idle result"; exit 1 }
        printf "wait idle %.0f s, CPU used (utime+stime ms / thread clock us):\n", v[idle, "idle_s"]
        n = split("event mutex suspended cond", kinds, " ")
        split("timed event wait,timed mutex lock,suspended thread,peer pthread_cond_timedwait", labels, ",")
        for (i = 1; i <= n; i++) {
            us = v[idle, kinds[i] "_clock_us"]
            printf "wait   %-27s %6.0f ms %10.0f us", labels[i], v[idle, kinds[i] "_proc_ms"], us
            if (i < n && us > 0) printf ", ratio %.2f", v[idle, "cond_clock_us"] / us
            printf "\n"
        }
        peer = "BM_WakeCondition/iterations:1/real_time"
        if (!((peer, "median_us") in v)) { print "wait: no condition-variable result"; exit 1 }
        printf "wait wake-up latency, median (90th percentile):\n"
        printf "wait   %-27s %8.1f us (%8.1f us)\n", "peer pthread_cond_signal", v[peer, "median_us"], v[peer, "p90_us"]
        split("Event Mutex Resume", cases, " ")
        split("event signal,mutex unlock,resume", labels, ",")
        for (i = 1; i <= 3; i++) {
            key = "BM_Wake" cases[i] "/iterations:1/real_time"
            if (!((key, "median_us") in v)) { print "wait: no result for " key; exit 1 }
            printf "wait   %-27s %8.1f us (%8.1f us), ratio %.2f\n", labels[i], v[key, "median_us"], v[key, "p90_us"],
                   v[peer, "median_us"] / v[key, "median_us"]
        }
    }' "$dir/result.json"
