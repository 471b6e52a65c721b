#!/usr/bin/env python3
"""Writes and checks Dunvex archives, independently of the archive library.

The script is a second reading of the archive format, so that the library's
reader is tested against archives its own code did not write, and every
archive the library writes can be checked by a reader that is not its own.
It uses only Python's standard library (and, for `bsdiff-convert`, the output
of Debian's bsdiff). The format's fixed values (name-hash table, cipher keys,
digest filler and marker, built-in public key) come from
archive/format_constants.json.

A first archive:

  python3 tools/dunvex_tool.py build tools/dunvex_example.json /tmp/example.dvx
  python3 tools/dunvex_tool.py inspect /tmp/example.dvx
  python3 tools/dunvex_tool.py extract /tmp/example.dvx /tmp/example-out

Exit codes: 0 valid or done, 1 a fault (named in the output), 2 a usage error.
"""
import argparse
import bz2
import hashlib
import json
import lzma
import os
import secrets
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CONSTANTS = os.path.join(os.path.dirname(HERE), "archive", "format_constants.json")
M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1

# --- magic numbers and flags -------------------------------------------------------

HEADER_MAGIC = 0x1A585644
USER_DATA_MAGIC = 0x1B585644
HET_MAGIC = 0x1A544548
BET_MAGIC = 0x1A544542
HEADER_SIZES = {0: 32, 1: 44, 2: 68, 3: 208}
EMPTY_SLOT = 0xFFFFFFFF
DELETED_SLOT = 0xFFFFFFFE

FLAG_COMPRESSION_MASK = 0x0000FF00
FLAG_DISPATCHED = 0x00000200
FLAG_IMPLODED = 0x00000100
FLAG_ENCRYPTED = 0x00010000
FLAG_ENCRYPTION_MASK = 0x000F0000
FLAG_KEY_ADJUSTED = 0x00020000
FLAG_PATCH = 0x00100000
FLAG_PATCH_MASK = 0x00F00000
FLAG_SINGLE_UNIT = 0x01000000
FLAG_DELETE_MARKER = 0x02000000
FLAG_SECTOR_CHECKSUMS = 0x04000000
FLAG_EXISTS = 0x80000000

TYPE_ZLIB, TYPE_IMPLODE, TYPE_BZIP2, TYPE_LZMA = 2, 8, 16, 18
TYPE_SPARSE, TYPE_SPARSE_ZLIB, TYPE_SPARSE_BZIP2 = 32, 34, 48
CODEC_NAMES = {"zlib": TYPE_ZLIB, "bzip2": TYPE_BZIP2, "lzma": TYPE_LZMA, "sparse": TYPE_SPARSE,
               "sparse+zlib": TYPE_SPARSE_ZLIB, "sparse+bzip2": TYPE_SPARSE_BZIP2}

LISTFILE, ATTRIBUTES, SIGNATURE, PATCH_METADATA = "(listfile)", "(attributes)", "(signature)", "(patch_metadata)"
SPECIAL_NAMES = (LISTFILE, ATTRIBUTES, SIGNATURE, PATCH_METADATA)
ATTR_CRC, ATTR_TIME, ATTR_MD5, ATTR_DELTA = 1, 2, 4, 8
ATTRIBUTES_VERSION = 100

PATCH_HEADER_SIZE = 28
PATCH_HEADER_FLAGS = 0x80000000
LEGACY_CODES = {"COPY": 1, "BSDP": 2, "BSD0": 4, "CPOG": 16, "COUP": 32}
LEGACY_BIAS = 24


class Fault(Exception):
    """A structural fault of an archive or a patch; the text names it."""


class UsageError(Exception):
    pass


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def bit_length(v):
    return int(v).bit_length()


def roundup(v, unit):
    return (v + unit - 1) // unit * unit


def md5(data):
    return hashlib.md5(data).digest()


# --- fixed values ------------------------------------------------------------------

class Constants:
    def __init__(self, path=None):
        self.path = path or DEFAULT_CONSTANTS
        with open(self.path, encoding="utf-8") as f:
            data = json.load(f)
        nh = data["name_hash"]
        self.table = [[int(w, 16) for w in row] for row in nh["mixing_table"]]
        self.h1 = int(nh["hash_start_1"], 16)
        self.h2 = int(nh["hash_start_2"], 16)
        self.key_update = int(nh["key_update"], 16)
        self.hash_table_key = int(data["table_keys"]["hash_table"], 16)
        self.block_table_key = int(data["table_keys"]["block_table"], 16)
        sig = data["signature"]
        self.filler = int(sig["digest_filler"], 16)
        self.marker = int(sig["digest_marker"], 16)
        self.public_modulus = bytes.fromhex(sig["public_modulus"])
        self.public_exponent = bytes.fromhex(sig["public_exponent"])


_CONSTANTS = None


def constants():
    global _CONSTANTS
    if _CONSTANTS is None:
        _CONSTANTS = Constants()
    return _CONSTANTS


def set_constants(path):
    global _CONSTANTS
    _CONSTANTS = Constants(path)


# --- name hash and table cipher ----------------------------------------------------

def _fold(c):
    if 0x61 <= c <= 0x7A:
        return c - 0x20
    if c == 0x2F:
        return 0x5C
    return c


def hash_string(name, kind):
    k = constants()
    row = k.table[kind]
    a, b = k.h1, k.h2
    for c in name:
        if c == 0:
            break
        f = _fold(c)
        a = ((a + b) ^ row[f]) & M32
        b = (f + a + 33 * b + 3) & M32
    return a


def _cipher(data, key, decrypt):
    k = constants()
    row = k.table[4]
    out = bytearray(data)
    s = k.h2
    for i in range(len(out) // 4):
        w = struct.unpack_from("<I", out, 4 * i)[0]
        s = (s + row[key & 0xFF]) & M32
        p = w ^ ((key + s) & M32)
        struct.pack_into("<I", out, 4 * i, p)
        plain = p if decrypt else w
        s = (plain + 33 * s + 3) & M32
        key = ((((~key) << 21) & M32) + k.key_update | (key >> 11)) & M32
    return bytes(out)


def encrypt_block(data, key):
    return _cipher(data, key, False)


def decrypt_block(data, key):
    return _cipher(data, key, True)


def base_name(name):
    cut = max(name.rfind(b"/"), name.rfind(b"\\"))
    return name[cut + 1:]


def file_key(name, flags, position, archive_offset, file_size):
    key = hash_string(base_name(name), 3)
    if flags & FLAG_KEY_ADJUSTED:
        key = (((position & M32) + key - (archive_offset & M32)) & M32) ^ (file_size & M32)
    return key


# --- lookup3 hashlittle2 and the HET name hash -------------------------------------

def _rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M32


def hashlittle2(data, primary=0, secondary=0):
    """lookup3's hashlittle2; returns (primary, secondary)."""
    length = len(data)
    a = b = c = (0xDEADBEEF + length + primary) & M32
    c = (c + secondary) & M32
    at = 0
    while length > 12:
        a = (a + u32(data, at)) & M32
        b = (b + u32(data, at + 4)) & M32
        c = (c + u32(data, at + 8)) & M32
        a = (a - c) & M32; a ^= _rot(c, 4); c = (c + b) & M32
        b = (b - a) & M32; b ^= _rot(a, 6); a = (a + c) & M32
        c = (c - b) & M32; c ^= _rot(b, 8); b = (b + a) & M32
        a = (a - c) & M32; a ^= _rot(c, 16); c = (c + b) & M32
        b = (b - a) & M32; b ^= _rot(a, 19); a = (a + c) & M32
        c = (c - b) & M32; c ^= _rot(b, 4); b = (b + a) & M32
        at += 12
        length -= 12
    if length == 0:
        return c, b
    tail = data[at:] + bytes(12 - length)
    a = (a + u32(tail, 0)) & M32
    b = (b + u32(tail, 4)) & M32
    c = (c + u32(tail, 8)) & M32
    c ^= b; c = (c - _rot(b, 14)) & M32
    a ^= c; a = (a - _rot(c, 11)) & M32
    b ^= a; b = (b - _rot(a, 25)) & M32
    c ^= b; c = (c - _rot(b, 16)) & M32
    a ^= c; a = (a - _rot(c, 4)) & M32
    b ^= a; b = (b - _rot(a, 14)) & M32
    c ^= b; c = (c - _rot(b, 24)) & M32
    return c, b


def het_hash_name(name):
    folded = bytes(0x5C if c == 0x2F else (c + 0x20 if 0x41 <= c <= 0x5A else c) for c in name[:259])
    primary, secondary = hashlittle2(folded, 2, 1)
    return secondary << 32 | primary


# --- compressed blocks -------------------------------------------------------------

def sparse_encode(data):
    k = len(data)
    out = bytearray(k.to_bytes(4, "big"))
    read = 0
    while read < k - 3:
        at, literal_end, zeros = read, read, 0
        while at < k:
            if data[at]:
                if zeros > 2:
                    break
                zeros = 0
                literal_end = at + 1
            else:
                zeros += 1
            at += 1
        literal = literal_end - read
        while literal >= 130:
            out.append(0xFF)
            out += data[read:read + 128]
            read += 128
            literal -= 128
        if literal == 129:
            out.append(0x80)
            out += data[read:read + 1]
            out.append(0xFF)
            out += data[read + 1:read + 129]
            read += 129
        elif literal:
            out.append(0x80 + literal - 1)
            out += data[read:read + literal]
            read += literal
        if read >= k - 3 and zeros < 3:
            break
        z = zeros
        while z >= 134:
            out.append(0x7F)
            z -= 130
        if 131 <= z <= 133:
            out.append(0x00)
            z -= 3
        if z >= 3:
            out.append(z - 3)
            z = 0
        read += zeros - z
    tail = data[read:]
    if tail:
        if any(tail):
            out.append(0xFF)
            out += tail
        else:
            out.append(0x7F)
    return bytes(out)


def sparse_decode(payload, room):
    if len(payload) < 5:
        raise Fault("sparse payload shorter than 5 bytes")
    expanded = int.from_bytes(payload[:4], "big")
    if expanded > room:
        raise Fault("sparse length above the room")
    out = bytearray()
    pos = 4
    while pos < len(payload):
        c = payload[pos]
        pos += 1
        missing = expanded - len(out)
        if c & 0x80:
            count = min((c & 0x7F) + 1, missing)
            if pos + count > len(payload):
                raise Fault("sparse literal past the payload")
            out += payload[pos:pos + count]
            pos += count
        else:
            out += bytes(min(c + 3, missing))
    return bytes(out)


def zlib_encode(data, level_byte=0):
    level = {1: 9, 2: 1}.get(level_byte, zlib.Z_DEFAULT_COMPRESSION)
    wbits = 15
    for bits, limit in ((8, 256), (9, 512), (10, 1024), (11, 2048), (12, 4096), (13, 8192), (14, 16384)):
        if len(data) <= limit:
            wbits = max(bits, 9)  # zlib itself never writes an 8-bit window
            break
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, 8)
    return c.compress(data) + c.flush()


def lzma_encode(data):
    dict_size = 1
    while dict_size <= len(data) and dict_size < (1 << 26):
        dict_size <<= 1
    dict_size = max(dict_size, 4096) if len(data) else 4096
    filters = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2, "dict_size": dict_size}]
    stream = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    props = bytes([(2 * 5 + 0) * 9 + 3]) + dict_size.to_bytes(4, "little")
    return b"\0" + props + len(data).to_bytes(8, "little") + stream


