#!/usr/bin/env python3
"""Writes archive/format_constants.json: the archive format's fixed values.

Usage:
  gen_format_constants.py --private-out FILE [--seed TEXT] [--force] [--out PATH]
  gen_format_constants.py --check [--out PATH]

Every value but the signing key pair comes from the seed string that the file
records: value "label" is the SHA-256 counter-mode stream over
  seed, 0x00, label, 0x00, counter (4 bytes, big-endian), counter = 0, 1, ...
read in 4-byte little-endian words (bytes for the one-byte values). So anyone
can derive them again, and --check does.

The built-in signature key pair is the exception: it comes from the system's
random source, and only its public half (modulus and exponent, least
significant byte first) goes into the file. The private half is written only to
the --private-out file, which must lie outside the repository; it is never
printed. --check leaves the key pair out, apart from its shape.

Writing refuses to replace an existing file without --force: a new file means
new name hashes (every archive unreadable) and a new key (every signature void).
"""
import argparse
import hashlib
import json
import math
import os
import secrets
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUT = os.path.join(ROOT, "archive", "format_constants.json")
DEFAULT_SEED = "Zentrove archive format constants, first edition"
MODULUS_BYTES = 256
PUBLIC_EXPONENT = 65537
# The digest's top byte; below 0x80 so that a padded digest stays below every
# 2048-bit modulus.
MARKER_MASK = 0x7F

TOP_KEYS = {"comment", "seed", "derivation", "name_hash", "table_keys", "signature", "big_number"}
SIGNATURE_KEYS = {"digest_filler", "digest_marker", "public_modulus", "public_exponent"}


def stream(seed, label, nbytes):
    out = bytearray()
    counter = 0
    while len(out) < nbytes:
        h = hashlib.sha256()
        h.update(seed.encode("utf-8") + b"\0" + label.encode("ascii") + b"\0" + counter.to_bytes(4, "big"))
        out += h.digest()
        counter += 1
    return bytes(out[:nbytes])


def words(seed, label, count):
    data = stream(seed, label, 4 * count)
    return [int.from_bytes(data[4 * i:4 * i + 4], "little") for i in range(count)]


def derive(seed):
    """The deterministic values, keyed as in the file (numbers, not text)."""
    table = words(seed, "mixing-table", 5 * 256)
    return {
        "name_hash": {
            "mixing_table": [table[256 * r:256 * (r + 1)] for r in range(5)],
            "hash_start_1": words(seed, "hash-start-1", 1)[0],
            "hash_start_2": words(seed, "hash-start-2", 1)[0],
            "key_update": words(seed, "key-update", 1)[0],
        },
        "table_keys": {
            "hash_table": words(seed, "hash-table-key", 1)[0],
            "block_table": words(seed, "block-table-key", 1)[0],
        },
        "signature": {
            "digest_filler": stream(seed, "digest-filler", 1)[0],
            "digest_marker": stream(seed, "digest-marker", 1)[0] & MARKER_MASK,
        },
        "big_number": {
            "random_seed": int.from_bytes(stream(seed, "random-seed", 8), "little"),
            "random_multiplier": int.from_bytes(stream(seed, "random-multiplier", 8), "little") | 1,
        },
    }


# --- the key pair -----------------------------------------------------------------

SMALL_PRIMES = [p for p in range(3, 2000) if all(p % d for d in range(2, int(p ** 0.5) + 1))]


def is_probable_prime(n, rounds=64):
    if n < 2:
        return False
    for p in SMALL_PRIMES:
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(rounds):
        a = 2 + secrets.randbelow(n - 3)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def random_prime(bits, e):
    while True:
        # The top two bits set make the product of two such primes exactly 2 * bits long.
        candidate = secrets.randbits(bits) | (3 << (bits - 2)) | 1
        if math.gcd(candidate - 1, e) == 1 and is_probable_prime(candidate):
            return candidate


def make_key_pair():
    e = PUBLIC_EXPONENT
    while True:
        p = random_prime(MODULUS_BYTES * 4, e)
        q = random_prime(MODULUS_BYTES * 4, e)
        n = p * q
        if p != q and n.bit_length() == MODULUS_BYTES * 8:
            break
    d = pow(e, -1, math.lcm(p - 1, q - 1))
    return n, e, d, p, q


def le_hex(value, nbytes):
    return value.to_bytes(nbytes, "little").hex()


# --- the file ---------------------------------------------------------------------

def hex32(v):
    return "0x%08X" % v


