#!/usr/bin/env bash
# Streaming's download of a 256 MiB random file onto a cold root, against
# aria2c (and, on one connection, curl) fetching the same objects from the same
# content server in the same run. The server has three listeners over one
# folder holding the file whole and as MD5 split parts (units 16 KiB, parts
# 1 MiB, made by `content-server split`); the manifests name all three. Rows:
#   one reader:   MakeRangeLocal of the whole file, the 16 KiB update loop,
#                 aria2c with as many connections as the whole-range fetch used,
#                 curl fetching the same 16 KiB ranges (the parts, in the MD5
#                 layout) in sequence on one connection;
#   four readers: four threads reading their quarters by 1 MiB, aria2c with as
#                 many connections as they used (at least 4, at most aria2c's 16);
# each in the plain and the MD5 layout, the MD5 rows also as a ratio to md5sum
# of the file. Connections are counted from the server's request record.
# Reports MB/s (10^6 bytes of content) of one cold run each.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/streaming_bench"
server="$build/tools/content-server/content-server"
for f in "$bench" "$server"; do [ -x "$f" ] || { echo "streaming: $f not built"; exit 1; }; done
command -v aria2c >/dev/null || { echo "streaming: aria2c missing (scripts/setup installs aria2)"; exit 1; }
size_mib="${ZN_STREAMING_BENCH_MIB:-256}"
unit=16384
split=1048576

dir=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
mkdir -p "$dir/served/files" "$dir/out"
source="$dir/md5.bin"
head -c "$((size_mib * 1048576))" /dev/urandom >"$source"
bytes=$(stat -c %s "$source")
cp "$source" "$dir/served/files/plain.bin"
"$server" split --unit "$unit" --split "$split" "$source" "$dir/served/files" >/dev/null
parts=$(find "$dir/served/files" -name 'md5.bin.*' | wc -l)
cat "$dir/served/files/"* >/dev/null

record="$dir/record.jsonl"
"$server" --root "$dir/served" --listeners 3 --record "$record" >"$dir/server.out" &
pid=$!
for _ in $(seq 1 500); do
    [ "$(wc -l <"$dir/server.out")" -ge 3 ] && break
    sleep 0.01
done
mapfile -t ports <"$dir/server.out"
[ "${#ports[@]}" -ge 3 ] || { echo "streaming: the content server did not start"; exit 1; }
touch "$record"
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
urls() { for p in "${ports[@]:0:3}"; do printf 'http://127.0.0.1:%s/files/%s\t' "$p" "$1"; done; }

manifest() {  # manifest LAYOUT -> path
    local m="$dir/$1.manifest"
    {
        printf 'transport=t\n\tmd5size=%s\n\tsplitsize=%s\n' "$unit" "$split"
        local i=0
        for p in "${ports[@]:0:3}"; do
            printf 'server=s%d\n\tlocation=http://127.0.0.1:%s/\n\tmaxretry=3\n' "$i" "$p"
            i=$((i + 1))
        done
        printf 'serverpath=sp\n\tpath=files/\n'
        printf 'file=%s.bin\n\tname=%s.bin\n\tsize=%s\n\tpath=sp\n' "$1" "$1" "$bytes"
        [ "$1" = md5 ] && printf '\ttransportitem=t\n'
    } >"$m"
    echo "$m"
}

# Runs a command; prints "seconds connections" (connections seen by the server meanwhile).
measure() {
    local before start end
    before=$(wc -l <"$record")
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "streaming: failed: $*" >&2; echo "0 0"; return; }
    end=$(date +%s.%N)
    sleep 0.2  # the record line is written as each answer ends
    local conns
    conns=$(tail -n +"$((before + 1))" "$record" | sed -n 's/.*"connection":\([0-9]*\).*/\1/p' | sort -u | wc -l)
    awk -v s="$start" -v e="$end" -v c="$conns" 'BEGIN { printf "%.6f %d\n", e - s, c }'
}

ours() {  # ours LAYOUT BENCHMARK -> "seconds connections"
    local m out
    m=$(manifest "$1")
    out="$dir/ours.json"
    local before
    before=$(wc -l <"$record")
    ZN_STREAMING_BENCH_MANIFEST="$m" ZN_STREAMING_BENCH_NAME="$1.bin" \
        "$bench" --benchmark_filter="^BM_$2/" --benchmark_format=json >"$out" 2>"$dir/ours.err" || cat "$dir/ours.err" >&2
    sleep 0.2
    local conns seconds
    conns=$(tail -n +"$((before + 1))" "$record" | sed -n 's/.*"connection":\([0-9]*\).*/\1/p' | sort -u | wc -l)
    seconds=$(awk -v n="$bytes" '/"bytes_per_second":/ { r = $2; gsub(/,/, "", r); printf "%.6f", n / r }' "$out")
    echo "${seconds:-0} $conns"
}

