#!/usr/bin/env bash
# The Agent client's engine beside plain peers in one run (agent_engine_bench.cpp):
# the CPU time of an idle started engine's policy thread against a thread
# waiting in sem_clockwait under the same rule; the wake-up latency of
# TriggerPolicy against sem_post; requests per second through SendRequest
# against bare SendAgentRequest calls, both over the named pipe to the stand-in.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/agent_engine_bench"
[ -x "$bench" ] || { echo "agent_engine: $bench not built"; exit 1; }
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
"$bench" --benchmark_counters_tabular=true