def render(seed, values, modulus, exponent):
    nh, tk, sg, bn = values["name_hash"], values["table_keys"], values["signature"], values["big_number"]
    rows = []
    for row in nh["mixing_table"]:
        lines = [", ".join('"%s"' % hex32(w) for w in row[i:i + 8]) for i in range(0, 256, 8)]
        rows.append("      [\n        " + ",\n        ".join(lines) + "\n      ]")
    text = [
        "{",
        '  "comment": %s,' % json.dumps("Written by tools/gen_format_constants.py; never edited by hand. "
                                        "Byte strings are hex, least significant byte first."),
        '  "seed": %s,' % json.dumps(seed),
        '  "derivation": %s,' % json.dumps("SHA-256 over seed, 0, label, 0, 4-byte big-endian counter; "
                                           "little-endian words"),
        '  "name_hash": {',
        '    "mixing_table": [\n' + ",\n".join(rows) + "\n    ],",
        '    "hash_start_1": "%s",' % hex32(nh["hash_start_1"]),
        '    "hash_start_2": "%s",' % hex32(nh["hash_start_2"]),
        '    "key_update": "%s"' % hex32(nh["key_update"]),
        "  },",
        '  "table_keys": {',
        '    "hash_table": "%s",' % hex32(tk["hash_table"]),
        '    "block_table": "%s"' % hex32(tk["block_table"]),
        "  },",
        '  "signature": {',
        '    "digest_filler": "0x%02X",' % sg["digest_filler"],
        '    "digest_marker": "0x%02X",' % sg["digest_marker"],
        '    "public_modulus": "%s",' % le_hex(modulus, MODULUS_BYTES),
        '    "public_exponent": "%s"' % le_hex(exponent, 4),
        "  },",
        '  "big_number": {',
        '    "random_seed": "0x%016X",' % bn["random_seed"],
        '    "random_multiplier": "0x%016X"' % bn["random_multiplier"],
        "  }",
        "}",
    ]
    return "\n".join(text) + "\n"


def parse_file(data):
    """The deterministic values of a loaded file, in the form derive() returns."""
    nh, tk, sg, bn = data["name_hash"], data["table_keys"], data["signature"], data["big_number"]
    return {
        "name_hash": {
            "mixing_table": [[int(w, 16) for w in row] for row in nh["mixing_table"]],
            "hash_start_1": int(nh["hash_start_1"], 16),
            "hash_start_2": int(nh["hash_start_2"], 16),
            "key_update": int(nh["key_update"], 16),
        },
        "table_keys": {k: int(tk[k], 16) for k in ("hash_table", "block_table")},
        "signature": {k: int(sg[k], 16) for k in ("digest_filler", "digest_marker")},
        "big_number": {k: int(bn[k], 16) for k in ("random_seed", "random_multiplier")},
    }


def check(path):
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError) as error:
        print(f"check: cannot read {path}: {error}")
        return 1
    faults = []
    if set(data) != TOP_KEYS:
        faults.append(f"top-level members {sorted(data)} are not {sorted(TOP_KEYS)}")
    if set(data.get("signature", {})) != SIGNATURE_KEYS:
        faults.append(f"signature members {sorted(data.get('signature', {}))} are not {sorted(SIGNATURE_KEYS)}"
                      " (the file holds the public key only)")
    if not faults:
        try:
            found = parse_file(data)
        except (KeyError, TypeError, ValueError) as error:
            found = None
            faults.append(f"malformed value: {error!r}")
        if found is not None:
            expected = derive(data["seed"])
            for group in expected:
                for name in expected[group]:
                    if found[group][name] != expected[group][name]:
                        faults.append(f"{group}.{name} differs from the value the seed gives")
        sig = data["signature"]
        try:
            modulus = bytes.fromhex(sig["public_modulus"])
            exponent = bytes.fromhex(sig["public_exponent"])
            if len(modulus) != MODULUS_BYTES or not modulus[-1] & 0x80 or not modulus[0] & 1:
                faults.append("public_modulus is not an odd 2048-bit number")
            if len(exponent) != 4:
                faults.append("public_exponent is not 4 bytes")
        except (TypeError, ValueError):
            faults.append("public key is not hex")
    for fault in faults:
        print(f"check: {path}: {fault}")
    if faults:
        return 1
    print(f"check: {path} matches its seed")
    return 0


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return os.path.commonpath([path, folder]) == folder


def write(path, seed, private_out, force):
    if os.path.exists(path) and not force:
        print(f"{path} exists; replacing it changes every name hash and the signing key (--force)")
        return 1
    if inside(private_out, ROOT):
        print("--private-out must name a file outside the repository")
        return 1
    n, e, d, p, q = make_key_pair()
    private = {
        "comment": "Private half of the built-in archive signing key. Never commit or share.",
        "modulus": le_hex(n, MODULUS_BYTES),
        "public_exponent": le_hex(e, 4),
        "private_exponent": le_hex(d, MODULUS_BYTES),
        "prime_1": le_hex(p, MODULUS_BYTES // 2),
        "prime_2": le_hex(q, MODULUS_BYTES // 2),
    }
    fd = os.open(private_out, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(private, f, indent=2)
        f.write("\n")
    with open(path, "w") as f:
        f.write(render(seed, derive(seed), n, e))
    print(f"wrote {path}; the private half went to {private_out}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="derive the values again and compare")
    parser.add_argument("--out", default=DEFAULT_OUT, help="the constants file (default: %(default)s)")
    parser.add_argument("--seed", default=DEFAULT_SEED, help="seed string of the deterministic values")
    parser.add_argument("--private-out", help="new file for the private key half, outside the repository")
    parser.add_argument("--force", action="store_true", help="replace an existing constants file")
    args = parser.parse_args()
    if args.check:
        return check(args.out)
    if not args.private_out:
        parser.error("writing needs --private-out (the private key half has nowhere else to go)")
    return write(args.out, args.seed, args.private_out, args.force)


if __name__ == "__main__":
    sys.exit(main())