aria() {  # aria LAYOUT K
    rm -rf "$dir/out" && mkdir -p "$dir/out"
    local common=(--no-conf --quiet --allow-overwrite=true --auto-file-renaming=false --file-allocation=falloc
                  --split="$2" --max-connection-per-server="$2" --min-split-size=1M --no-proxy=127.0.0.1
                  -d "$dir/out")
    if [ "$1" = plain ]; then
        # shellcheck disable=SC2046
        aria2c "${common[@]}" -o plain.bin $(urls plain.bin | tr '\t' ' ')
    else
        : >"$dir/aria.input"
        for k in $(seq 0 $((parts - 1))); do urls "md5.bin.$k" >>"$dir/aria.input"; echo >>"$dir/aria.input"; done
        aria2c "${common[@]}" -j "$2" -i "$dir/aria.input"
    fi
}

curl_sequence() {  # curl_sequence LAYOUT
    local config="$dir/curl.config"
    : >"$config"
    local first=1
    if [ "$1" = plain ]; then
        for ((offset = 0; offset < bytes; offset += unit)); do
            [ $first = 1 ] || echo "next" >>"$config"
            first=0
            printf 'url = "http://127.0.0.1:%s/files/plain.bin"\nrange = "%d-%d"\noutput = "/dev/null"\n' \
                "${ports[0]}" "$offset" "$((offset + unit - 1))" >>"$config"
        done
    else
        for k in $(seq 0 $((parts - 1))); do
            [ $first = 1 ] || echo "next" >>"$config"
            first=0
            printf 'url = "http://127.0.0.1:%s/files/md5.bin.%d"\noutput = "/dev/null"\n' "${ports[0]}" "$k" >>"$config"
        done
    fi
    curl -s -f --noproxy '*' --config "$config"
}

md5_seconds() {
    local start end
    start=$(date +%s.%N)
    md5sum "$source" >/dev/null
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

md5=$(md5_seconds)
printf '%-7s %-34s %9s %6s %s\n' layout row "MB/s" conns "ratio"
for layout in plain md5; do
    read -r t c <<<"$(ours "$layout" WholeRange)"
    whole="$t"; whole_c="$c"
    read -r t c <<<"$(ours "$layout" UpdateLoop)"
    loop="$t"; loop_c="$c"
    # aria2c gets as many connections as streaming used for the whole range.
    # (aria2c takes at most 16 per server.)
    k1=$((whole_c > 16 ? 16 : whole_c > 0 ? whole_c : 1))
    read -r t c <<<"$(measure aria "$layout" "$k1")"
    aria1="$t"; aria1_c="$c"
    read -r t c <<<"$(measure curl_sequence "$layout")"
    curl1="$t"; curl1_c="$c"
    read -r t c <<<"$(ours "$layout" FourReaders)"
    four="$t"; four_c="$c"
    k4=$((four_c > 16 ? 16 : four_c > 4 ? four_c : 4))
    read -r t c <<<"$(measure aria "$layout" "$k4")"
    aria4="$t"; aria4_c="$c"
    awk -v n="$bytes" -v L="$layout" -v md5="$md5" \
        -v w="$whole" -v wc="$whole_c" -v l="$loop" -v lc="$loop_c" -v a1="$aria1" -v a1c="$aria1_c" \
        -v k1="$k1" -v k4="$k4" -v c1="$curl1" -v c1c="$curl1_c" -v f="$four" -v fc="$four_c" -v a4="$aria4" -v a4c="$aria4_c" '
        function mbs(t) { return t > 0 ? n / t / 1e6 : 0 }
        function row(name, t, c, ref, refname,   r) {
            r = (ref > 0 && t > 0) ? sprintf("%.2fx %s", ref / t, refname) : ""
            if (L == "md5" && t > 0) r = r sprintf("%s%.2fx md5sum", r == "" ? "" : ", ", md5 / t)
            printf "%-7s %-34s %9.0f %6d %s\n", L, name, mbs(t), c, r
        }
        BEGIN {
            row("MakeRangeLocal whole file", w, wc, a1, "aria2c K=" k1)
            row("update loop, 16 KiB", l, lc, a1, "aria2c K=" k1)
            row("aria2c K=" k1, a1, a1c, 0, "")
            row(L == "plain" ? "curl 16 KiB ranges, one connection" : "curl parts, one connection", c1, c1c, 0, "")
            row("four readers, 1 MiB ReadAt", f, fc, a4, "aria2c K=" k4)
            row("aria2c K=" k4, a4, a4c, 0, "")
        }'
done
awk -v n="$bytes" -v t="$md5" 'BEGIN { printf "md5sum of the file: %.0f MB/s\n", n / t / 1e6 }'
