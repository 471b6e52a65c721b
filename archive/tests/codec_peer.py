#!/usr/bin/env python3
"""The independent peer of the archive codec tests: Python's standard library.

Usage: codec_peer.py CONSTANTS_JSON DIR

1. Decodes every block the library wrote (DIR/ours.txt lists "name expanded";
   DIR/name.src holds the source and DIR/name.blk the block) with zlib, bz2 and
   lzma, and with a sparse decoder of its own, and compares with the source.
2. Writes blocks of its own for the library to decode: DIR/peer.txt lists
   "name expanded"; DIR/peer-name.src and DIR/peer-name.blk.
3. Writes the name hashes and cipher results of the cases in DIR/hash-in.txt
   ("hash HEXNAME" and "cipher KEY HEXBYTES" lines) to DIR/hash-out.txt, one
   result line per case, computed from the constants file.

Prints one line per fault and exits 1 when there was any.
"""
import bz2
import json
import lzma
import os
import sys
import zlib

TYPE_ZLIB, TYPE_IMPLODE, TYPE_BZIP2, TYPE_LZMA = 2, 8, 16, 18
TYPE_SPARSE, TYPE_SPARSE_ZLIB, TYPE_SPARSE_BZIP2 = 32, 34, 48
MASK = 0xFFFFFFFF


# --- sparse coding -----------------------------------------------------------------

def sparse_decode(payload, room):
    if len(payload) < 5:
        raise ValueError("sparse payload shorter than 5 bytes")
    expanded = int.from_bytes(payload[:4], "big")
    if expanded > room:
        raise ValueError("sparse length above the room")
    out = bytearray()
    pos = 4
    while pos < len(payload):
        c = payload[pos]
        pos += 1
        missing = expanded - len(out)
        if c & 0x80:
            count = min((c & 0x7F) + 1, missing)
            if pos + count > len(payload):
                raise ValueError("sparse literal past the payload")
            out += payload[pos:pos + count]
            pos += count
        else:
            out += bytes(min(c + 3, missing))
    return bytes(out)


def sparse_encode(data):
    """The encoder's rules, written again from their description (no room limit)."""
    k = len(data)
    out = bytearray(k.to_bytes(4, "big"))
    read = 0
    while read + 3 < k:
        literal_end, zeros = read, 0
        for i in range(read, k):
            if data[i] == 0:
                zeros += 1
            elif zeros > 2:
                break
            else:
                zeros, literal_end = 0, i + 1
        lit = data[read:literal_end]
        while len(lit) >= 130:
            out += b"\xff" + lit[:128]
            lit = lit[128:]
        if len(lit) == 129:
            out += b"\x80" + lit[:1] + b"\xff" + lit[1:]
        elif lit:
            out += bytes([0x80 + len(lit) - 1]) + lit
        z = zeros
        while z >= 134:
            out.append(0x7F)
            z -= 130
        if 131 <= z <= 133:
            out.append(0x00)
            z -= 3
        emitted = zeros
        if z >= 3:
            out.append(z - 3)
        else:
            emitted -= z
        read = literal_end + emitted
    if read < k:
        tail = data[read:]
        out += (b"\xff" + tail) if any(tail) else b"\x7f"
    return bytes(out)


# --- LZMA --------------------------------------------------------------------------

def lzma_decode(payload, room):
    if len(payload) <= 13 or payload[0] != 0:
        raise ValueError("LZMA payload invalid")
    props = payload[1]
    lc, rest = props % 9, props // 9
    lp, pb = rest % 5, rest // 5
    dict_size = int.from_bytes(payload[2:6], "little")
    filters = [{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": dict_size}]
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=filters)
    return decoder.decompress(payload[14:], max_length=room)


def lzma_encode(data):
    dict_size = 4096
    filters = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2, "dict_size": dict_size}]
    stream = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    props = bytes([(2 * 5 + 0) * 9 + 3]) + dict_size.to_bytes(4, "little")
    return b"\0" + props + len(data).to_bytes(8, "little") + stream


# --- blocks ------------------------------------------------------------------------

def decode_block(block, expanded):
    if len(block) == expanded:
        return block
    if len(block) == 0 or len(block) > expanded:
        raise ValueError("block length invalid")
    kind, payload = block[0], block[1:]
    if kind == TYPE_ZLIB:
        return zlib.decompress(payload)
    if kind == TYPE_BZIP2:
        return bz2.decompress(payload)
    if kind == TYPE_LZMA:
        return lzma_decode(payload, expanded)
    if kind == TYPE_SPARSE:
        return sparse_decode(payload, expanded)
    if kind == TYPE_SPARSE_ZLIB:
        return sparse_decode(zlib.decompress(payload), expanded)
    if kind == TYPE_SPARSE_BZIP2:
        return sparse_decode(bz2.decompress(payload), expanded)
    raise ValueError(f"type {kind} not decodable here")