def lzma_decode(payload, room):
    if len(payload) <= 13 or payload[0] != 0:
        raise Fault("LZMA payload invalid")
    props = payload[1]
    lc, rest = props % 9, props // 9
    lp, pb = rest % 5, rest // 5
    dict_size = max(u32(payload, 2), 4096)
    filters = [{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": dict_size}]
    try:
        return lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=filters).decompress(payload[14:], max_length=room)
    except lzma.LZMAError as e:
        raise Fault("LZMA stream invalid: %s" % e)


def codec_encode(kind, data, level=0):
    """The payload of one list entry, or None when a step gains nothing: every
    step must end at least two bytes below its input (its room is one less)."""
    def step(fn, src):
        out = fn(src)
        return out if len(out) < len(src) - 1 else None

    one = {TYPE_ZLIB: lambda d: zlib_encode(d, level), TYPE_BZIP2: lambda d: bz2.compress(d, 9),
           TYPE_LZMA: lzma_encode, TYPE_SPARSE: sparse_encode}
    if kind in one:
        return step(one[kind], data)
    if kind in (TYPE_SPARSE_ZLIB, TYPE_SPARSE_BZIP2):
        sparse = step(sparse_encode, data)
        return None if sparse is None else step(one[TYPE_ZLIB if kind == TYPE_SPARSE_ZLIB else TYPE_BZIP2], sparse)
    raise UsageError("unknown codec type %d" % kind)


def compress_block(data, types):
    """A compressed block: the shortest result of the list (a later one of equal
    length wins), or the data as is when nothing gains two bytes."""
    best = data
    for entry in types:
        kind, level = entry & 0xFF, entry >> 8
        payload = codec_encode(kind, data, level)
        if payload is None:
            continue
        if len(payload) + 1 <= len(best):
            best = bytes([kind]) + payload
    return best


def decompress_block(block, expanded):
    if len(block) == expanded:
        return bytes(block)
    if len(block) == 0 or len(block) > expanded:
        raise Fault("block of %d bytes cannot expand to %d" % (len(block), expanded))
    kind, payload = block[0], bytes(block[1:])
    try:
        if kind == TYPE_ZLIB:
            d = zlib.decompressobj()
            out = d.decompress(payload, expanded)
            if not d.eof:
                raise Fault("zlib stream incomplete")
        elif kind == TYPE_IMPLODE:
            out = explode(payload, expanded)
        elif kind == TYPE_BZIP2:
            out = bz2.decompress(payload)
        elif kind == TYPE_LZMA:
            out = lzma_decode(payload, expanded)
        elif kind == TYPE_SPARSE:
            out = sparse_decode(payload, expanded)
        elif kind in (TYPE_SPARSE_ZLIB, TYPE_SPARSE_BZIP2):
            # The first step has the expanded length as its room too.
            inner = zlib.decompress(payload) if kind == TYPE_SPARSE_ZLIB else bz2.decompress(payload)
            if len(inner) > expanded:
                raise Fault("block of type %d: its sparse bytes exceed the expanded length" % kind)
            out = sparse_decode(inner, expanded)
        else:
            raise Fault("unknown block type %d" % kind)
    except (zlib.error, OSError, ValueError, EOFError) as e:
        raise Fault("block of type %d does not decode: %s" % (kind, e))
    if len(out) != expanded:
        raise Fault("block of type %d expands to %d bytes, not %d" % (kind, len(out), expanded))
    return out


# --- implode -----------------------------------------------------------------------
# Code tables of the implode format: each byte holds (count - 1) << 4 | code length,
# for the symbols in order. Codes are canonical, sent most significant bit first with
# every bit inverted, inside a stream that fills bytes from their low bit.

_LITERAL_LENGTHS = bytes([
    11, 124, 8, 7, 28, 7, 188, 13, 76, 4, 10, 8, 12, 10, 12, 10, 8, 23, 8,
    9, 7, 6, 7, 8, 7, 6, 55, 8, 23, 24, 12, 11, 7, 9, 11, 12, 6, 7, 22, 5,
    7, 24, 6, 11, 9, 6, 7, 22, 7, 11, 38, 7, 9, 8, 25, 11, 8, 11, 9, 12,
    8, 12, 5, 38, 5, 38, 5, 11, 7, 5, 6, 21, 6, 10, 53, 8, 7, 24, 10, 27,
    44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45,
    44, 173])
_LENGTH_LENGTHS = bytes([2, 35, 36, 53, 38, 23])
_DISTANCE_LENGTHS = bytes([2, 20, 53, 230, 247, 151, 248])
_LENGTH_BASE = (3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264)
_LENGTH_EXTRA = (0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8)
IMPLODE_END_LENGTH = 519
IMPLODE_MAX_MATCH = 518


def _expand_lengths(compact, symbols):
    lengths = []
    for b in compact:
        lengths += [b & 0x0F] * ((b >> 4) + 1)
    assert len(lengths) == symbols
    return lengths


def _canonical(lengths):
    """symbol -> (code, length) of the canonical code for these lengths."""
    order = sorted(range(len(lengths)), key=lambda s: (lengths[s], s))
    codes, code, prev = {}, 0, 0
    for s in order:
        code <<= lengths[s] - prev
        prev = lengths[s]
        codes[s] = (code, lengths[s])
        code += 1
    return codes


def _decode_table(lengths):
    return {(length, code): s for s, (code, length) in _canonical(lengths).items()}


_LITERAL_CODES = _canonical(_expand_lengths(_LITERAL_LENGTHS, 256))
_LENGTH_CODES = _canonical(_expand_lengths(_LENGTH_LENGTHS, 16))
_DISTANCE_CODES = _canonical(_expand_lengths(_DISTANCE_LENGTHS, 64))


class _BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def bits(self, value, n):
        self.acc |= (value & ((1 << n) - 1)) << self.count
        self.count += n
        while self.count >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.count -= 8

    def code(self, entry):
        code, length = entry
        for i in range(length - 1, -1, -1):
            self.bits(((code >> i) & 1) ^ 1, 1)

    def finish(self):
        if self.count:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def implode_tokens(tokens, coded_literals=True, dict_bits=6):
    """Writes a stream from tokens: ("lit", byte), ("match", length, distance) and
    ("end",). Nothing is checked, so a caller can write faulty streams on purpose."""
    w = _BitWriter()
    out = bytes([1 if coded_literals else 0, dict_bits])
    for t in tokens:
        if t[0] == "lit":
            w.bits(0, 1)
            if coded_literals:
                w.code(_LITERAL_CODES[t[1]])
            else:
                w.bits(t[1], 8)
            continue
        length = IMPLODE_END_LENGTH if t[0] == "end" else t[1]
        w.bits(1, 1)
        sym = max(s for s in range(16) if _LENGTH_BASE[s] <= length and (s != 0 or length >= 3)
                  and length - _LENGTH_BASE[s] < (1 << _LENGTH_EXTRA[s]))
        w.code(_LENGTH_CODES[sym])
        w.bits(length - _LENGTH_BASE[sym], _LENGTH_EXTRA[sym])
        if t[0] == "end":
            break
        low_bits = 2 if length == 2 else dict_bits
        d = t[2] - 1
        w.code(_DISTANCE_CODES[(d >> low_bits) & 0x3F])
        w.bits(d, low_bits)
    return out + w.finish()


def implode_parse(data, dict_bits=6, max_chain=64):
    """Greedy matches over a window of 64 << dict_bits bytes."""
    window = 64 << dict_bits
    tokens, heads, i, n = [], {}, 0, len(data)

    def remember(p):
        if p + 2 <= n:
            heads.setdefault(data[p:p + 2], []).append(p)

    while i < n:
        best_len, best_dist = 0, 0
        if i + 2 <= n:
            chain = heads.get(data[i:i + 2], [])
            for p in reversed(chain[-max_chain:]):
                dist = i - p
                if dist > window:
                    break
                length = 2
                limit = min(IMPLODE_MAX_MATCH, n - i)
                while length < limit and data[p + length] == data[i + length]:
                    length += 1
                if length == 2 and dist > 256:
                    continue
                if length > best_len:
                    best_len, best_dist = length, dist
                    if length == limit:
                        break
        if best_len >= 2:
            tokens.append(("match", best_len, best_dist))
            for p in range(i, i + best_len):
                remember(p)
            i += best_len
        else:
            tokens.append(("lit", data[i]))
            remember(i)
            i += 1
    tokens.append(("end",))
    return tokens


def implode(data, coded_literals=True, dict_bits=6):
    return implode_tokens(implode_parse(data, dict_bits), coded_literals, dict_bits)


class _BitReader:
    def __init__(self, data):
        self.data, self.pos, self.acc, self.count = data, 0, 0, 0

    def bits(self, n):
        while self.count < n:
            if self.pos >= len(self.data):
                raise Fault("implode stream ends early")
            self.acc |= self.data[self.pos] << self.count
            self.pos += 1
            self.count += 8
        v = self.acc & ((1 << n) - 1)
        self.acc >>= n
        self.count -= n
        return v

    def code(self, table):
        code, length = 0, 0
        while length < 16:
            code = code << 1 | (self.bits(1) ^ 1)
            length += 1
            if (length, code) in table:
                return table[(length, code)]
        raise Fault("implode code invalid")


_LITERAL_DECODE = _decode_table(_expand_lengths(_LITERAL_LENGTHS, 256))
_LENGTH_DECODE = _decode_table(_expand_lengths(_LENGTH_LENGTHS, 16))
_DISTANCE_DECODE = _decode_table(_expand_lengths(_DISTANCE_LENGTHS, 64))


def explode(data, room):
    if len(data) < 2:
        raise Fault("implode stream ends early")
    coded, dict_bits = data[0], data[1]
    if coded not in (0, 1):
        raise Fault("implode literal mode %d invalid" % coded)
    if dict_bits not in (4, 5, 6):
        raise Fault("implode dictionary bits %d invalid" % dict_bits)
    r = _BitReader(data[2:])
    out = bytearray()
    while True:
        if r.bits(1):
            sym = r.code(_LENGTH_DECODE)
            length = _LENGTH_BASE[sym] + r.bits(_LENGTH_EXTRA[sym])
            if length == IMPLODE_END_LENGTH:
                return bytes(out)
            low = 2 if length == 2 else dict_bits
            dist = (r.code(_DISTANCE_DECODE) << low) + r.bits(low) + 1
            if dist > len(out):
                raise Fault("implode distance before the start")
            for _ in range(length):
                out.append(out[-dist])
        else:
            out.append(r.code(_LITERAL_DECODE) if coded else r.bits(8))
        if len(out) > room:
            raise Fault("implode stream expands beyond the room")


# --- binary patches ----------------------------------------------------------------

def sm32(v):
    """A number as 32-bit sign-magnitude."""
    if v < 0:
        return 0x80000000 | (-v & 0x7FFFFFFF)
    return v & 0x7FFFFFFF


def from_sm32(w):
    return -(w & 0x7FFFFFFF) if w & 0x80000000 else w


def bsdiff_raw(triples, diff, extra, new_size):
    control = b"".join(struct.pack("<III", sm32(a), sm32(c), sm32(s)) for a, c, s in triples)
    head = b"BSDIFF40" + struct.pack("<QQQ", sm32(len(control)), sm32(len(diff)), sm32(new_size))
    return head + control + bytes(diff) + bytes(extra)


def make_diff(old, new, block=8):
    """A raw BSDIFF40 patch built from exact matches of `block`-byte pieces of old.
    Each triple adds `a` bytes (new minus old, here all zero differences), copies
    `c` literal bytes from the extra block, then moves the old position by `s`."""
    index = {}
    for i in range(max(len(old) - block + 1, 0)):
        index.setdefault(old[i:i + block], i)
    triples, diff, extra = [], bytearray(), bytearray()
    old_pos, add_len, literal_start, j = 0, 0, 0, 0
    while j + block <= len(new):
        i = index.get(new[j:j + block])
        if i is None:
            j += 1
            continue
        length = block
        while j + length < len(new) and i + length < len(old) and new[j + length] == old[i + length]:
            length += 1
        # The triple before this match ends with the literals in front of it.
        extra += new[literal_start:j]
        triples.append((add_len, j - literal_start, i - (old_pos + add_len)))
        old_pos, add_len = i, length
        diff += bytes(length)
        j += length
        literal_start = j
    extra += new[literal_start:]
    triples.append((add_len, len(new) - literal_start, 0))
    return bsdiff_raw(triples, diff, extra, len(new))


def bsdiff_apply(patch, old, new_size):
    if len(patch) < 32 or patch[:8] != b"BSDIFF40":
        raise Fault("BSDIFF40 header invalid")
    x, y, size = (from_sm32(u32(patch, o)) for o in (8, 16, 24))
    if x < 0 or y < 0 or size != new_size:
        raise Fault("BSDIFF40 header fields invalid")
    ctrl, ctrl_end = 32, 32 + x
    dpos, dend = ctrl_end, ctrl_end + y
    epos, eend = dend, len(patch)
    if dend > len(patch):
        raise Fault("BSDIFF40 blocks pass the patch end")
    out = bytearray(new_size)
    new_pos = old_pos = 0
    while new_pos < new_size:
        if ctrl + 12 > ctrl_end:
            raise Fault("BSDIFF40 control block ends early")
        a, c, s = (from_sm32(u32(patch, ctrl + 4 * k)) for k in range(3))
        ctrl += 12
        if a < 0 or c < 0 or new_pos + a > new_size or dpos + a > dend:
            raise Fault("BSDIFF40 add run invalid")
        for k in range(a):
            v = patch[dpos + k]
            o = old_pos + k
            if 0 <= o < len(old):
                v += old[o]
            out[new_pos + k] = v & 0xFF
        dpos += a
        new_pos += a
        old_pos += a
        if new_pos + c > new_size or epos + c > eend:
            raise Fault("BSDIFF40 copy run invalid")
        out[new_pos:new_pos + c] = patch[epos:epos + c]
        epos += c
        new_pos += c
        old_pos += s
    if ctrl != ctrl_end or dpos != dend or epos != eend:
        raise Fault("BSDIFF40 blocks not used up")
    return bytes(out)


def rle_pack(data, bias=0):
    out = bytearray(struct.pack("<I", len(data) + bias))
    i, n = 0, len(data)
    while i < n:
        if data[i] == 0:
            j = i
            while j < n and j - i < 128 and data[j] == 0:
                j += 1
            out.append(j - i - 1)
        else:
            j = i
            while j < n and j - i < 128 and not (data[j] == 0 and j + 1 < n and data[j + 1] == 0):
                j += 1
            out.append(0x80 | (j - i - 1))
            out += data[i:j]
        i = j
    return bytes(out)


def rle_unpack(payload, bias=0):
    if len(payload) < 4 or u32(payload, 0) < bias:
        raise Fault("run-length payload invalid")
    size = u32(payload, 0) - bias
    out = bytearray()
    pos = 4
    while pos < len(payload) and len(out) < size:
        r = payload[pos]
        pos += 1
        count = min((r & 0x7F) + 1, size - len(out))
        if r & 0x80:
            if pos + count > len(payload):
                raise Fault("run-length literal passes the payload")
            out += payload[pos:pos + count]
            pos += count
        else:
            out += bytes(count)
    if len(out) != size:
        raise Fault("run-length payload too short")
    return bytes(out)


def make_patch(base, target, form="bsd0", raw=None):
    """A patch container. form: bsdp, bsd0, copy (chunked) or legacy-bsdp,
    legacy-bsd0, legacy-copy. `raw` is a BSDIFF40 patch to use instead of our own."""
    legacy = form.startswith("legacy-")
    kind = form.split("-")[-1].upper()
    if kind not in ("BSDP", "BSD0", "COPY"):
        raise UsageError("unknown patch form %r" % form)
    if kind == "COPY" and not legacy and base != target:
        raise UsageError("a chunked COPY patch leaves its base unchanged; base and target differ")
    diff = raw if raw is not None else (make_diff(base, target) if kind != "COPY" else b"")
    if kind == "BSD0":
        payload = rle_pack(diff, LEGACY_BIAS if legacy else 0)
    elif kind == "COPY":
        payload = target if legacy else b""
    else:
        payload = diff
    if legacy:
        head = struct.pack("<HBBIII8s", 24, 4, LEGACY_CODES[kind], zlib.crc32(base), len(base), len(target), bytes(8))
        return head + payload
    return (b"PTCH" + struct.pack("<III", 16, len(base), len(target)) + b"MD5_" + struct.pack("<I", 40) +
            md5(base) + md5(target) + b"XFRM" + struct.pack("<I", 12 + len(payload)) + kind.encode() + payload)


def parse_patch(patch):
    """-> dict(form, kind, source_size, output_size, base_md5, target_md5, payload)."""
    def find(tag, at):
        while at + 8 <= len(patch):
            t, size = patch[at:at + 4], u32(patch, at + 4)
            if t == tag:
                return at
            if t == b"PTCH":
                at += 16
            elif size == 0:
                return None
            else:
                at += size
        return None

    p = find(b"PTCH", 0)
    if p is not None and p + 16 <= len(patch):
        m = find(b"MD5_", p)
        if m is None or m + 40 > len(patch):
            raise Fault("patch has no MD5 chunk")
        x = find(b"XFRM", m)
        if x is None or x + 12 > len(patch) or u32(patch, x + 4) < 12 or x + u32(patch, x + 4) > len(patch):
            raise Fault("patch has no transform chunk")
        return {"form": "chunked", "kind": patch[x + 8:x + 12].decode("latin-1"),
                "source_size": u32(patch, p + 8), "output_size": u32(patch, p + 12),
                "base_md5": patch[m + 8:m + 24], "target_md5": patch[m + 24:m + 40],
                "payload": patch[x + 12:x + u32(patch, x + 4)]}
    if len(patch) < 24:
        raise Fault("patch too short")
    size, version, code = struct.unpack_from("<HBB", patch, 0)
    if size != 24 or version != 4 or code not in LEGACY_CODES.values():
        raise Fault("legacy patch header invalid")
    kind = {v: k for k, v in LEGACY_CODES.items()}[code]
    return {"form": "legacy", "kind": kind, "source_crc": u32(patch, 4), "source_size": u32(patch, 8),
            "output_size": u32(patch, 12), "payload": patch[24:], "base_md5": None, "target_md5": None}


def apply_patch(patch, base):
    p = parse_patch(patch)
    kind, payload, size = p["kind"], p["payload"], p["output_size"]
    if p["form"] == "legacy":
        if len(base) != p["source_size"] or zlib.crc32(base) != p["source_crc"]:
            raise Fault("legacy patch source mismatch")
        if kind in ("COPY", "CPOG"):
            return bytes(payload[:size])
        if kind == "BSDP":
            return bsdiff_apply(payload, base, size)
        if kind == "BSD0":
            return bsdiff_apply(rle_unpack(payload, LEGACY_BIAS), base, size)
        raise Fault("legacy patch transform %s not applied" % kind)
    if md5(base) != p["base_md5"]:
        raise Fault("patch base MD5 mismatch")
    if kind == "COPY":
        if size != len(base):
            raise Fault("copy patch lengths differ")
        out = bytes(base)
    elif kind == "BSDP":
        out = bsdiff_apply(payload, base, size)
    elif kind == "BSD0":
        out = bsdiff_apply(rle_unpack(payload), base, size)
    else:
        raise Fault("patch transform %s not applied" % kind)
    if md5(out) != p["target_md5"]:
        raise Fault("patched result MD5 mismatch")
    return out


def offtin(b, at):
    v = struct.unpack_from("<Q", b, at)[0]
    return -(v & ~(1 << 63) & M64) if v >> 63 else v


def bsdiff_convert(data):
    """Debian bsdiff output (bzip2 blocks, 64-bit fields) -> the raw 32-bit form."""
    if len(data) < 32 or data[:8] != b"BSDIFF40":
        raise Fault("not a bsdiff file")
    clen, dlen, size = offtin(data, 8), offtin(data, 16), offtin(data, 24)
    ctrl = bz2.decompress(data[32:32 + clen])
    diff = bz2.decompress(data[32 + clen:32 + clen + dlen])
    extra = bz2.decompress(data[32 + clen + dlen:]) if len(data) > 32 + clen + dlen else b""
    triples = [(offtin(ctrl, i), offtin(ctrl, i + 8), offtin(ctrl, i + 16)) for i in range(0, len(ctrl), 24)]
    for t in triples:
        if any(abs(v) > 0x7FFFFFFF for v in t):
            raise Fault("bsdiff value does not fit 31 bits")
    return bsdiff_raw(triples, diff, extra, size)


# --- RSA ---------------------------------------------------------------------------

_SMALL_PRIMES = [p for p in range(3, 2000, 2) if all(p % q for q in range(3, int(p ** 0.5) + 1, 2))]


def _probable_prime(n):
    for p in _SMALL_PRIMES:
        if n % p == 0:
            return n == p
    d, r = n - 1, 0
    while d % 2 == 0:
        d //= 2
        r += 1
    for _ in range(40):
        a = secrets.randbelow(n - 3) + 2
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(r - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def _prime(bits, e):
    while True:
        c = secrets.randbits(bits) | (3 << (bits - 2)) | 1
        if c % e != 1 and _probable_prime(c):
            return c


def le_hex(v, length):
    return v.to_bytes(length, "little").hex()


def make_key(modulus_bytes=256, e=65537):
    """A key pair whose modulus is exactly `modulus_bytes` bytes long."""
    half = modulus_bytes * 4
    while True:
        p, q = _prime(half, e), _prime(modulus_bytes * 8 - half, e)
        n = p * q
        if p != q and n.bit_length() == modulus_bytes * 8:
            break
    d = pow(e, -1, (p - 1) * (q - 1))
    return {"modulus": le_hex(n, modulus_bytes), "public_exponent": le_hex(e, 4),
            "private_exponent": le_hex(d, modulus_bytes), "prime_1": le_hex(p, (half + 7) // 8),
            "prime_2": le_hex(q, (half + 7) // 8)}


def padded_digest(digest, k):
    kc = constants()
    if k < 21:
        raise UsageError("a modulus of %d bytes has no room for the digest" % k)
    return digest + bytes([kc.filler]) * (k - 21) + bytes([kc.marker])


def sign_digest(digest, private):
    n = bytes.fromhex(private["modulus"])
    d = int.from_bytes(bytes.fromhex(private["private_exponent"]), "little")
    k = len(n)
    m = int.from_bytes(padded_digest(digest, k), "little")
    return b"NGIS" + pow(m, d, int.from_bytes(n, "little")).to_bytes(k, "little")


def verify_signature(digest, block, modulus, exponent):
    k = len(modulus)
    if len(block) != k + 4 or block[:4] != b"NGIS":
        return False
    s = int.from_bytes(block[4:], "little")
    m = pow(s, int.from_bytes(exponent, "little"), int.from_bytes(modulus, "little"))
    if m.bit_length() > 8 * k:
        return False
    return m.to_bytes(k, "little") == padded_digest(digest, k)


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def public_key_of(path):
    """(modulus, exponent) from a public key file (or a private one), else built in."""
    if not path:
        return constants().public_modulus, constants().public_exponent
    key = load_json(path)
    modulus = key.get("public_modulus") or key.get("modulus")
    return bytes.fromhex(modulus), bytes.fromhex(key["public_exponent"])


# --- bit arrays, HET and BET -------------------------------------------------------

class BitArray:
    """Bit i is bit (i mod 8) of byte i / 8."""

    def __init__(self, nbits, fill=0):
        self.nbits = nbits
        self.data = bytearray([fill]) * ((nbits + 7) // 8)

    @classmethod
    def of(cls, data, nbits):
        a = cls(0)
        a.nbits, a.data = nbits, bytearray(data)
        return a

    def get(self, pos, n):
        if n == 0:
            return 0
        if pos + n > self.nbits:
            raise Fault("bit field %d+%d past %d bits" % (pos, n, self.nbits))
        first, last = pos // 8, (pos + n - 1) // 8
        v = int.from_bytes(self.data[first:last + 1], "little") >> (pos % 8)
        return v & ((1 << n) - 1)

    def set(self, pos, n, value):
        for i in range(n):
            p = pos + i
            if (value >> i) & 1:
                self.data[p // 8] |= 1 << (p % 8)
            else:
                self.data[p // 8] &= ~(1 << (p % 8)) & 0xFF


def het_masks(width):
    and_mask = M64 if width == 64 else (1 << width) - 1
    return and_mask, 1 << (width - 1)


def het_split(h, width, slots):
    and_mask, or_mask = het_masks(width)
    h2 = (h & and_mask) | or_mask
    return h2 % slots, h2 >> (width - 8), h2 & (and_mask >> 8)


def build_het_bet(entries, names, width=64, open_flags=0, damage=()):
    """Serialised HET and BET tables (without their 12-byte heads) for block entries
    (position, stored size, file size, flags) and {block index: name}."""
    n = len(entries)
    flag_values = []
    for e in entries:
        if e[3] not in flag_values:
            flag_values.append(e[3])
    max_pos = max((e[0] for e in entries), default=0)
    max_stored = max((e[1] for e in entries), default=0)
    max_size = max((e[2] for e in entries), default=0)
    counts = [bit_length(max_pos), bit_length(max_size), bit_length(max_stored),
              0 if len(flag_values) < 2 else bit_length(len(flag_values)), 0]
    positions, at = [], 0
    for c in counts:
        positions.append(at)
        at += c
    entry_bits = at
    bits = BitArray(n * entry_bits)
    for i, (pos, stored, size, flags) in enumerate(entries):
        base = i * entry_bits
        bits.set(base + positions[0], counts[0], pos)
        bits.set(base + positions[1], counts[1], size)
        bits.set(base + positions[2], counts[2], stored)
        bits.set(base + positions[3], counts[3], flag_values.index(flags))
    hash_bits = width - 8
    name_hashes = BitArray(n * hash_bits)
    slots = n * 100 // 75
    index_bits = bit_length(n)
    slot_bytes = bytearray(slots)
    indexes = BitArray(slots * index_bits, 0xFF)
    for i, name in sorted(names.items()):
        start, byte, rest = het_split(het_hash_name(name), width, slots)
        s = start
        while slot_bytes[s]:
            s = (s + 1) % slots
            if s == start:
                raise Fault("HET table full")
        slot_bytes[s] = byte
        indexes.set(s * index_bits, index_bits, i)
        if "het_remainder" in damage and i == min(names):  # the first named block
            rest ^= 1
        name_hashes.set(i * hash_bits, hash_bits, rest)
    index_bytes = (slots * index_bits + 7) // 8
    het = struct.pack("<8I", 32 + slots + index_bytes, n, slots, width, index_bits, 0, index_bits, index_bytes)
    het += bytes(slot_bytes) + bytes(indexes.data[:index_bytes])
    entry_bytes = (n * entry_bits + 7) // 8
    hash_bytes = (n * hash_bits + 7) // 8
    bet = struct.pack("<4I", 76 + 4 * len(flag_values) + entry_bytes + hash_bytes, n, open_flags, entry_bits)
    bet += struct.pack("<5I", *positions) + struct.pack("<5I", *counts)
    bet += struct.pack("<5I", hash_bits, 0, hash_bits, hash_bytes, len(flag_values))
    bet += b"".join(struct.pack("<I", f) for f in flag_values)
    bet += bytes(bits.data[:entry_bytes]) + bytes(name_hashes.data[:hash_bytes])
    return het, bet


def parse_het(data):
    if len(data) < 32:
        raise Fault("HET table shorter than 32 bytes")
    size, n, slots, width, total, extra, index_bits, index_bytes = struct.unpack_from("<8I", data, 0)
    if size > len(data) or not 8 < width <= 64:
        raise Fault("HET table header invalid")
    if slots != n * 100 // 75 or index_bytes != (slots * total + 7) // 8 or 32 + slots + index_bytes > len(data):
        raise Fault("HET table sizes invalid")
    return {"entries": n, "slots": slots, "width": width, "index_total": total, "index_bits": index_bits,
            "slot_bytes": data[32:32 + slots], "indexes": BitArray.of(data[32 + slots:32 + slots + index_bytes],
                                                                     slots * total)}


def parse_bet(data):
    if len(data) < 76:
        raise Fault("BET table shorter than 76 bytes")
    size, n, _flags, entry_bits = struct.unpack_from("<4I", data, 0)
    positions = struct.unpack_from("<5I", data, 16)
    counts = struct.unpack_from("<5I", data, 36)
    hash_total, _extra, hash_bits, hash_bytes, flag_count = struct.unpack_from("<5I", data, 56)
    entry_bytes = (n * entry_bits + 7) // 8
    if size > len(data) or 76 + 4 * flag_count + entry_bytes + hash_bytes > len(data) or \
            hash_bytes != (n * hash_total + 7) // 8:
        raise Fault("BET table sizes invalid")
    flags = list(struct.unpack_from("<%dI" % flag_count, data, 76))
    at = 76 + 4 * flag_count
    bits = BitArray.of(data[at:at + entry_bytes], n * entry_bits)
    hashes = BitArray.of(data[at + entry_bytes:at + entry_bytes + hash_bytes], n * hash_total)
    entries = []
    for i in range(n):
        base = i * entry_bits
        pos = bits.get(base + positions[0], counts[0])
        fsize = bits.get(base + positions[1], counts[1])
        stored = bits.get(base + positions[2], counts[2])
        if not flags:
            raise Fault("BET table has no flag values")
        fi = 0 if len(flags) == 1 else bits.get(base + positions[3], counts[3])
        if fi >= len(flags):
            raise Fault("BET entry %d has flag index %d of %d" % (i, fi, len(flags)))
        entries.append((pos, stored, fsize, flags[fi]))
    return {"entries": entries, "hash_total": hash_total, "hash_bits": hash_bits, "hashes": hashes}


def het_find(het, bet, name):
    slots = het["slots"]
    if slots == 0:
        return None
    start, byte, rest = het_split(het_hash_name(name), het["width"], slots)
    s = start
    while het["slot_bytes"][s]:
        if het["slot_bytes"][s] == byte:
            i = het["indexes"].get(s * het["index_total"], het["index_bits"])
            if i < len(bet["entries"]) and bet["hashes"].get(i * bet["hash_total"], bet["hash_bits"]) == rest:
                return i
        s = (s + 1) % slots
        if s == start:
            break
    return None


# --- file storage ------------------------------------------------------------------

def sector_count(size, sector_size):
    return (size - 1) // sector_size + 1


def store_file(content, flags, sector_size, types, name, position, archive_offset, implode_mode=(True, 6),
               legacy_table=False, damage=()):
    """The stored bytes of a file (without chunk MD5s), by its block flags."""
    kind = flags & FLAG_COMPRESSION_MASK
    encrypted = bool(flags & FLAG_ENCRYPTION_MASK)
    key = file_key(name, flags, position, archive_offset, len(content)) if encrypted else 0

    def pack(data):
        if kind == FLAG_DISPATCHED:
            return compress_block(data, types)
        s = implode(data, *implode_mode)
        return s if len(s) < len(data) else data

    if not kind:
        return bytes(content)
    if flags & FLAG_SINGLE_UNIT:
        blk = pack(content)
        return encrypt_block(blk, key) if encrypted else blk
    n = sector_count(len(content), sector_size)
    blocks = [pack(content[i * sector_size:(i + 1) * sector_size]) for i in range(n)]
    with_checksums = bool(flags & FLAG_SECTOR_CHECKSUMS) and not legacy_table
    table_words = n + 1 if legacy_table else n + 2
    offsets = [4 * table_words]
    for b in blocks:
        offsets.append(offsets[-1] + len(b))
    checksum_block = b""
    if with_checksums:
        sums = [zlib.adler32(b, 0) or 0xFFFFFFFF for b in blocks]
        if "sector_checksum" in damage:
            sums[0] ^= 1
        checksum_block = compress_block(struct.pack("<%dI" % n, *sums), types or [TYPE_ZLIB])
    if not legacy_table:
        offsets.append(offsets[-1] + len(checksum_block))
    if "sector_order" in damage and n >= 2:
        offsets[2] = offsets[1]
    table = struct.pack("<%dI" % len(offsets), *offsets)
    if encrypted:
        table = encrypt_block(table, (key - 1) & M32)
        blocks = [encrypt_block(b, (key + i) & M32) for i, b in enumerate(blocks)]
    return table + b"".join(blocks) + checksum_block


def chunk_md5s(data, chunk):
    return b"".join(md5(data[i:i + chunk]) for i in range(0, len(data), chunk))


def metadata_header(payload):
    return struct.pack("<HBBII", PATCH_HEADER_SIZE, 0, 0, PATCH_HEADER_FLAGS, len(payload)) + md5(payload)


# --- manifests ---------------------------------------------------------------------

def _stream(seed, n):
    out, counter = bytearray(), 0
    while len(out) < n:
        out += hashlib.sha256(("%s/%d" % (seed, counter)).encode()).digest()
        counter += 1
    return bytes(out[:n])


def content_of(desc, base_dir="."):
    """Bytes from a content description: a string, or one of {"text"}, {"hex"},
    {"file"}, {"zeros": n}, {"random": n, "seed"}, {"repeat": text, "count": n},
    {"words": n} (compressible text), optionally {"then": another description}."""
    if isinstance(desc, str):
        return desc.encode("utf-8")
    if not isinstance(desc, dict):
        raise UsageError("content must be a string or an object, not %r" % (desc,))
    if "text" in desc:
        data = desc["text"].encode("utf-8")
    elif "hex" in desc:
        data = bytes.fromhex(desc["hex"])
    elif "file" in desc:
        with open(os.path.join(base_dir, desc["file"]), "rb") as f:
            data = f.read()
    elif "zeros" in desc:
        data = bytes(desc["zeros"])
    elif "random" in desc:
        data = _stream(desc.get("seed", "random"), desc["random"])
    elif "repeat" in desc:
        data = desc["repeat"].encode("utf-8") * desc.get("count", 1)
    elif "words" in desc:
        vocab = [w.encode() for w in "archive sector table block hash name file patch the of and".split()]
        r = _stream(desc.get("seed", "words"), desc["words"])
        out = bytearray()
        i = 0
        while len(out) < desc["words"]:
            out += vocab[r[i % len(r)] % len(vocab)] + (b"\n" if r[(i + 1) % len(r)] % 9 == 0 else b" ")
            i += 1
        data = bytes(out[:desc["words"]])
    else:
        raise UsageError("content description without a known kind: %r" % (desc,))
    if "then" in desc:
        data += content_of(desc["then"], base_dir)
    return data


def name_of(desc):
    if "name_hex" in desc:
        return bytes.fromhex(desc["name_hex"])
    if "name" not in desc:
        raise UsageError("a file without a name: %r" % (desc,))
    return desc["name"].encode("utf-8")


def codec_list(desc):
    codecs = desc if isinstance(desc, list) else [desc]
    out = []
    for c in codecs:
        if isinstance(c, int):
            out.append(c)
        elif c in CODEC_NAMES:
            out.append(CODEC_NAMES[c])
        else:
            raise UsageError("unknown codec %r (known: %s, implode)" % (c, ", ".join(CODEC_NAMES)))
    return out


def hash_slots_for(blocks):
    if 32768 <= blocks <= 65535:
        return 65536
    m = 4
    while m < blocks * 4 // 3:
        m <<= 1
    return m


def user_data_layout(a, chunk):
    """(archive offset, size field) of a user-data area of `a` bytes."""
    if a > 0 and 1 <= chunk <= 511:
        raise UsageError("an MD5 chunk size below 512 cannot carry user data")
    h = roundup(a + 12, 512)
    size = a
    if chunk >= 1 and chunk < h:
        n = (h - 1) // chunk
        h = roundup(a + 12 + 16 * n + 16, 512)
        size = a + 16 * n + 16
    return h, size


class Writer:
    """Writes at absolute positions of the output; holes stay sparse."""

    def __init__(self, f):
        self.f = f

    def at(self, pos, data):
        self.f.seek(pos)
        self.f.write(data)

    def read(self, pos, n):
        self.f.seek(pos)
        return self.f.read(n)


def build_archive(w, start, desc, base_dir, report):
    """Writes one archive described by `desc` at file position `start`; returns the
    position after it (and after its signature block)."""
    version = desc.get("version", 1)
    if version not in HEADER_SIZES:
        raise UsageError("header version %r unknown" % version)
    header_size = desc.get("header_size", HEADER_SIZES[version])
    if version == 2 and header_size not in (44, 68) or version != 2 and header_size != HEADER_SIZES[version]:
        raise UsageError("header size %d does not fit version %d" % (header_size, version))
    sector_size = desc.get("sector_size", 4096)
    if sector_size < 512 or sector_size & (sector_size - 1):
        raise UsageError("sector size must be a power of two from 512")
    shift = (sector_size // 512).bit_length() - 1
    chunk = desc.get("md5_chunk", 0)
    if chunk and version != 3:
        raise UsageError("MD5 chunks need header version 3")
    compress_tables = desc.get("compress_tables", False)
    het_bet = desc.get("het_bet", False)
    if het_bet and version != 3:
        raise UsageError("HET and BET tables need header version 3")
    damage = desc.get("damage", [])
    damage_kinds = {d["kind"] if isinstance(d, dict) else d for d in damage}
    damage_files = {(d["kind"], d.get("file")) for d in damage if isinstance(d, dict)}
    types = codec_list(desc.get("table_codecs", ["zlib"]))
    default_types = codec_list(desc.get("codecs", ["zlib"]))

    # Where the header goes: behind a stub, behind user data, or at the start.
    pos = start
    if "stub" in desc:
        stub = desc["stub"]
        stub_bytes = content_of(stub, base_dir) if not isinstance(stub, int) else b"stub" * (stub // 4)
        if len(stub_bytes) % 512:
            raise UsageError("a stub must be a multiple of 512 bytes long")
        w.at(pos, stub_bytes)
        pos += len(stub_bytes)
    user_data = None
    if "user_data" in desc:
        ud = desc["user_data"]
        user_data = content_of(ud.get("content", {"zeros": ud.get("size", 0)}), base_dir)
        h, size_field = user_data_layout(len(user_data), chunk)
        w.at(pos, struct.pack("<III", USER_DATA_MAGIC, size_field, h) + user_data)
        if chunk:
            w.at(pos + 12 + len(user_data), chunk_md5s(user_data, chunk))
        pos += h
    offset = pos

    blocks = []      # [position, stored size, file size, flags]
    names = {}       # block index -> name
    slots_wanted = []  # (name, locale, platform, block index)
    attrs = []       # per block: (crc, time, md5, delta)
    listed = []
    at = header_size
    if "hi_block_gap" in desc:
        at += desc["hi_block_gap"]

    def place(stored, chunked=True):
        nonlocal at
        where = at
        w.at(offset + where, stored)
        at += len(stored)
        if chunk and chunked and stored:
            sums = chunk_md5s(stored, chunk)
            if ("chunk_md5", current[0]) in damage_files:
                sums = bytes([sums[0] ^ 1]) + sums[1:]
            w.at(offset + at, sums)
            at += len(sums)
        return where

    current = [None]
    for fs in desc.get("files", []):
        name = name_of(fs)
        current[0] = fs.get("name")
        content = content_of(fs.get("content", ""), base_dir)
        flags = FLAG_EXISTS | fs.get("extra_flags", 0)
        file_damage = {k for k, f in damage_files if f == fs.get("name")}
        if fs.get("delete"):
            index = len(blocks)
            blocks.append([at, 0, 0, FLAG_EXISTS | FLAG_DELETE_MARKER])
            attrs.append((0, 0, bytes(16), 0))
        else:
            codec = fs.get("codec", "zlib" if content else None)
            types_here = default_types
            implode_mode = (fs.get("literals", "coded") == "coded", fs.get("dict_bits", 6))
            if codec == "implode":
                flags |= FLAG_IMPLODED
            elif codec:
                flags |= FLAG_DISPATCHED
                types_here = codec_list(codec)
            if fs.get("single_unit"):
                flags |= FLAG_SINGLE_UNIT
            elif codec and not fs.get("legacy_table") and fs.get("checksums", True):
                flags |= FLAG_SECTOR_CHECKSUMS
            if fs.get("encrypt"):
                flags |= FLAG_ENCRYPTED
            if fs.get("adjust_key"):
                flags |= FLAG_ENCRYPTED | FLAG_KEY_ADJUSTED
            if not content:
                flags &= ~(FLAG_COMPRESSION_MASK | FLAG_SECTOR_CHECKSUMS | FLAG_ENCRYPTION_MASK | FLAG_KEY_ADJUSTED)
            patch = fs.get("patch")
            if patch:
                base = content_of(patch["base"], base_dir)
                raw = None
                if "raw" in patch:
                    raw = content_of(patch["raw"], base_dir)
                payload = make_patch(base, content, patch.get("form", "bsd0"), raw)
                flags |= FLAG_PATCH
                stored = metadata_header(payload) + store_file(
                    payload, flags, sector_size, types_here, name, at + PATCH_HEADER_SIZE, offset,
                    implode_mode, fs.get("legacy_table", False), file_damage)
            else:
                stored = store_file(content, flags, sector_size, types_here, name, at, offset, implode_mode,
                                    fs.get("legacy_table", False), file_damage)
            index = len(blocks)
            where = place(stored)
            blocks.append([where, len(stored), len(content), flags])
            attrs.append((zlib.crc32(content), fs.get("time", 0), md5(content), 1 if patch else 0))
        names[index] = name
        slots_wanted.append((name, fs.get("locale", 0), fs.get("platform", 0), index))
        if not fs.get("unlisted") and fs.get("name") not in {d.get("name") for d in damage
                                                              if isinstance(d, dict) and d["kind"] == "listfile_missing"}:
            listed.append(name)
        report.append({"name": name.decode("utf-8", "replace"), "md5": md5(content).hex(), "size": len(content),
                       "flags": "0x%08X" % blocks[-1][3], "block": index})

    current[0] = None
    if desc.get("listfile", True):
        text = b"".join(n + b"\r\n" for n in sorted(set(listed), key=lambda n: (n.lower(), n)))
        flags = FLAG_EXISTS | (FLAG_DISPATCHED | FLAG_SECTOR_CHECKSUMS if text else 0)
        stored = store_file(text, flags, sector_size, [TYPE_ZLIB], LISTFILE.encode(), at, offset)
        index = len(blocks)
        blocks.append([place(stored), len(stored), len(text), flags])
        attrs.append((zlib.crc32(text), 0, md5(text), 0))
        names[index] = LISTFILE.encode()
        slots_wanted.append((LISTFILE.encode(), 0, 0, index))
    kinds = desc.get("attributes", ["crc", "md5"] if desc.get("files") else [])
    attr_flags = sum({"crc": ATTR_CRC, "time": ATTR_TIME, "md5": ATTR_MD5, "delta": ATTR_DELTA}[k] for k in kinds)
    if attr_flags:
        n = len(blocks) + 1
        rows = attrs + [(0, 0, bytes(16), 0)]
        data = struct.pack("<II", ATTRIBUTES_VERSION, attr_flags)
        if attr_flags & ATTR_CRC:
            data += b"".join(struct.pack("<I", r[0]) for r in rows)
        if attr_flags & ATTR_TIME:
            data += b"".join(struct.pack("<Q", r[1]) for r in rows)
        if attr_flags & ATTR_MD5:
            data += b"".join(r[2] for r in rows)
        if attr_flags & ATTR_DELTA:
            bits = bytearray((n + 6) // 8)
            for i, r in enumerate(rows[:n - 1]):
                if r[3]:
                    bits[i // 8] |= 0x80 >> (i % 8)
            data += bytes(bits)
        if "attributes_long" in damage_kinds:
            data += b"\0"
        flags = FLAG_EXISTS | FLAG_DISPATCHED | FLAG_SECTOR_CHECKSUMS
        stored = store_file(data, flags, sector_size, [TYPE_ZLIB], ATTRIBUTES.encode(), at, offset)
        index = len(blocks)
        blocks.append([place(stored), len(stored), len(data), flags])
        names[index] = ATTRIBUTES.encode()
        slots_wanted.append((ATTRIBUTES.encode(), 0, 0, index))

    # The hash table.
    slots = desc.get("hash_slots") or hash_slots_for(len(blocks))
    if slots & (slots - 1):
        raise UsageError("the hash slot count must be a power of two")
    hash_entries = [[EMPTY_SLOT, EMPTY_SLOT, 0xFFFF, 0xFF, 0xFF, EMPTY_SLOT] for _ in range(slots)]
    if len(slots_wanted) > slots:
        raise UsageError("%d names do not fit %d hash slots" % (len(slots_wanted), slots))
    for name, locale, platform, index in slots_wanted:
        s = hash_string(name, 0) & (slots - 1)
        while hash_entries[s][5] != EMPTY_SLOT:
            s = (s + 1) & (slots - 1)
        hash_entries[s] = [hash_string(name, 1), hash_string(name, 2), locale, platform, 0, index]
    if "block_index" in damage_kinds:
        for e in hash_entries:
            if e[5] != EMPTY_SLOT:
                e[5] = len(blocks)
                break
    hash_raw = b"".join(struct.pack("<IIHBBI", *e) for e in hash_entries)
    needs_hi = any(b[0] >> 32 for b in blocks) or desc.get("hi_block", False)
    if needs_hi and version == 0:
        raise UsageError("a version-0 header cannot hold 64-bit positions")
    block_raw = b"".join(struct.pack("<IIII", b[0] & M32, b[1], b[2], b[3]) for b in blocks)

    def table(raw, key):
        packed = compress_block(raw, types) if compress_tables and raw else raw
        return encrypt_block(packed, key)

    k = constants()
    fields = {"het_pos": 0, "bet_pos": 0, "het_size": 0, "bet_size": 0, "het_md5": bytes(16), "bet_md5": bytes(16)}
    if het_bet:
        # The HET table holds what a commit puts there: the listfile's names and
        # the special files it walks after them.
        listed_set = set(listed) | {LISTFILE.encode(), ATTRIBUTES.encode(), SIGNATURE.encode()}
        het_names = {}
        for name, locale, platform, index in slots_wanted:
            # One entry a name: the neutral one, as a lookup without a locale finds it.
            if name in listed_set and (name not in het_names.values() or (locale, platform) == (0, 0)):
                het_names = {i: n for i, n in het_names.items() if n != name}
                het_names[index] = name
        het, bet = build_het_bet([tuple(b) for b in blocks], het_names, damage=damage_kinds)
        for label, body, magic, key in (("het", het, HET_MAGIC, k.hash_table_key), ("bet", bet, BET_MAGIC,
                                                                                   k.block_table_key)):
            data = compress_block(body, types) if compress_tables else body
            stored = struct.pack("<III", magic, 1, len(body)) + encrypt_block(data, key)
            fields[label + "_pos"] = place(stored)
            fields[label + "_size"] = len(stored)
            fields[label + "_md5"] = md5(stored)
    hash_stored = table(hash_raw, k.hash_table_key)
    hash_pos = place(hash_stored, chunked=False)
    block_stored = table(block_raw, k.block_table_key)
    block_pos = place(block_stored, chunked=False)
    hi_pos, hi_stored = 0, b""
    if needs_hi:
        hi_stored = b"".join(struct.pack("<H", (b[0] >> 32) & 0xFFFF) for b in blocks)
        hi_pos = place(hi_stored, chunked=False)
    archive_size = at

    header = bytearray(208)
    struct.pack_into("<IIIHHIIII", header, 0, HEADER_MAGIC, header_size, archive_size & M32, version, shift,
                     hash_pos & M32, block_pos & M32, slots, len(blocks))
    struct.pack_into("<QHH", header, 0x20, hi_pos, (hash_pos >> 32) & 0xFFFF, (block_pos >> 32) & 0xFFFF)
    struct.pack_into("<QQQ", header, 0x2C, archive_size, fields["bet_pos"], fields["het_pos"])
    struct.pack_into("<QQQQQI", header, 0x44, len(hash_stored), len(block_stored), len(hi_stored),
                     fields["het_size"], fields["bet_size"], chunk)
    header[0x70:0x80] = md5(block_stored)
    header[0x80:0x90] = md5(hash_stored)
    header[0x90:0xA0] = md5(hi_stored) if hi_stored else bytes(16)
    header[0xA0:0xB0] = fields["bet_md5"]
    header[0xB0:0xC0] = fields["het_md5"]
    header[0xC0:0xD0] = md5(bytes(header[:0xC0]))
    if "header_md5" in damage_kinds:
        header[0xC0] ^= 1
    if version < 3:
        header[header_size:] = bytes(208 - header_size)
    w.at(offset, bytes(header[:header_size]))
    end = offset + archive_size
    if desc.get("write_cache_backup"):
        tail = [offset + blocks[i][0] for i, n in names.items() if n in (LISTFILE.encode(), ATTRIBUTES.encode())]
        write_cache_backup(w, offset, version, min(tail, default=end), end)
        if "torn" in damage_kinds:
            # A commit that stopped half way: the header's signature is cleared and the tail rewritten.
            w.at(offset, bytes(4))
            tail_start = min(tail, default=end)
            w.at(tail_start, bytes(b ^ 0x5A for b in w.read(tail_start, end - tail_start)))
    if desc.get("signature"):
        sig = desc["signature"]
        key = load_json(os.path.join(base_dir, sig["key"]))
        extra = sig.get("extra", "").encode("utf-8")
        block = sign_archive_bytes(w, offset, end, extra, key)
        if "signature" in damage_kinds:
            block = block[:-1] + bytes([block[-1] ^ 1])
        w.at(end, block)
        end += len(block)
    return end


BACKUP_SUFFIX = ".writeCacheBackup"


def backup_header_length(version):
    return HEADER_SIZES.get(version, 208) if version <= 3 else 208


def write_cache_backup(w, offset, version, tail_pos, end):
    """The side file of a modified archive: {archive offset, header length H, tail
    position P, tail length T}, the header, the tail and an MD5 of all that.
    Positions are positions in the archive's file."""
    h = backup_header_length(version)
    body = struct.pack("<QIQI", offset, h, tail_pos, end - tail_pos) + w.read(offset, h) + \
        w.read(tail_pos, end - tail_pos)
    with open(w.f.name + BACKUP_SUFFIX, "wb") as f:
        f.write(body + md5(body))


def check_cache_backup(path):
    """-> (description, fault or None) of a side file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 40:
        return None, "write-cache backup shorter than 40 bytes"
    offset, h, tail_pos, t = struct.unpack_from("<QIQI", data, 0)
    desc = {"archive_offset": offset, "header_length": h, "tail_position": tail_pos, "tail_length": t}
    if len(data) != 40 + h + t:
        return desc, "write-cache backup is %d bytes long, not %d" % (len(data), 40 + h + t)
    if md5(data[:24 + h + t]) != data[24 + h + t:]:
        return desc, "write-cache backup MD5 mismatch"
    return desc, None


def sign_archive_bytes(w, offset, end, extra, key):
    h = hashlib.sha1()
    pos = offset
    while pos < end:
        piece = w.read(pos, min(65536, end - pos))
        if not piece:
            raise Fault("archive ends before its archive size")
        h.update(piece)
        pos += len(piece)
    h.update(extra)
    return sign_digest(h.digest(), key)


def build(manifest_path, out_path):
    manifest = load_json(manifest_path)
    base_dir = os.path.dirname(os.path.abspath(manifest_path))
    archives = manifest.get("archives") if isinstance(manifest, dict) and "archives" in manifest else [manifest]
    report = []
    with open(out_path, "w+b") as f:
        w = Writer(f)
        pos = 0
        for i, desc in enumerate(archives):
            if i and "at" not in desc:
                pos = roundup(pos, 512)
            pos = desc.get("at", pos)
            files = []
            pos = build_archive(w, pos, desc, base_dir, files)
            report.append(files)
        f.truncate(pos)
    return report


# --- reading -----------------------------------------------------------------------

class Source:
    def __init__(self, path):
        self.path = path
        self.f = open(path, "rb")
        self.size = os.fstat(self.f.fileno()).st_size

    def __del__(self):
        f = getattr(self, "f", None)
        if f:
            f.close()

    def read(self, pos, n):
        if pos < 0 or n < 0:
            raise Fault("read at %d of %d bytes" % (pos, n))
        self.f.seek(pos)
        data = self.f.read(n)
        if len(data) != n:
            raise Fault("read of %d bytes at %d passes the file end" % (n, pos))
        return data


def parse_header(raw, filesize, pos):
    """The header at `pos` -> dict, or raises Fault naming why it is not valid."""
    magic, header_size, size32, version, shift = struct.unpack_from("<IIIHH", raw, 0)
    if magic != HEADER_MAGIC:
        raise Fault("no header magic")
    if version >= 3 and header_size >= 208:
        if len(raw) < 208:
            raise Fault("header at %d: passes the file end" % pos)
        if md5(raw[:0xC0]) != raw[0xC0:0xD0]:
            raise Fault("header at %d: header MD5 mismatch" % pos)
    ok = {0: header_size == 32, 1: header_size == 44, 2: header_size in (44, 68)}.get(version, header_size >= 208)
    if not ok:
        raise Fault("header at %d: version %d with header size %d" % (pos, version, header_size))
    h = bytearray(raw[:208].ljust(208, b"\0"))
    read_as = 1 if version == 2 else min(version, 3)
    if read_as < 3:
        h[header_size:] = bytes(208 - header_size)
    hdr = {"offset": pos, "version": version, "read_as": read_as, "header_size": header_size, "size32": size32,
           "sector_size": 512 << (shift & 31), "shift": shift}
    hash_low, block_low, hdr["hash_count"], hdr["block_count"] = struct.unpack_from("<IIII", h, 0x10)
    hi_pos, hash_high, block_high = struct.unpack_from("<QHH", h, 0x20) if read_as >= 1 else (0, 0, 0)
    hdr["hash_pos"] = hash_high << 32 | hash_low
    hdr["block_pos"] = block_high << 32 | block_low
    hdr["hi_pos"] = hi_pos
    if read_as >= 3:
        (hdr["archive_size"], hdr["bet_pos"], hdr["het_pos"], hdr["hash_size"], hdr["block_size"],
         hdr["hi_size"], hdr["het_size"], hdr["bet_size"]) = struct.unpack_from("<8Q", h, 0x2C)
        hdr["md5_chunk"] = u32(h, 0x6C)
        hdr["block_md5"], hdr["hash_md5"], hdr["hi_md5"], hdr["bet_md5"], hdr["het_md5"] = (
            bytes(h[o:o + 16]) for o in (0x70, 0x80, 0x90, 0xA0, 0xB0))
    else:
        hdr.update(bet_pos=0, het_pos=0, het_size=0, bet_size=0, md5_chunk=0)
        hdr["hash_size"] = hdr["block_pos"] - hdr["hash_pos"]
        if hi_pos:
            hdr["block_size"] = hi_pos - hdr["block_pos"]
            hdr["hi_size"] = 2 * hdr["block_count"]
            hdr["archive_size"] = hi_pos + 2 * hdr["block_count"]
        else:
            hdr["block_size"] = 16 * hdr["block_count"]
            hdr["hi_size"] = 0
            guess = hdr["block_pos"] + 16 * hdr["block_count"]
            hdr["archive_size"] = guess if guess < 1 << 32 and guess < size32 else size32
    hp, bp, hi = hdr["hash_pos"], hdr["block_pos"], hdr["hi_pos"]
    checks = [
        (hp != 0 and hp <= filesize, "hash table position %d outside the file" % hp),
        (hp <= bp <= filesize and bp <= hp + 16 * hdr["hash_count"], "block table position %d invalid" % bp),
        (hi <= filesize and (hi == 0 or bp <= hi) and hi <= bp + 16 * hdr["block_count"] and
         hi + 2 * hdr["block_count"] <= filesize, "hi-block table position %d invalid" % hi),
        (read_as < 3 or hdr["archive_size"] <= filesize, "archive size %d above the file size" % hdr["archive_size"]),
    ]
    for good, why in checks:
        if not good:
            raise Fault("header at %d: %s" % (pos, why))
    hdr["end"] = pos + hdr["archive_size"]
    return hdr


def find_archives(src):
    """Every archive of the file, in order, and the faults of rejected candidates."""
    found, faults = [], []
    pos, user_data = 0, None
    while pos + 44 <= src.size:
        raw = src.read(pos, min(208, src.size - pos))
        magic = u32(raw, 0)
        if magic == USER_DATA_MAGIC:
            size, offset = u32(raw, 4), u32(raw, 8)
            if offset == 0:
                faults.append("user-data header at %d: header offset 0" % pos)
                pos += 512
                continue
            user_data = {"position": pos + 12, "size": size, "header_offset": offset}
            pos += offset
            continue
        if magic == HEADER_MAGIC:
            try:
                hdr = parse_header(raw, src.size, pos)
            except Fault as e:
                faults.append(str(e))
                pos += 512
                user_data = None
                continue
            hdr["user_data"] = user_data
            found.append(hdr)
            user_data = None
            pos = roundup(hdr["end"], 512)
            continue
        user_data = None
        pos += 512
    return found, faults


def split_listfile(text):
    names, start, i = [], 0, 0
    while i < len(text):
        c = text[i]
        if c in (0x0D, 0x0A):
            names.append(bytes(text[start:i]))
            if c == 0x0D and i + 1 < len(text) and text[i + 1] == 0x0A:
                i += 1
            start = i + 1
        i += 1
    return names


class Archive:
    """A checked archive: tables, files and faults. Decoding problems of single
    files become faults; the structure is read whatever they are."""

    def __init__(self, src, hdr):
        self.src, self.hdr, self.faults = src, hdr, []
        self.offset = hdr["offset"]
        self.blocks, self.hash_entries = [], []
        self.files = []  # dicts: name, block, locale, platform, flags, size, stored, content/md5
        self.het = self.bet = None
        self.signature = None
        self._load()

    def fault(self, text):
        self.faults.append(text)

    def _read(self, rel, n):
        return self.src.read(self.offset + rel, n)

    def _table_bytes(self, rel, n, expected_md5, label):
        data = self._read(rel, n)
        if self.hdr["md5_chunk"] and md5(data) != expected_md5:
            raise Fault("%s MD5 mismatch" % label)
        return data

    def _classic(self, rel, stored, count, key, expected_md5, label):
        data = decrypt_block(self._table_bytes(rel, stored, expected_md5, label), key)
        if stored != 16 * count:
            data = decompress_block(data, 16 * count)
            self.tables_compressed = True
        return data

    def _extended(self, rel, stored, magic, key, expected_md5, label):
        data = self._table_bytes(rel, stored, expected_md5, label)
        if stored < 12 or u32(data, 0) != magic:
            raise Fault("%s signature invalid" % label)
        body = decrypt_block(data[12:], key)
        size = u32(data, 8)
        if size != stored - 12:
            body = decompress_block(body, size)
        chunk = self.hdr["md5_chunk"]
        if chunk:
            sums = self._read(rel + stored, 16 * ((stored - 1) // chunk + 1))
            if sums != chunk_md5s(data, chunk):
                raise Fault("%s chunk MD5 mismatch" % label)
        return body

    def _load(self):
        h, k = self.hdr, constants()
        self.tables_compressed = False
        hash_stored = ((h["block_pos"] & M32) - (h["hash_pos"] & M32)) & M32
        limit = h["hi_pos"] if h["hi_pos"] else h["archive_size"]
        block_stored = ((limit & M32) - (h["block_pos"] & M32)) & M32
        try:
            raw = self._classic(h["hash_pos"], hash_stored, h["hash_count"], k.hash_table_key, h.get("hash_md5"),
                                "hash table")
            self.hash_entries = [list(struct.unpack_from("<IIHBBI", raw, 16 * i)) for i in range(h["hash_count"])]
            raw = self._classic(h["block_pos"], block_stored, h["block_count"], k.block_table_key,
                                h.get("block_md5"), "block table")
            self.blocks = [list(struct.unpack_from("<IIII", raw, 16 * i)) for i in range(h["block_count"])]
            if h["hi_pos"]:
                hi = self._table_bytes(h["hi_pos"], 2 * h["block_count"], h.get("hi_md5"), "hi-block table")
                for i, b in enumerate(self.blocks):
                    b[0] |= struct.unpack_from("<H", hi, 2 * i)[0] << 32
        except Fault as e:
            self.fault(str(e))
            return
        for s, e in enumerate(self.hash_entries):
            if e[5] != EMPTY_SLOT and e[5] >= len(self.blocks):
                self.fault("hash slot %d: block index %d out of range (block count %d)" % (s, e[5], len(self.blocks)))
        if self.faults:
            return
        if h["read_as"] >= 3 and h["het_pos"] and h["bet_pos"]:
            try:
                self.bet = parse_bet(self._extended(h["bet_pos"], h["bet_size"] & M32, BET_MAGIC,
                                                    k.block_table_key, h["bet_md5"], "BET table"))
                self.het = parse_het(self._extended(h["het_pos"], h["het_size"] & M32, HET_MAGIC,
                                                    k.hash_table_key, h["het_md5"], "HET table"))
            except Fault as e:
                self.fault(str(e))
            if self.bet and [tuple(b) for b in self.blocks] != self.bet["entries"]:
                self.fault("BET entries differ from the block table")
        limit = 0
        for i, b in enumerate(self.blocks):
            if b[3] & FLAG_DELETE_MARKER:
                continue
            if b[0] < limit:
                self.fault("block %d: position %d overlaps the file before it" % (i, b[0]))
            limit = b[0] + b[1]
            if limit > h["archive_size"]:
                self.fault("block %d: passes the archive end" % i)
        self._names()
        self._read_files()
        self._attributes()
        self._signature()

    def lookup(self, name, locale=0, platform=0):
        n = len(self.hash_entries)
        if not n:
            return None
        start = hash_string(name, 0) & (n - 1)
        a, b = hash_string(name, 1), hash_string(name, 2)
        s, candidate = start, None
        while self.hash_entries[s][5] != EMPTY_SLOT:
            e = self.hash_entries[s]
            if e[0] == a and e[1] == b and e[5] != DELETED_SLOT:
                if e[2] == locale and e[3] == platform:
                    return s
                if e[2] in (locale, 0) and e[3] in (platform, 0):
                    candidate = s
            s = (s + 1) & (n - 1)
            if s == start:
                break
        return candidate

    def _names(self):
        self.listfile_names = []
        s = self.lookup(LISTFILE.encode())
        if s is not None:
            try:
                text = self.content(self.hash_entries[s][5], LISTFILE.encode())
                self.listfile_names = split_listfile(text)
            except Fault as e:
                self.fault("(listfile): %s" % e)
        by_pair = {}
        for s, e in enumerate(self.hash_entries):
            if e[5] < DELETED_SLOT:
                by_pair.setdefault((e[0], e[1]), []).append(s)
        self.slot_names = {}
        # The file list: each name with the first slot of its hash pair; a name
        # listed twice, or two names of one pair ("/a" and "\\a"), give two
        # elements for one block.
        self.file_list = []
        for name in [n.encode() for n in SPECIAL_NAMES] + self.listfile_names:
            slots = by_pair.get((hash_string(name, 1), hash_string(name, 2)))
            if slots is None:
                if name.decode("latin-1") not in SPECIAL_NAMES:
                    self.fault("listfile names unknown file %r" % name.decode("utf-8", "replace"))
                continue
            self.file_list.append((name, slots[0]))
            for s in slots:
                self.slot_names.setdefault(s, name)
        for pair, slots in by_pair.items():
            for s in slots:
                if s not in self.slot_names:
                    self.fault("listfile missing a name: hash slot %d (block %d) is not named"
                               % (s, self.hash_entries[s][5]))
        if self.het is not None:
            walked = set(self.listfile_names) | {LISTFILE.encode(), ATTRIBUTES.encode(), SIGNATURE.encode()}
            for name in sorted(walked):
                s = self.lookup(name)
                if s is None:
                    continue
                found = het_find(self.het, self.bet, name)
                if found != self.hash_entries[s][5]:
                    self.fault("HET remainder mismatch: %r finds block %s in the HET table, block %d in the hash table"
                               % (name.decode("utf-8", "replace"), found, self.hash_entries[s][5]))

    def stored(self, index):
        pos, stored, size, flags = self.blocks[index]
        data = self._read(pos, stored)
        chunk = self.hdr["md5_chunk"]
        if chunk and not flags & FLAG_DELETE_MARKER:
            s = stored or size
            if s:
                sums = self._read(pos + stored, 16 * ((s - 1) // chunk + 1))
                if sums != chunk_md5s(data, chunk):
                    raise Fault("chunk MD5 mismatch")
        return data

    def decode(self, data, flags, size, name, position):
        """The content of stored bytes `data` of a file of `size` bytes."""
        kind = flags & FLAG_COMPRESSION_MASK
        if not kind:
            return data[:size]
        encrypted = bool(flags & FLAG_ENCRYPTION_MASK)
        key = file_key(name, flags, position, self.offset, size) if encrypted else 0

        def unpack(blk, expected):
            if len(blk) == expected:
                return bytes(blk)
            if kind == FLAG_DISPATCHED:
                return decompress_block(blk, expected)
            return explode(blk, expected)

        if flags & FLAG_SINGLE_UNIT:
            blk = decrypt_block(data, key) if encrypted else data
            return unpack(blk, size)
        ss = self.hdr["sector_size"]
        n = sector_count(size, ss)
        if len(data) < 4 * (n + 1):
            raise Fault("sector table passes the stored data")
        table_raw = data[:4 * (n + 2)]
        if encrypted:
            table_raw = decrypt_block(table_raw, (key - 1) & M32)
        table = list(struct.unpack_from("<%dI" % (len(table_raw) // 4), table_raw))
        legacy = ((table[0] - 4 * n - 4) & M32) <= 3
        for i in range(1, n + 1):
            if table[i] <= table[i - 1] or table[i] > len(data):
                raise Fault("sector table not increasing at entry %d (%d after %d)" % (i, table[i], table[i - 1]))
        sums = None
        if not legacy and len(table) > n + 1:
            length = (table[n + 1] - table[n]) & M32
            if length:
                if length > 4 * n or table[n] + length > len(data):
                    raise Fault("checksum table length %d invalid" % length)
                sums = struct.unpack("<%dI" % n, decompress_block(data[table[n]:table[n] + length], 4 * n))
        out = bytearray()
        for i in range(n):
            blk = data[table[i]:table[i + 1]]
            if encrypted:
                blk = decrypt_block(blk, (key + i) & M32)
            if sums and sums[i] and (zlib.adler32(blk, 0) or 0xFFFFFFFF) != sums[i]:
                raise Fault("sector %d checksum mismatch" % i)
            out += unpack(blk, min(ss, size - i * ss))
        return bytes(out)

    def content(self, index, name):
        pos, stored, size, flags = self.blocks[index]
        data = self.stored(index)
        if flags & FLAG_PATCH_MASK:
            return self.patch_payload(index, name, data)
        return self.decode(data, flags, size, name, pos)

    def patch_payload(self, index, name, data):
        pos, stored, size, flags = self.blocks[index]
        if len(data) < PATCH_HEADER_SIZE:
            raise Fault("patch file shorter than its metadata header")
        hsize, b2, _b3, mflags, delta_size = struct.unpack_from("<HBBII", data, 0)
        if hsize != PATCH_HEADER_SIZE or b2 != 0 or mflags != PATCH_HEADER_FLAGS or delta_size == 0:
            raise Fault("patch metadata header invalid")
        payload = self.decode(data[PATCH_HEADER_SIZE:], flags, delta_size, name, pos + PATCH_HEADER_SIZE)
        if md5(payload) != data[12:28]:
            raise Fault("patch payload MD5 mismatch")
        return payload

    def _read_files(self):
        for s, e in enumerate(self.hash_entries):
            if e[5] >= DELETED_SLOT:
                continue
            i = e[5]
            pos, stored, size, flags = self.blocks[i]
            name = self.slot_names.get(s)
            f = {"name": name, "slot": s, "block": i, "locale": e[2], "platform": e[3], "flags": flags,
                 "position": pos, "stored": stored, "size": size, "content": None, "patch": None}
            self.files.append(f)
            if flags & FLAG_DELETE_MARKER:
                continue
            try:
                if name is None and flags & FLAG_ENCRYPTION_MASK and flags & FLAG_COMPRESSION_MASK:
                    self.stored(i)
                    continue
                data = self.content(i, name or b"")
                if flags & FLAG_PATCH_MASK:
                    f["patch"] = parse_patch(data)
                    if f["patch"]["output_size"] != size:
                        self.fault("block %d: patch output size %d differs from the file size %d"
                                   % (i, f["patch"]["output_size"], size))
                else:
                    f["content"] = data
            except Fault as ex:
                self.fault("%s (block %d): %s" % (_show(name), i, ex))

    def _attributes(self):
        s = self.lookup(ATTRIBUTES.encode())
        self.attributes = None
        if s is None:
            return
        try:
            data = self.content(self.hash_entries[s][5], ATTRIBUTES.encode())
        except Fault as e:
            self.fault("(attributes): %s" % e)
            return
        n = len(self.blocks)
        if len(data) < 8:
            self.fault("(attributes) shorter than 8 bytes")
            return
        flags = u32(data, 4)
        want = 8 + (4 * n if flags & ATTR_CRC else 0) + (8 * n if flags & ATTR_TIME else 0) + \
            (16 * n if flags & ATTR_MD5 else 0) + ((n + 6) // 8 if flags & ATTR_DELTA else 0)
        if len(data) != want:
            self.fault("(attributes) is %d bytes long, not %d (8 plus the blocks present for %d entries)"
                       % (len(data), want, n))
            return
        at, attrs = 8, {"flags": flags}
        if flags & ATTR_CRC:
            attrs["crc"] = struct.unpack_from("<%dI" % n, data, at)
            at += 4 * n
        if flags & ATTR_TIME:
            attrs["time"] = struct.unpack_from("<%dQ" % n, data, at)
            at += 8 * n
        if flags & ATTR_MD5:
            attrs["md5"] = [data[at + 16 * i:at + 16 * i + 16] for i in range(n)]
            at += 16 * n
        if flags & ATTR_DELTA:
            attrs["delta"] = [bool(data[at + i // 8] & (0x80 >> (i % 8))) for i in range(n - 1)]
        self.attributes = attrs
        for f in self.files:
            c, i = f["content"], f["block"]
            if c is None:
                continue
            if "crc" in attrs and attrs["crc"][i] and attrs["crc"][i] != zlib.crc32(c):
                self.fault("%s: CRC-32 differs from (attributes)" % _show(f["name"]))
            if "md5" in attrs and any(attrs["md5"][i]) and attrs["md5"][i] != md5(c):
                self.fault("%s: MD5 differs from (attributes)" % _show(f["name"]))

    def _signature(self):
        end = self.hdr["end"]
        head = self.src.read(end, 4) if end + 4 <= self.src.size else b""
        if head != b"NGIS":
            return
        self.signature = {"position": end}

    def verify_signature(self, key_path=None, extra=b""):
        modulus, exponent = public_key_of(key_path)
        k = len(modulus)
        if self.hdr["end"] + 4 + k > self.src.size:
            return False
        h = hashlib.sha1()
        pos = self.offset
        while pos < self.hdr["end"]:
            piece = self.src.read(pos, min(65536, self.hdr["end"] - pos))
            h.update(piece)
            pos += len(piece)
        h.update(extra)
        return verify_signature(h.digest(), self.src.read(self.hdr["end"], 4 + k), modulus, exponent)


def _show(name):
    return "<unnamed>" if name is None else repr(name.decode("utf-8", "replace"))


def resolved_content(chain, level, f):
    """The content of file record `f` of archive chain[level]: a patch file's is
    its patch applied to its base, found by name and MD5 (or, for a legacy patch,
    by CRC-32 and size) in the archives after it. None when no base is there."""
    if f.get("resolved") is not None:
        return f["resolved"]
    if f["content"] is not None:
        return f["content"]
    p = f["patch"]
    if p is None or f["name"] is None:
        return None
    for lower in range(level + 1, len(chain)):
        a = chain[lower]
        s = a.lookup(f["name"], f["locale"], f["platform"])
        if s is None:
            continue
        base_rec = next((g for g in a.files if g["slot"] == s), None)
        if base_rec is None or base_rec["flags"] & FLAG_DELETE_MARKER:
            continue
        base = resolved_content(chain, lower, base_rec)
        if base is None:
            continue
        if p["base_md5"] is not None and md5(base) != p["base_md5"]:
            continue
        if p["base_md5"] is None and (zlib.crc32(base) != p["source_crc"] or len(base) != p["source_size"]):
            continue
        f["resolved"] = apply_patch(chain[level].content(f["block"], f["name"]), base)
        return f["resolved"]
    return None


def open_chain(path, bases=(), index=0):
    """The archives of `path` (the one at `index`), then those of each base file."""
    chain, faults = [], []
    for i, p in enumerate([path] + list(bases)):
        src = Source(p)
        found, rejected = find_archives(src)
        faults += ["%s: %s" % (p, r) for r in rejected]
        if not found:
            faults.append("%s: no valid archive header" % p)
            continue
        if i == 0:
            if index >= len(found):
                raise UsageError("%s holds %d archives" % (p, len(found)))
            chain.append(Archive(src, found[index]))
        else:
            chain.append(Archive(src, found[0]))
    return chain, faults


def describe(path, bases=(), key=None, extra=b""):
    """Structure report of every archive of a file, with its faults."""
    src = Source(path)
    found, rejected = find_archives(src)
    report = {"path": path, "size": src.size, "archives": [], "faults": list(rejected)}
    if not found:
        report["faults"].append("no valid archive header")
    base_chain = []
    for p in bases:
        chain, faults = open_chain(p)
        base_chain += chain
        report["faults"] += faults
    for hdr in found:
        a = Archive(src, hdr)
        chain = [a] + base_chain
        entry = {k: v for k, v in hdr.items() if not isinstance(v, bytes)}
        entry["tables_compressed"] = a.tables_compressed
        entry["het_bet"] = a.het is not None
        entry["files"] = []
        for f in sorted(a.files, key=lambda f: f["block"]):
            rec = {"name": None if f["name"] is None else f["name"].decode("utf-8", "surrogateescape"),
                   "block": f["block"], "slot": f["slot"], "locale": f["locale"], "platform": f["platform"],
                   "flags": "0x%08X" % f["flags"], "position": f["position"], "stored": f["stored"],
                   "size": f["size"]}
            if f["flags"] & FLAG_DELETE_MARKER:
                rec["delete_marker"] = True
            try:
                content = resolved_content(chain, 0, f)
            except Fault as e:
                a.fault("%s: patch does not apply: %s" % (_show(f["name"]), e))
                content = None
            if content is not None:
                rec["md5"] = md5(content).hex()
            if f["patch"]:
                p = f["patch"]
                rec["patch"] = {"form": p["form"], "transform": p["kind"]}
                if p["target_md5"]:
                    rec["patch"]["target_md5"] = p["target_md5"].hex()
                if content is None:
                    rec["patch"]["base"] = "not found"
            entry["files"].append(rec)
        if a.signature:
            good = a.verify_signature(key, extra)
            entry["signature"] = "valid" if good else "invalid"
            if not good:
                a.fault("signature does not verify")
        entry["faults"] = a.faults
        report["faults"] += ["archive at %d: %s" % (hdr["offset"], t) for t in a.faults]
        report["archives"].append(entry)
    if os.path.exists(path + BACKUP_SUFFIX):
        desc, fault = check_cache_backup(path + BACKUP_SUFFIX)
        report["write_cache_backup"] = desc
        if fault:
            report["faults"].append(fault)
    report["valid"] = not report["faults"]
    return report


def print_report(report, out=sys.stdout):
    print("%s: %d bytes, %d archive(s)" % (report["path"], report["size"], len(report["archives"])), file=out)
    for a in report["archives"]:
        ud = a.get("user_data")
        print("archive at %d: version %d, header %d bytes, sector %d, %d hash slots, %d blocks, size %d"
              % (a["offset"], a["version"], a["header_size"], a["sector_size"], a["hash_count"], a["block_count"],
                 a["archive_size"]), file=out)
        if ud:
            print("  user data at %d: %d bytes" % (ud["position"], ud["size"]), file=out)
        print("  tables: hash at %d, block at %d%s%s%s%s" % (
            a["hash_pos"], a["block_pos"], ", hi-block at %d" % a["hi_pos"] if a["hi_pos"] else "",
            ", HET at %d, BET at %d" % (a["het_pos"], a["bet_pos"]) if a["het_bet"] else "",
            ", compressed" if a["tables_compressed"] else "",
            ", MD5 chunks of %d" % a["md5_chunk"] if a["md5_chunk"] else ""), file=out)
        for f in a["files"]:
            what = f.get("md5", "-" * 32)
            extra = ""
            if f.get("delete_marker"):
                extra = " delete marker"
            if "patch" in f:
                extra = " patch %s/%s%s" % (f["patch"]["form"], f["patch"]["transform"],
                                           " (base not found)" if "base" in f["patch"] else "")
            print("  %s %5d %s %10d %10d loc %d plat %d %s%s" % (
                what, f["block"], f["flags"], f["size"], f["stored"], f["locale"], f["platform"],
                "<unnamed>" if f["name"] is None else repr(f["name"]), extra), file=out)
        if "signature" in a:
            print("  signature: %s" % a["signature"], file=out)
    if "write_cache_backup" in report and report["write_cache_backup"]:
        b = report["write_cache_backup"]
        print("write-cache backup: archive offset %d, header %d bytes, tail %d bytes at %d"
              % (b["archive_offset"], b["header_length"], b["tail_length"], b["tail_position"]), file=out)
    for t in report["faults"]:
        print("FAULT: %s" % t, file=out)
    print("verdict: %s" % ("valid" if report["valid"] else "faulty"), file=out)


def unsafe_name(name):
    """Why an entry name may not become a path, or None."""
    if not name:
        return "empty name"
    if name[:1] in (b"/", b"\\"):
        return "absolute"
    parts = name.replace(b"\\", b"/").split(b"/")
    if b".." in parts:
        return "has a '..' component"
    if b"\0" in name:
        return "holds a NUL byte"
    return None


def extract(path, out_dir, bases=(), index=0, specials=False, out=sys.stdout):
    chain, faults = open_chain(path, bases, index)
    if not chain or chain[0].src.path != path:
        for t in faults:
            print("FAULT: %s" % t, file=out)
        return 1
    a = chain[0]
    status = 1 if a.faults else 0
    for t in a.faults:
        print("FAULT: %s" % t, file=out)
    root = os.path.realpath(out_dir)
    os.makedirs(root, exist_ok=True)
    by_slot = {f["slot"]: f for f in a.files}
    for name, slot in a.file_list:
        f = by_slot.get(slot)
        if f is None or f["flags"] & FLAG_DELETE_MARKER:
            continue
        if not specials and name.decode("latin-1") in SPECIAL_NAMES:
            continue
        why = unsafe_name(name)
        if why:
            print("refused %r: %s" % (name.decode("utf-8", "replace"), why), file=out)
            status = 1
            continue
        try:
            content = resolved_content(chain, 0, f)
        except Fault as e:
            content = None
            print("FAULT: %s: %s" % (_show(name), e), file=out)
        if content is None:
            print("not written %s: no content (damaged, or a patch without its base)" % _show(name), file=out)
            status = 1
            continue
        parts = [p for p in os.fsdecode(name.replace(b"\\", b"/")).split("/") if p and p != "."]
        target = os.path.join(root, *parts)
        # The folders on the way must not lead out of the root (a link planted earlier).
        parent = os.path.realpath(os.path.dirname(target))
        if os.path.commonpath([parent, root]) != root:
            print("refused %r: leads outside the folder" % name.decode("utf-8", "replace"), file=out)
            status = 1
            continue
        os.makedirs(parent, exist_ok=True)
        if os.path.islink(target):
            os.unlink(target)
        with open(target, "wb") as o:
            o.write(content)
        print("wrote %s (%d bytes, MD5 %s)" % (os.path.relpath(target, root), len(content), md5(content).hex()),
              file=out)
    return status


def sign_file(path, key_path, extra=b"", index=0):
    src = Source(path)
    found, _ = find_archives(src)
    if index >= len(found):
        raise UsageError("%s holds no archive %d" % (path, index))
    hdr = found[index]
    key = load_json(key_path)
    k = len(bytes.fromhex(key["modulus"]))
    if index + 1 < len(found):
        after = found[index + 1]
        next_start = after["user_data"]["position"] - 12 if after["user_data"] else after["offset"]
        if next_start < hdr["end"] + 4 + k:
            raise UsageError("the next archive starts before the signature block would end")
    with open(path, "r+b") as f:
        w = Writer(f)
        block = sign_archive_bytes(w, hdr["offset"], hdr["end"], extra, key)
        w.at(hdr["end"], block)
    return block


# --- vectors for the library's own tests ---------------------------------------------

VECTOR_NAMES = [b"", b"a", b"(listfile)", b"(attributes)", b"Data\\Sub/File.TXT", b"data/sub/file.txt",
                b"name with trailing blank ", bytes(range(0x80, 0x90)), b"x" * 259]
LOOKUP3_LENGTHS = [0, 1, 11, 12, 13, 24, 25]


def write_vectors(folder):
    """Blocks, implode streams and hash results for the library to check against.
    folder/vectors.txt lists one case a line; the data lies in files beside it."""
    os.makedirs(folder, exist_ok=True)
    lines = []

    def put(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    sources = {
        "text": content_of({"words": 20000, "seed": "vectors"}),
        "zeros": bytes(9000),
        "sparse": (bytes(700) + b"island" + bytes(300)) * 8,
        "random": _stream("vectors-random", 3000),
        "mixed": content_of({"words": 3000, "seed": "m"}) + bytes(2000) + _stream("m", 500),
    }
    for src_name, data in sources.items():
        for codec, kind in CODEC_NAMES.items():
            block = compress_block(data, [kind])
            name = "%s-%s" % (src_name, codec.replace("+", "-"))
            if len(block) == len(data):
                continue
            put(name + ".src", data)
            put(name + ".blk", block)
            lines.append("block %s %d" % (name, len(data)))
    implode_sources = {
        "text": sources["text"][:12000],
        "runs": b"a" * 5000 + b"b" * 3 + b"ab" * 700,
        "binary": bytes((i * 7 + (i >> 5)) & 0xFF for i in range(6000)),
        "window": _stream("w", 4096) * 3,
        "tiny": b"xy",
    }
    for src_name, data in implode_sources.items():
        for coded in (False, True):
            for bits in (4, 5, 6):
                name = "implode-%s-%s-%d" % (src_name, "coded" if coded else "plain", bits)
                stream = implode(data, coded, bits)
                put(name + ".src", data)
                put(name + ".imp", stream)
                lines.append("implode %s %d" % (name, len(data)))
    # Matches of every length the format codes, at the largest distance of each window.
    for bits in (4, 5, 6):
        window = 64 << bits
        head = _stream("far", window)
        tokens = [("lit", c) for c in head]
        data = bytearray(head)
        for length in list(range(2, 20)) + [63, 64, 136, 263, 264, 265, 400, 518]:
            dist = window if length > 2 else 256
            tokens.append(("match", length, dist))
            for _ in range(length):
                data.append(data[-dist])
        tokens.append(("end",))
        for coded in (False, True):
            name = "implode-lengths-%s-%d" % ("coded" if coded else "plain", bits)
            put(name + ".src", bytes(data))
            put(name + ".imp", implode_tokens(tokens, coded, bits))
            lines.append("implode %s %d" % (name, len(data)))
    data = implode_sources["text"][:3000]
    put("implode-short.imp", implode(data, False))
    lines.append("implode-short implode-short %d" % (len(data) - 1))
    put("implode-before-start.imp", implode_tokens([("lit", 65), ("lit", 66), ("match", 4, 3), ("end",)], False))
    lines.append("implode-bad implode-before-start 16")
    for name in VECTOR_NAMES:
        lines.append("hash %s %s" % (name.hex() or "-", " ".join("%08X" % hash_string(name, t) for t in range(4))))
        lines.append("het %s %016X" % (name.hex() or "-", het_hash_name(name)))
    for key, data in ((0, b""), (1, b"abc"), (0x12345678, bytes(range(18))), (constants().hash_table_key, bytes(64)),
                      (0xFFFFFFFF, _stream("cipher", 40))):
        lines.append("cipher %08X %s %s" % (key, data.hex() or "-", encrypt_block(data, key).hex() or "-"))
    for length in LOOKUP3_LENGTHS:
        data = _stream("lookup3", length)
        for primary, secondary in ((0, 0), (2, 1), (0xDEADBEEF, 0x12345678)):
            p, s = hashlittle2(data, primary, secondary)
            lines.append("lookup3 %s %08X %08X %08X %08X" % (data.hex() or "-", primary, secondary, p, s))
    for name, flags, pos, offset, size in ((b"dir\\file.bin", FLAG_ENCRYPTED, 0x200, 0, 5000),
                                           (b"dir/file.bin", FLAG_ENCRYPTED | FLAG_KEY_ADJUSTED, 0x1234, 0x200, 777),
                                           (b"plain", FLAG_ENCRYPTED | FLAG_KEY_ADJUSTED, 0x10, 0x400, 0x99)):
        lines.append("filekey %s %08X %08X %08X %08X %08X" % (name.hex(), flags, pos, offset, size,
                                                              file_key(name, flags, pos, offset, size)))
    with open(os.path.join(folder, "vectors.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return len(lines)


# --- command line ------------------------------------------------------------------

EXAMPLE = os.path.join(HERE, "dunvex_example.json")

MANIFEST_HELP = """\
A manifest is a JSON object describing one archive, or {"archives": [...]} for
several archives in a row in one file (each starts at the next 512-byte
boundary, or at "at"). An archive object holds:

  layout   "version" 0-3 (default 1), "header_size" (68 for a long version-2
           header), "sector_size" (4096), "md5_chunk" (version 3; 0 = none),
           "compress_tables", "het_bet" (version 3), "hi_block" (force the
           hi-block table), "hi_block_gap" (bytes of sparse hole before the
           first file, e.g. 4294967296, which makes a hi-block table),
           "hash_slots", "stub" (byte count or content, a multiple of 512),
           "user_data" {"size" or "content"}, "codecs" (default list for
           files), "table_codecs", "listfile" (false: none),
           "attributes" (list of "crc", "time", "md5", "delta"; [] = none)
  files    a list of {"name" (or "name_hex"), "content", "locale",
           "platform", "codec" ("zlib", "bzip2", "lzma", "sparse",
           "sparse+zlib", "sparse+bzip2", a list of them, or "implode" with
           "literals" "coded"/"plain" and "dict_bits" 4-6; null = stored),
           "single_unit", "encrypt", "adjust_key", "legacy_table",
           "checksums" (false: no checksum table), "delete" (a delete
           marker), "unlisted" (left out of the listfile), "time",
           "patch" {"base": content, "form": "bsdp", "bsd0", "copy",
           "legacy-bsdp", "legacy-bsd0" or "legacy-copy", "raw": content of a
           ready BSDIFF40 patch}}
  extras   "signature" {"key": private key file, "extra": text},
           "write_cache_backup" (also write OUT.writeCacheBackup, the side
           file of a modification begun on this archive),
           "damage" [...]: "header_md5", "block_index", "attributes_long",
           "het_remainder", "signature", "torn" (with a backup: clear the header
           signature and garble the tail, as a commit that stopped), {"kind": "listfile_missing",
           "name": ...}, {"kind": "sector_order" | "sector_checksum" |
           "chunk_md5", "file": name}

Content is a string or one of {"text"}, {"hex"}, {"file": path relative to
the manifest}, {"zeros": n}, {"random": n, "seed"}, {"repeat", "count"},
{"words": n}, each optionally with {"then": more content}.
"""


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="dunvex_tool.py", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=__doc__.split("\n\n")[0] + "\n\n" + "\n\n".join(__doc__.split("\n\n")[1:]),
        epilog="The example manifest is %s; `build --help` describes the manifest." % EXAMPLE)
    parser.add_argument("--constants", help="the format constants file (default: %s)"
                        % os.path.relpath(DEFAULT_CONSTANTS))
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    p = sub.add_parser("build", help="write archives from a JSON manifest",
                       formatter_class=argparse.RawDescriptionHelpFormatter,
                       description="Writes the archive(s) a manifest describes.\n\n" + MANIFEST_HELP +
                       "\nExample: dunvex_tool.py build %s /tmp/example.dvx" % os.path.relpath(EXAMPLE))
    p.add_argument("manifest")
    p.add_argument("out")

    p = sub.add_parser("inspect", help="print the structure and each file's MD5; exit 1 on a fault",
                       description="Finds every archive of the file, checks its header, tables, files, listfile, "
                                   "attributes and signature, and prints each file's content MD5. Exit 0 when "
                                   "valid, 1 on a fault (each named on a FAULT line), 2 on a usage error.",
                       epilog="Example: dunvex_tool.py build %s /tmp/example.dvx && "
                              "dunvex_tool.py inspect /tmp/example.dvx" % os.path.relpath(EXAMPLE))
    p.add_argument("archive")
    p.add_argument("--json", action="store_true", help="print the report as JSON")
    p.add_argument("--base", action="append", default=[], help="a lower archive file holding patch bases "
                   "(repeatable; searched in order)")
    p.add_argument("--key", help="public key file for the signature (default: the built-in key)")
    p.add_argument("--extra", default="", help="the extra string the signature covers")

    p = sub.add_parser("extract", help="write every file of an archive below a folder",
                       description="Writes each named file below DIR. Names that are absolute or hold a '..' "
                                   "component are refused one by one; the exit status is then 1.",
                       epilog="Example: dunvex_tool.py extract /tmp/example.dvx /tmp/example-files")
    p.add_argument("archive")
    p.add_argument("dir")
    p.add_argument("--base", action="append", default=[], help="a lower archive file holding patch bases")
    p.add_argument("--index", type=int, default=0, help="which archive of the file (default 0)")
    p.add_argument("--specials", action="store_true", help="also write (listfile), (attributes) and the like")

    p = sub.add_parser("implode", help="write an implode stream",
                       description="Writes INPUT as one implode stream (without a block type byte), or, with "
                                   "--tokens, the codes of a JSON list such as [[\"lit\", 65], [\"match\", 4, 3], "
                                   "[\"end\"]], unchecked, for streams that must fail.")
    p.add_argument("input", nargs="?")
    p.add_argument("out")
    p.add_argument("--literals", choices=["coded", "plain"], default="coded")
    p.add_argument("--dict-bits", type=int, choices=[4, 5, 6], default=6)
    p.add_argument("--tokens", help="JSON file of raw codes to write instead of a source")

    p = sub.add_parser("keygen", help="make a test RSA key pair",
                       description="Writes a private key file (mode 0600) and a public key file in the form of "
                                   "the constants file's key entry. For tests only.")
    p.add_argument("private")
    p.add_argument("public")
    p.add_argument("--bytes", type=int, default=256, help="modulus length in bytes (default 256)")

    p = sub.add_parser("sign", help="append a signature block to an archive")
    p.add_argument("archive")
    p.add_argument("--key", required=True, help="private key file made by keygen")
    p.add_argument("--extra", default="", help="an extra string the signature covers")
    p.add_argument("--index", type=int, default=0)

    p = sub.add_parser("diff", help="write a raw BSDIFF40 patch (or a patch container) from OLD to NEW")
    p.add_argument("old")
    p.add_argument("new")
    p.add_argument("out")
    p.add_argument("--form", choices=["raw", "bsdp", "bsd0", "copy", "legacy-bsdp", "legacy-bsd0", "legacy-copy"],
                   default="raw")

    p = sub.add_parser("apply", help="apply a patch (raw BSDIFF40 or a container) to OLD")
    p.add_argument("old")
    p.add_argument("patch")
    p.add_argument("out")
    p.add_argument("--size", type=int, help="output size of a raw BSDIFF40 patch (default: its header's)")

    p = sub.add_parser("bsdiff-convert", help="turn Debian bsdiff output into the raw 32-bit form")
    p.add_argument("input")
    p.add_argument("out")

    p = sub.add_parser("vectors", help="write cross-check cases for the library's tests into a folder")
    p.add_argument("dir")

    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return 2 if e.code else 0
    if not args.command:
        parser.print_help()
        return 2
    try:
        if args.constants:
            set_constants(args.constants)
        return run(args)
    except UsageError as e:
        print("usage error: %s" % e, file=sys.stderr)
        return 2
    except Fault as e:
        print("FAULT: %s" % e)
        return 1
    except OSError as e:
        print("error: %s" % e, file=sys.stderr)
        return 2


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def _readfile(path):
    with open(path, "rb") as f:
        return f.read()


def run(args):
    c = args.command
    if c == "build":
        report = build(args.manifest, args.out)
        for i, files in enumerate(report):
            print("archive %d: %d file(s)" % (i, len(files)))
            for f in files:
                print("  %s %s %s" % (f["md5"], f["flags"], f["name"]))
        return 0
    if c == "inspect":
        report = describe(args.archive, args.base, args.key, args.extra.encode("utf-8"))
        if args.json:
            json.dump(report, sys.stdout, indent=1, default=lambda o: o.hex() if isinstance(o, bytes) else str(o))
            print()
        else:
            print_report(report)
        return 0 if report["valid"] else 1
    if c == "extract":
        return extract(args.archive, args.dir, args.base, args.index, args.specials)
    if c == "implode":
        coded = args.literals == "coded"
        if args.tokens:
            tokens = [tuple(t) for t in load_json(args.tokens)]
            _write(args.out, implode_tokens(tokens, coded, args.dict_bits))
        elif args.input:
            _write(args.out, implode(_readfile(args.input), coded, args.dict_bits))
        else:
            raise UsageError("implode needs an input file or --tokens")
        return 0
    if c == "keygen":
        key = make_key(args.bytes)
        fd = os.open(args.private, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(dict(comment="Test key pair; never commit it.", **key), f, indent=2)
        with open(args.public, "w") as f:
            json.dump({"public_modulus": key["modulus"], "public_exponent": key["public_exponent"]}, f, indent=2)
        return 0
    if c == "sign":
        sign_file(args.archive, args.key, args.extra.encode("utf-8"), args.index)
        return 0
    if c == "diff":
        old, new = _readfile(args.old), _readfile(args.new)
        _write(args.out, make_diff(old, new) if args.form == "raw" else make_patch(old, new, args.form))
        return 0
    if c == "apply":
        old, patch = _readfile(args.old), _readfile(args.patch)
        if patch[:8] == b"BSDIFF40":
            size = args.size if args.size is not None else from_sm32(u32(patch, 24))
            _write(args.out, bsdiff_apply(patch, old, size))
        else:
            _write(args.out, apply_patch(patch, old))
        return 0
    if c == "bsdiff-convert":
        _write(args.out, bsdiff_convert(_readfile(args.input)))
        return 0
    if c == "vectors":
        print("%d cases" % write_vectors(args.dir))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
