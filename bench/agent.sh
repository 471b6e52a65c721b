#!/usr/bin/env bash
# Requests to a local Agent through SendAgentRequest: over the pipe against a
# plain C client of the same plain C server, and a 16 MiB HTTP reply against
# `curl -o /dev/null` of the same URL, in the same run (see agent_bench.cpp).
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/agent_bench"
[ -x "$bench" ] || { echo "agent: $bench not built"; exit 1; }
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
"$bench" --benchmark_counters_tabular=true
