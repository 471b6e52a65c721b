#!/usr/bin/env bash
# The archive signature check against `openssl dgst -sha1 -verify`, in one run.
# The archive tool builds a 100 MB and a 4 KiB archive and signs them with a
# 2048-bit test key made now; openssl gets a 2048-bit key of its own
# (`openssl genpkey`) and signs the same signed ranges. Both sides then do one
# SHA-1 pass and one 2048-bit public-key operation per check; only the times
# compare (the padding differs). openssl's figure is a whole process, so for
# the 4 KiB archive it is mostly start-up. Also one 2048-bit modular power with
# the 4-byte exponent 65537 against Python's three-argument pow on the same
# numbers. Best of the rounds counts; prints each time and the ratio ours/peer.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/archive_signature_bench"
tool="$(cd "$(dirname "$0")/.." && pwd)/tools/dunvex_tool.py"
[ -x "$bench" ] || { echo "archive_signature: $bench not built"; exit 1; }
command -v openssl >/dev/null || { echo "archive_signature: openssl not installed"; exit 1; }
rounds="${ZN_SIGNATURE_BENCH_ROUNDS:-5}"
big_bytes="${ZN_SIGNATURE_BENCH_BYTES:-100000000}"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

python3 "$tool" keygen "$dir/key.priv" "$dir/key.pub"
head -c "$big_bytes" /dev/urandom >"$dir/payload-big.bin"
head -c 3664 /dev/urandom >"$dir/payload-small.bin"  # a 4096-byte archive
for size in big small; do
    printf '{"version": 3, "files": [{"name": "payload.bin", "content": {"file": "payload-%s.bin"}, "codec": null}]}\n' \
        "$size" >"$dir/$size.json"
    python3 "$tool" build "$dir/$size.json" "$dir/$size.dvx" >/dev/null
    python3 "$tool" sign --key "$dir/key.priv" "$dir/$size.dvx" >/dev/null
done
rm -f "$dir"/payload-*.bin

# where <archive>: "start size" of its signed range, as the tool reports it
where() {
    python3 "$tool" inspect "$dir/$1.dvx" | sed -n 's/^archive at \([0-9]*\): .* size \([0-9]*\)$/\1 \2/p' | head -n 1
}
read -r big_start big_size < <(where big)
read -r small_start small_size < <(where small)

# The peer's key and signatures over exactly the same bytes.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/peer.pem" 2>/dev/null
openssl pkey -in "$dir/peer.pem" -pubout -out "$dir/peer.pub.pem"
for size in big small; do
    start_var="${size}_start" size_var="${size}_size"
    tail -c +"$((${!start_var} + 1))" "$dir/$size.dvx" | head -c "${!size_var}" >"$dir/$size.range"
    openssl dgst -sha1 -sign "$dir/peer.pem" -out "$dir/$size.sig" "$dir/$size.range"
done
cat "$dir"/*.dvx "$dir"/*.range >/dev/null

modulus=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["public_modulus"])' "$dir/key.pub")
exponent=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["public_exponent"])' "$dir/key.pub")

best() { sort -g | head -n 1; }
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}

: >"$dir/ours.txt"
: >"$dir/peer-big.txt"
: >"$dir/peer-small.txt"
for _ in $(seq 1 "$rounds"); do
    ZN_SIGNATURE_BENCH_MODULUS="$modulus" ZN_SIGNATURE_BENCH_EXPONENT="$exponent" \
        ZN_SIGNATURE_BENCH_ARCHIVES="big:$dir/big.dvx:$big_start:$big_size,small:$dir/small.dvx:$small_start:$small_size" \
        "$bench" --benchmark_format=json >>"$dir/ours.txt"
    seconds openssl dgst -sha1 -verify "$dir/peer.pub.pem" -signature "$dir/big.sig" "$dir/big.range" >>"$dir/peer-big.txt"
    seconds openssl dgst -sha1 -verify "$dir/peer.pub.pem" -signature "$dir/small.sig" "$dir/small.range" \
        >>"$dir/peer-small.txt"
done

# ours <name>: the best real time of a benchmark, in seconds
ours() {
    awk -v want="$1" '
        /"name":/ { name = $2; gsub(/[",]/, "", name) }
        /"real_time":/ { t = $2 + 0 }
        /"time_unit":/ {
            unit = $2; gsub(/[",]/, "", unit)
            scale = unit == "ms" ? 1e-3 : unit == "us" ? 1e-6 : unit == "ns" ? 1e-9 : 1
            if (name == want) print t * scale
        }' "$dir/ours.txt" | best
}
our_big=$(ours BM_Authenticate/big)
our_small=$(ours BM_Authenticate/small)
our_pow=$(ours BM_ModPow2048)
peer_big=$(best <"$dir/peer-big.txt")
peer_small=$(best <"$dir/peer-small.txt")
peer_pow=$(python3 - "$modulus" "$exponent" <<'EOF'
import sys, timeit
n = int.from_bytes(bytes.fromhex(sys.argv[1]), "little")
e = int.from_bytes(bytes.fromhex(sys.argv[2]), "little")
b = n // 3
runs = timeit.repeat(lambda: pow(b, e, n), number=2000, repeat=5)
print("%.9f" % (min(runs) / 2000))
EOF
)

awk -v ob="$our_big" -v pb="$peer_big" -v os="$our_small" -v ps="$peer_small" -v op="$our_pow" -v pp="$peer_pow" \
    -v bytes="$big_size" -v small="$small_size" 'BEGIN {
    printf "archive signature check, %d bytes signed: ours %.1f ms (%.0f MB/s), openssl dgst -verify %.1f ms, ratio %.2f\n",
           bytes, ob * 1e3, bytes / ob / 1e6, pb * 1e3, ob / pb
    printf "archive signature check, %d bytes signed: ours %.3f ms, openssl dgst -verify (process) %.3f ms, ratio %.3f\n",
           small, os * 1e3, ps * 1e3, os / ps
    printf "2048-bit modular power, 4-byte exponent: ours %.1f us, python pow %.1f us, ratio %.2f\n",
           op * 1e6, pp * 1e6, op / pp
}'
