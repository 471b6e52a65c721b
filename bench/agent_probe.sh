#!/usr/bin/env bash
# Probes of the local Agent per second through DownloadURL against the stand-in,
# against curl fetching the same URL as often in one run (agent_probe_bench.cpp).
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/agent_probe_bench"
[ -x "$bench" ] || { echo "agent_probe: $bench not built"; exit 1; }
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
"$bench" --benchmark_counters_tabular=true
