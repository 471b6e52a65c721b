#!/usr/bin/env python3
"""Holds the archive library's big numbers against Python's integers.

Random cases (operands up to 4096 bits, drawn so that carries, borrows and
division corrections are common) go to the test CLI one line each; every
answer must equal what Python computes. Usage: bignum_property_test.py CLI
[--cases N] [--seed S]. Exit 0 when every case agrees.
"""
import argparse
import math
import random
import subprocess
import sys

MASK64 = (1 << 64) - 1


def constants():
    # The generator's default seed and multiplier, from the format constants file.
    import json
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "format_constants.json"), encoding="utf-8") as f:
        big = json.load(f)["big_number"]
    return int(big["random_seed"], 16), int(big["random_multiplier"], 16)


SEED, MULTIPLIER = constants()


def le(v):
    """Shortest little-endian hex, "-" for zero."""
    if v == 0:
        return "-"
    return v.to_bytes((v.bit_length() + 7) // 8, "little").hex()


def val(text):
    return 0 if text == "-" else int.from_bytes(bytes.fromhex(text), "little")


class Gen:
    def __init__(self, rng):
        self.r = rng

    def bits(self, top=4096):
        roll = self.r.random()
        if roll < 0.25:
            return self.r.randint(0, min(64, top))
        if roll < 0.6:
            return self.r.randint(0, min(512, top))
        return self.r.randint(0, top)

    def number(self, top=4096, nbits=None):
        n = self.bits(top) if nbits is None else nbits
        if n == 0:
            return 0
        if self.r.random() < 0.3:
            # Words of extreme values make carries and estimate corrections likely.
            words = (n + 31) // 32
            v = 0
            for _ in range(words):
                v = (v << 32) | self.r.choice([0, 0xFFFFFFFF, 0x80000000, 1, 0x7FFFFFFF, self.r.getrandbits(32)])
            v &= (1 << n) - 1
            return v | (1 << (n - 1))
        return self.r.getrandbits(n) | (1 << (n - 1))

    def nonzero(self, top=4096):
        v = self.number(top)
        return v if v else self.r.randint(1, 0xFFFFFFFF)

    def small(self):
        return self.r.choice([0, 1, 2, 10, 0xFFFFFFFF, 0x80000000, self.r.getrandbits(32), self.r.getrandbits(8)])


def is_prime(n):
    """Truth (to a negligible error) for the numbers the cases use."""
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, t = n - 1, 0
    while d % 2 == 0:
        d //= 2
        t += 1
    rng = random.Random(n)
    for _ in range(24):
        a = rng.randrange(2, n - 1)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(t - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def library_prime(n):
    # The library reports 2 as not prime.
    return n != 2 and is_prime(n)


def find_prime(bits, seed, e):
    low = 1 << (bits - 2)
    high = (1 << bits) - 2
    c = 3 * low + seed % low
    if c % 2 == 0:
        c += 1
    while True:
        if library_prime(c) and (e == 1 or math.gcd(c - 1, e) == 1):
            return c
        c += 2
        if c > high:
            c -= low


def random_step(limit, state_text):
    state = SEED if len(bytes.fromhex(state_text) if state_text != "-" else b"") <= 4 else val(state_text) & MASK64
    result = 0
    for _ in range((limit.bit_length() + 31) // 32):
        x = state * MULTIPLIER
        x += x >> 16
        state = x & MASK64
        result = (result << 32) + state + (state >> 32)
    return result % limit, state


def prefixed(v):
    data = bytes.fromhex(le(v)) if v else b""
    n, digits = len(data), []
    while n:
        digits.append(n % 255)
        n //= 255
    return bytes(reversed(digits)) + b"\xff" + data


def make_case(g, r):
    """(line, expected answer checker) for one random case."""
    kind = r.choice(["add", "sub", "mul", "sqr", "div", "mod", "divmod", "modmul", "modmul", "modpow", "modpow",
                     "gcd", "modinv", "and", "or", "xor", "not", "shl", "shr", "small", "small", "pow", "cmp",
                     "info", "prime", "prime", "findprime", "random", "bytes", "fixed", "todec", "fromdec",
                     "topref", "frompref", "pow2"])
    bang = "!" if r.random() < 0.3 else ""
    if kind in ("add", "mul", "gcd", "and", "or", "xor"):
        a, b = g.number(), g.number()
        fn = {"add": lambda: a + b, "mul": lambda: a * b, "gcd": lambda: math.gcd(a, b), "and": lambda: a & b,
              "or": lambda: a | b, "xor": lambda: a ^ b}[kind]
        return "%s%s %s %s" % (kind, bang, le(a), le(b)), [fn()]
    if kind == "sub":
        a, b = sorted([g.number(), g.number()], reverse=True)
        return "sub%s %s %s" % (bang, le(a), le(b)), [a - b]
    if kind == "sqr":
        a = g.number()
        return "sqr%s %s" % (bang, le(a)), [a * a]
    if kind in ("div", "mod", "divmod"):
        a, b = g.number(), g.nonzero()
        if r.random() < 0.5:
            b = g.nonzero(max(1, a.bit_length()))  # a quotient of several words
        op = kind if kind != "divmod" else r.choice(["div", "mod"])
        return "%s%s %s %s" % (op, bang, le(a), le(b)), [a // b if op == "div" else a % b]
    if kind == "modmul":
        m = g.nonzero()
        a, b = g.number(m.bit_length() + 8), g.number(m.bit_length() + 8)
        return "modmul%s %s %s %s" % (bang, le(a), le(b), le(m)), [a * b % m]
    if kind == "modpow":
        m = g.nonzero()
        a = g.number(m.bit_length())
        e = g.number(256) if r.random() < 0.97 else g.number(2048)
        expect = 1 if e == 0 else pow(a, e, m)
        return "modpow%s %s %s %s" % (bang, le(a), le(e), le(m)), [expect]
    if kind == "modinv":
        m = g.nonzero(2048) + 1
        while True:
            a = r.randrange(1, m) if r.random() < 0.9 else g.nonzero(2048 + 64)
            if math.gcd(a, m) == 1:
                break
        return "modinv%s %s %s" % (bang, le(a), le(m)), [pow(a, -1, m)]
    if kind == "not":
        a = g.number()
        words = (len(bytes.fromhex(le(a))) + 3) // 4 if a else 0
        return "not%s %s" % (bang, le(a)), [a ^ ((1 << (32 * words)) - 1)]
    if kind in ("shl", "shr"):
        a, k = g.number(), r.randint(0, 4500)
        return "%s%s %s %d" % (kind, bang, le(a), k), [a << k if kind == "shl" else a >> k]
    if kind == "small":
        a, v = g.number(), g.small()
        op = r.choice(["addsmall", "subsmall", "mulsmall", "divsmall", "inc", "dec"])
        if op == "subsmall" and a < v:
            a += v
        if op == "dec" and a == 0:
            a = 1
        if op == "divsmall":
            v = v or 7
            return "divsmall%s %s %d" % (bang, le(a), v), [a // v, ("int", a % v)]
        expect = {"addsmall": a + v, "subsmall": a - v, "mulsmall": a * v, "inc": a + 1, "dec": a - 1}[op]
        return "%s%s %s %d" % (op, bang, le(a), v), [expect]
    if kind == "pow":
        a, v = g.number(256), r.randint(0, 24)
        return "pow%s %s %d" % (bang, le(a), v), [a ** v]
    if kind == "cmp":
        a = g.number()
        b = a if r.random() < 0.3 else g.number()
        return "cmp %s %s" % (le(a), le(b)), [("int", (a > b) - (a < b))]
    if kind == "info":
        a = g.number()
        return "info %s" % le(a), [("int", a.bit_length()), ("int", a & 0xFFFFFFFF), ("int", int(a == 0)),
                                   ("int", int(a == 1)), ("int", int(a % 2 == 0)), ("int", int(a % 2 == 1))]
    if kind == "prime":
        roll = r.random()
        if roll < 0.3:
            a = find_prime(r.randint(8, 512), g.number(512), 1)
        elif roll < 0.5:
            p = find_prime(r.randint(8, 256), g.number(256), 1)
            q = find_prime(r.randint(8, 256), g.number(256), 1)
            a = p * q
        elif roll < 0.6:
            a = r.choice([0, 1, 2, 3, 4, 9, 561, 1105, 1729, 2465, 2821, 6601, 8911, 1021, 1023, 1031, 1031 * 1031,
                          2047, 3277, 4033, 4681, 8321, 15841, 29341, 42799, 49141, 52633, 65281, 74665, 80581])
        else:
            a = g.number(512) | 1
        return "prime %s" % le(a), [("int", int(library_prime(a)))]
    if kind == "findprime":
        e = r.choice([1, 1, 3, 17, 65537])
        bits = r.randint(4 if e == 1 else 16, 160)
        seed = g.number(192)
        return "findprime %d %s %s" % (bits, le(seed), le(e)), [find_prime(bits, seed, e)]
    if kind == "random":
        limit = g.nonzero()
        state = r.choice(["-", le(r.getrandbits(32)), r.getrandbits(64).to_bytes(8, "little").hex()])
        value, after = random_step(limit, state)
        return "random %s %s" % (le(limit), state), [value, after]
    if kind == "bytes":
        a = g.number()
        text = le(a)
        head = bytes.fromhex(text)[:8].hex() if a else "-"
        return "bytes %s" % text, [("text", text), ("text", head or "-"), ("text", text)]
    if kind == "fixed":
        a, n = g.number(), r.randint(0, 600)
        data = (bytes.fromhex(le(a)) if a else b"")[:n]
        return "fixed %s %d" % (le(a), n), [("text", (data + bytes(n - len(data))).hex() or "-")]
    if kind == "todec":
        a = g.number()
        return "todec %s" % le(a), [("text", str(a)), ("text", str(a)[:5]), ("text", str(a))]
    if kind == "fromdec":
        a = g.number()
        return "fromdec %s" % a, [a]
    if kind == "topref":
        a = g.number(8 * 700)
        return "topref %s" % le(a), [("text", prefixed(a).hex())]
    if kind == "frompref":
        a = g.number(8 * 700)
        data = prefixed(a)
        consumed = len(data)
        roll = r.random()
        if roll < 0.2:  # a count larger than what follows: the rest is taken
            cut = r.randint(data.index(255) + 1, len(data))
            data = data[:cut]
            consumed = cut
            a = int.from_bytes(data[data.index(255) + 1:], "little")
        elif roll < 0.3:  # no terminator at all
            data = bytes(r.randint(0, 254) for _ in range(r.randint(0, 6)))
            consumed, a = len(data), 0
        else:  # what follows the value is left alone
            data += bytes(r.getrandbits(8) for _ in range(r.randint(0, 4)))
        return "frompref %s" % (data.hex() or "-"), [a, ("int", consumed)]
    if kind == "pow2":
        k = r.randint(0, 4200)
        return "pow2 %d" % k, [1 << k]
    raise AssertionError(kind)


def check(answer, expected):
    fields = answer.split()
    if len(fields) != len(expected):
        return False
    for f, e in zip(fields, expected):
        if isinstance(e, tuple):
            kind, v = e
            if kind == "int" and f != str(v):
                return False
            if kind == "text" and f != v:
                return False
        elif val(f) != e:
            return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("--cases", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=24)
    ap.add_argument("--dump", help="also write the input lines to this file")
    args = ap.parse_args()
    r = random.Random(args.seed)
    g = Gen(r)
    cases = [make_case(g, r) for _ in range(args.cases)]
    if args.dump:
        with open(args.dump, "w", encoding="utf-8") as f:
            f.writelines(line + "\n" for line, _ in cases)
    run = subprocess.run([args.cli], input="".join(line + "\n" for line, _ in cases), capture_output=True,
                         text=True, check=False)
    answers = run.stdout.splitlines()
    if run.returncode != 0 or len(answers) != len(cases):
        print("the CLI ended with %d after %d of %d answers\n%s" % (run.returncode, len(answers), len(cases),
                                                                    run.stderr), file=sys.stderr)
        return 1
    failures = [(line, expected, answer) for (line, expected), answer in zip(cases, answers)
                if not check(answer, expected)]
    for line, expected, answer in failures[:20]:
        shown = [e if isinstance(e, tuple) else le(e) for e in expected]
        print("case: %s\n  answer:   %s\n  expected: %s" % (line[:400], answer[:400], str(shown)[:400]),
              file=sys.stderr)
    print("%d cases, %d disagree (seed %d)" % (len(cases), len(failures), args.seed))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