def check_ours(folder, faults):
    count = 0
    with open(os.path.join(folder, "ours.txt")) as f:
        for line in f:
            name, expanded = line.split()
            source = open(os.path.join(folder, name + ".src"), "rb").read()
            block = open(os.path.join(folder, name + ".blk"), "rb").read()
            try:
                decoded = decode_block(block, int(expanded))
            except (ValueError, zlib.error, OSError, lzma.LZMAError) as error:
                faults.append(f"{name}: the peer cannot decode the library's block: {error}")
                continue
            if decoded != source:
                faults.append(f"{name}: the peer decodes the library's block to other bytes")
            count += 1
    return count


def corpus():
    text = (b"The archive keeps every file in sectors; each sector is compressed on its own, "
            b"so that a reader can seek without expanding what lies before. ") * 700
    zeros_and_islands = bytearray(20000)
    for i in range(0, 20000, 997):
        zeros_and_islands[i:i + 5] = b"peer!"
    return [
        ("text-300", text[:300]),
        ("text-4096", text[:4096]),
        ("text-65536", text[:65536]),
        ("zeros-4095", bytes(4095)),
        ("islands-20000", bytes(zeros_and_islands)),
    ]


def write_peer_blocks(folder):
    kinds = [
        ("zlib", lambda d: bytes([TYPE_ZLIB]) + zlib.compress(d, 9)),
        ("bz2", lambda d: bytes([TYPE_BZIP2]) + bz2.compress(d, 9)),
        ("lzma", lambda d: bytes([TYPE_LZMA]) + lzma_encode(d)),
        ("sparse", lambda d: bytes([TYPE_SPARSE]) + sparse_encode(d)),
        ("sparse-zlib", lambda d: bytes([TYPE_SPARSE_ZLIB]) + zlib.compress(sparse_encode(d))),
        ("sparse-bz2", lambda d: bytes([TYPE_SPARSE_BZIP2]) + bz2.compress(sparse_encode(d))),
    ]
    # A two-step block decodes its first step into the room of the data, so its
    # sparse bytes must be shorter than the data.
    two_step = ("sparse", "sparse-zlib", "sparse-bz2")
    with open(os.path.join(folder, "peer.txt"), "w") as listing:
        for data_name, data in corpus():
            for kind_name, encode in kinds:
                if kind_name in two_step and len(sparse_encode(data)) >= len(data):
                    continue
                block = encode(data)
                if len(block) >= len(data):
                    continue  # would be stored as is
                name = f"peer-{kind_name}-{data_name}"
                open(os.path.join(folder, name + ".src"), "wb").write(data)
                open(os.path.join(folder, name + ".blk"), "wb").write(block)
                listing.write(f"{name} {len(data)}\n")


# --- name hash and cipher ----------------------------------------------------------

class Format:
    def __init__(self, path):
        data = json.load(open(path))
        nh = data["name_hash"]
        self.table = [[int(w, 16) for w in row] for row in nh["mixing_table"]]
        self.h1 = int(nh["hash_start_1"], 16)
        self.h2 = int(nh["hash_start_2"], 16)
        self.k = int(nh["key_update"], 16)

    def hash(self, name, kind):
        a, b = self.h1, self.h2
        for c in name:
            f = c - 32 if 0x61 <= c <= 0x7A else (0x5C if c == 0x2F else c)
            a = ((a + b) & MASK) ^ self.table[kind][f]
            b = (f + a + 33 * b + 3) & MASK
        return a

    def encrypt(self, data, key):
        out = bytearray(data)
        s = self.h2
        for i in range(len(data) // 4):
            w = int.from_bytes(data[4 * i:4 * i + 4], "little")
            s = (s + self.table[4][key & 0xFF]) & MASK
            out[4 * i:4 * i + 4] = (w ^ ((key + s) & MASK)).to_bytes(4, "little")
            s = (w + 33 * s + 3) & MASK
            key = ((((~key & MASK) << 21) & MASK) + self.k & MASK) | (key >> 11)
        return bytes(out)


def write_hashes(folder, fmt):
    path = os.path.join(folder, "hash-in.txt")
    if not os.path.exists(path):
        return
    with open(path) as f, open(os.path.join(folder, "hash-out.txt"), "w") as out:
        for line in f:
            parts = line.split()
            if parts[0] == "hash":
                name = bytes.fromhex(parts[1]) if len(parts) > 1 else b""
                out.write(" ".join("%08X" % fmt.hash(name, t) for t in range(4)) + "\n")
            elif parts[0] == "cipher":
                key = int(parts[1], 16)
                data = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
                out.write(fmt.encrypt(data, key).hex().upper() + "\n")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    constants, folder = sys.argv[1], sys.argv[2]
    faults = []
    decoded = check_ours(folder, faults)
    write_peer_blocks(folder)
    write_hashes(folder, Format(constants))
    for fault in faults:
        print(fault)
    print(f"peer: decoded {decoded} library blocks, {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
