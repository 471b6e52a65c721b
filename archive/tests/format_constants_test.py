#!/usr/bin/env python3
"""The constants file matches its seed, and --check notices any change to it.

Usage: format_constants_test.py GENERATOR CONSTANTS_JSON

Runs the generator's --check on the committed file (must pass), then on copies
with one deterministic value changed at a time, with a private exponent added,
and with the seed changed (each must fail). Also checks that the committed file
carries no private key material.
"""
import copy
import json
import os
import subprocess
import sys
import tempfile


def run_check(generator, path):
    return subprocess.run([sys.executable, generator, "--check", "--out", path], capture_output=True, text=True)


def flip_hex(text):
    """The same hex text with its last digit changed."""
    last = text[-1]
    return text[:-1] + ("1" if last != "1" else "2")


def mutations(data):
    """(description, changed copy) for every deterministic value and a few others."""
    out = []

    def changed(description, edit):
        d = copy.deepcopy(data)
        edit(d)
        out.append((description, d))

    for row in range(5):
        for index in (0, 255):
            def edit(d, row=row, index=index):
                table = d["name_hash"]["mixing_table"]
                table[row][index] = flip_hex(table[row][index])
            changed(f"mixing table [{row}][{index}]", edit)
    for group, names in (("name_hash", ("hash_start_1", "hash_start_2", "key_update")),
                         ("table_keys", ("hash_table", "block_table")),
                         ("signature", ("digest_filler", "digest_marker")),
                         ("big_number", ("random_seed", "random_multiplier"))):
        for name in names:
            def edit(d, group=group, name=name):
                d[group][name] = flip_hex(d[group][name])
            changed(f"{group}.{name}", edit)
    changed("seed", lambda d: d.__setitem__("seed", d["seed"] + "!"))
    changed("a private exponent", lambda d: d["signature"].__setitem__("private_exponent", "01" * 256))
    changed("an extra member", lambda d: d.__setitem__("private_key", {}))
    changed("a short modulus", lambda d: d["signature"].__setitem__("public_modulus", "ff" * 255))
    changed("a mixing row too short", lambda d: d["name_hash"]["mixing_table"][2].pop())
    return out


def main():
    generator, constants = sys.argv[1], sys.argv[2]
    faults = []
    result = run_check(generator, constants)
    if result.returncode != 0:
        faults.append(f"--check fails on the committed file: {result.stdout}{result.stderr}")
    text = open(constants).read()
    data = json.loads(text)
    if "private" in text.lower():
        faults.append("the committed file mentions private key material")
    if set(data["signature"]) != {"digest_filler", "digest_marker", "public_modulus", "public_exponent"}:
        faults.append(f"the signature group holds {sorted(data['signature'])}")
    if int(data["signature"]["digest_marker"], 16) >= 0x80:
        faults.append("the digest marker is not below 0x80")
    if int(data["big_number"]["random_multiplier"], 16) % 2 == 0:
        faults.append("the random multiplier is even")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "constants.json")
        for description, changed in mutations(data):
            with open(path, "w") as f:
                json.dump(changed, f)
            result = run_check(generator, path)
            if result.returncode == 0:
                faults.append(f"--check passes with {description} changed")
        # Formatting alone is no change.
        with open(path, "w") as f:
            json.dump(data, f, indent=None)
        if run_check(generator, path).returncode != 0:
            faults.append("--check fails on the same values written differently")

    for fault in faults:
        print(fault)
    print(f"format constants: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
