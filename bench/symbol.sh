#!/usr/bin/env bash
# 1000 symbol lookups (name only, as the archive log asks) against addr2line -f
# -C over the same addresses and the runtime's in-process demangler over the
# same names, in the same run. As root the lookups demangle in process; run as
# another user they go through the c++filt child. Ratios are peer / ours: 1.00
# is as fast as the peer.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/symbol_bench"
[ -x "$bench" ] || { echo "symbol: $bench not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
run() {
    local who=$1
    shift
    "$@" "$bench" --benchmark_format=json --benchmark_min_time="${ZN_SYMBOL_BENCH_MIN_TIME:-0.5}" >"$dir/result.json"
    awk -v who="$who" '
        /"name":/ { name = $2; gsub(/[",]/, "", name) }
        /"real_time":/ { t = $2; gsub(/,/, "", t); times[name] = t + 0 }
        END {
            ours = times["BM_LookupSymbol"]; a2l = times["BM_PeerAddr2line"]; dm = times["BM_PeerCxaDemangle"]
            if (ours == "" || a2l == "" || dm == "") { print "symbol: missing result"; exit 1 }
            printf "symbol %-6s 1000 lookups %.0f us, addr2line %.0f us (ratio %.2f), __cxa_demangle %.0f us (ratio %.2f)\n",
                   who, ours, a2l, a2l / ours, dm, dm / ours
        }' "$dir/result.json"
}
run "$(id -un)" env
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    run nobody setpriv --reuid=65534 --regid=65534 --clear-groups
fi
