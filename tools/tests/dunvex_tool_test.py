#!/usr/bin/env python3
"""Tests of the independent archive writer and checker (tools/dunvex_tool.py).

Every fixture is made here, in a temporary folder, from manifests of the
script's own form; the command line is run as a child process where its exit
status is what matters.
"""
import hashlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(HERE), "dunvex_tool.py")
sys.path.insert(0, os.path.dirname(HERE))
import dunvex_tool as dt  # noqa: E402


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run_tool(*args):
    p = subprocess.run([sys.executable, TOOL] + [str(a) for a in args], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


class TempCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dunvex-tool-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def build(self, manifest, name="a.dvx"):
        mpath = self.path(name + ".json")
        with open(mpath, "w") as f:
            json.dump(manifest, f)
        out = self.path(name)
        dt.build(mpath, out)
        return out

    def key(self, modulus_bytes=64):
        private, public = self.path("key-%d.json" % modulus_bytes), self.path("key-%d.pub.json" % modulus_bytes)
        if not os.path.exists(private):
            code, out = run_tool("keygen", private, public, "--bytes", modulus_bytes)
            self.assertEqual(code, 0, out)
        return private, public


def sources(manifest, base_dir="."):
    """name -> content MD5 of every ordinary file a manifest describes."""
    archives = manifest.get("archives", [manifest])
    out = {}
    for a in archives:
        for f in a.get("files", []):
            if f.get("delete"):
                continue
            out[f["name"]] = hashlib.md5(dt.content_of(f.get("content", ""), base_dir)).hexdigest()
    return out


TEXT = {"words": 9000, "seed": "matrix"}
SPARSE = {"zeros": 6000, "then": {"text": "tail", "then": {"zeros": 3000}}}
RANDOM = {"random": 3000, "seed": "r"}


def files_of(*descs):
    return [dict(name="f%d.bin" % i, **s) for i, s in enumerate(descs)]


FEATURE_MATRIX = {
    "v0": {"version": 0, "files": files_of({"content": TEXT})},
    "v1": {"version": 1, "files": files_of({"content": TEXT}, {"content": "plain", "codec": None})},
    "v2-68": {"version": 2, "header_size": 68, "files": files_of({"content": TEXT})},
    "v3": {"version": 3, "files": files_of({"content": TEXT}, {"content": RANDOM})},
    "v3-chunks": {"version": 3, "md5_chunk": 1024, "het_bet": True,
                  "files": files_of({"content": TEXT}, {"content": RANDOM, "codec": None}, {"content": ""})},
    "user-data": {"version": 1, "user_data": {"size": 100}, "files": files_of({"content": TEXT})},
    "user-data-chunks": {"version": 3, "md5_chunk": 512, "user_data": {"content": {"random": 2000}},
                         "files": files_of({"content": TEXT})},
    "stub": {"version": 1, "stub": 512, "files": files_of({"content": TEXT})},
    "compressed-tables": {"version": 3, "compress_tables": True, "files": files_of(*[{"content": TEXT}] * 9)},
    "compressed-tables-v1": {"version": 1, "compress_tables": True, "files": files_of(*[{"content": "x"}] * 9)},
    "het-bet": {"version": 3, "het_bet": True, "compress_tables": True,
                "files": files_of({"content": TEXT}, {"content": RANDOM, "encrypt": True}, {"content": "a"})},
    "locales": {"version": 1, "files": [
        {"name": "lang.txt", "content": "neutral"},
        {"name": "lang.txt", "locale": 0x409, "content": "english"},
        {"name": "lang.txt", "locale": 0x407, "platform": 2, "content": "german"},
        {"name": "gone.txt", "delete": True}]},
    "locales-het": {"version": 3, "het_bet": True, "files": [
        {"name": "lang.txt", "locale": 0x409, "content": "english"},
        {"name": "lang.txt", "content": "neutral"},
        {"name": "(patch_metadata)", "content": "free-form", "unlisted": True}]},
    "codecs": {"version": 1, "files": files_of(
        {"content": TEXT, "codec": "zlib"}, {"content": TEXT, "codec": "bzip2"}, {"content": TEXT, "codec": "lzma"},
        {"content": SPARSE, "codec": "sparse"}, {"content": SPARSE, "codec": "sparse+zlib"},
        {"content": SPARSE, "codec": "sparse+bzip2"}, {"content": TEXT, "codec": ["zlib", "bzip2", "lzma"]},
        {"content": RANDOM, "codec": "zlib"})},
    "implode": {"version": 1, "sector_size": 1024, "files": files_of(
        {"content": TEXT, "codec": "implode"}, {"content": TEXT, "codec": "implode", "literals": "plain",
                                                "dict_bits": 4},
        {"content": TEXT, "codec": "implode", "dict_bits": 5, "encrypt": True},
        {"content": RANDOM, "codec": "implode"})},
    "sector-tables": {"version": 1, "sector_size": 512, "files": files_of(
        {"content": TEXT, "legacy_table": True}, {"content": TEXT, "checksums": False},
        {"content": TEXT}, {"content": TEXT, "legacy_table": True, "encrypt": True})},
    "cipher": {"version": 3, "stub": 1024, "files": [
        {"name": "keys\\plain.bin", "content": TEXT, "encrypt": True},
        {"name": "keys/adjusted.bin", "content": TEXT, "adjust_key": True},
        {"name": "single.bin", "content": TEXT, "single_unit": True},
        {"name": "single-secret.bin", "content": TEXT, "single_unit": True, "adjust_key": True, "codec": "bzip2"}]},
    "patch-metadata": {"version": 1, "files": [
        {"name": "game.dat", "content": TEXT},
        {"name": "(patch_metadata)", "content": {"hex": "00112233445566778899"}, "unlisted": True}]},
    "empty": {"version": 1, "listfile": False, "attributes": [], "files": []},
    "attributes-all": {"version": 1, "attributes": ["crc", "time", "md5", "delta"],
                       "files": files_of({"content": TEXT, "time": 0x01D9000012345678}, {"content": "b"})},
    "two-archives": {"archives": [
        {"version": 1, "files": [{"name": "first.txt", "content": "one"}]},
        {"version": 3, "user_data": {"size": 10}, "files": [{"name": "second.txt", "content": TEXT}]}]},
}


class FeatureMatrix(TempCase):
    def test_every_built_archive_inspects_valid_and_extracts_its_sources(self):
        for label, manifest in FEATURE_MATRIX.items():
            with self.subTest(label):
                archive = self.build(manifest, label + ".dvx")
                report = dt.describe(archive)
                self.assertTrue(report["valid"], (label, report["faults"]))
                expected_archives = len(manifest.get("archives", [manifest]))
                self.assertEqual(len(report["archives"]), expected_archives)
                md5s = {}
                for a in report["archives"]:
                    for f in a["files"]:
                        if "md5" in f:
                            md5s.setdefault(f["name"], set()).add(f["md5"])
                for a_index in range(expected_archives):
                    out = self.path(label + "-out-%d" % a_index)
                    self.assertEqual(dt.extract(archive, out, index=a_index, specials=True, out=io.StringIO()), 0, label)
                for name, digest in sources(manifest).items():
                    if label.startswith("locales"):
                        continue
                    self.assertIn(digest, md5s.get(name, set()), (label, name))
                    hits = [os.path.join(root, f) for i in range(expected_archives)
                            for root, _, fs in os.walk(self.path(label + "-out-%d" % i)) for f in fs
                            if f == name.replace("\\", "/").split("/")[-1]]
                    self.assertTrue(any(hashlib.md5(read(h)).hexdigest() == digest for h in hits),
                                    (label, name))

    def test_locales_and_delete_marker_are_kept_apart(self):
        archive = self.build(FEATURE_MATRIX["locales"])
        report = dt.describe(archive)
        files = report["archives"][0]["files"]
        by_locale = {(f["locale"], f["platform"]): f["md5"] for f in files if f["name"] == "lang.txt"}
        self.assertEqual(by_locale, {(0, 0): hashlib.md5(b"neutral").hexdigest(),
                                     (0x409, 0): hashlib.md5(b"english").hexdigest(),
                                     (0x407, 2): hashlib.md5(b"german").hexdigest()})
        self.assertTrue([f for f in files if f["name"] == "gone.txt"][0]["delete_marker"])

    def test_empty_archive_has_no_blocks_and_only_empty_slots(self):
        archive = self.build(FEATURE_MATRIX["empty"])
        a = dt.Archive(dt.Source(archive), dt.find_archives(dt.Source(archive))[0][0])
        self.assertEqual(a.blocks, [])
        self.assertTrue(all(e[5] == dt.EMPTY_SLOT for e in a.hash_entries))
        self.assertEqual(a.faults, [])

    def test_patch_metadata_is_not_in_the_listfile(self):
        archive = self.build(FEATURE_MATRIX["patch-metadata"])
        a = dt.Archive(dt.Source(archive), dt.find_archives(dt.Source(archive))[0][0])
        self.assertEqual(a.listfile_names, [b"game.dat"])
        self.assertIn(b"(patch_metadata)", a.slot_names.values())

    def test_hi_block_table_from_a_sparse_file(self):
        archive = self.build({"version": 1, "hi_block_gap": (1 << 32) + 4096,
                              "files": [{"name": "far.bin", "content": TEXT}]})
        report = dt.describe(archive)
        self.assertTrue(report["valid"], report["faults"])
        a = report["archives"][0]
        self.assertNotEqual(a["hi_pos"], 0)
        far = [f for f in a["files"] if f["name"] == "far.bin"][0]
        self.assertGreater(far["position"], 1 << 32)
        self.assertEqual(far["md5"], hashlib.md5(dt.content_of(TEXT)).hexdigest())
        # The hole stays a hole: the file takes far less room on disk than its size.
        self.assertLess(os.stat(archive).st_blocks * 512, 64 << 20)

    def test_signed_archive_verifies_with_its_key_and_not_with_another(self):
        private, public = self.key(64)
        archive = self.build({"version": 3, "user_data": {"size": 40}, "signature": {"key": private, "extra": "x"},
                              "files": [{"name": "a.txt", "content": TEXT}]})
        self.assertEqual(dt.describe(archive, key=public, extra=b"x")["archives"][0]["signature"], "valid")
        for key, extra in ((public, b""), (None, b"x")):
            report = dt.describe(archive, key=key, extra=extra)
            self.assertFalse(report["valid"])
            self.assertIn("signature does not verify", " ".join(report["faults"]))
        code, out = run_tool("inspect", archive, "--key", public, "--extra", "x")
        self.assertEqual(code, 0, out)

    def test_sign_command_appends_the_block_after_the_archive_end(self):
        private, public = self.key(21)
        archive = self.build({"version": 1, "files": [{"name": "a.txt", "content": "signed later"}]})
        end = os.path.getsize(archive)
        code, out = run_tool("sign", archive, "--key", private)
        self.assertEqual(code, 0, out)
        data = read(archive)
        self.assertEqual(len(data), end + 4 + 21)
        self.assertEqual(data[end:end + 4], b"NGIS")
        self.assertEqual(dt.describe(archive, key=public)["archives"][0]["signature"], "valid")


class PatchChains(TempCase):
    def versions(self):
        v0 = dt.content_of({"words": 6000, "seed": "v0"})
        v1 = v0[:2000] + b"inserted text " * 20 + v0[2500:]
        v2 = v1[:100] + v1[300:] + b"appended"
        v3 = bytes(reversed(v2[:500])) + v2
        return [v0, v1, v2, v3]

    def test_chains_of_one_to_three_levels_resolve_through_lower_archives(self):
        v = self.versions()
        for form in ("bsdp", "bsd0", "legacy-bsdp", "legacy-bsd0"):
            for levels in (1, 2, 3):
                with self.subTest(form=form, levels=levels):
                    paths = [self.build({"version": 3, "files": [{"name": "data\\game.bin", "content": {"hex": v[0].hex()}}]},
                                        "base-%s-%d.dvx" % (form, levels))]
                    for lv in range(1, levels + 1):
                        target = v[lv]
                        base = v[lv - 1]
                        paths.append(self.build({"version": 3 if lv % 2 else 1, "attributes": ["crc", "md5", "delta"],
                                                 "files": [{"name": "data\\game.bin", "content": {"hex": target.hex()},
                                                            "codec": "zlib" if lv == 2 else None,
                                                            "patch": {"base": {"hex": base.hex()}, "form": form}}]},
                                                "patch-%s-%d-%d.dvx" % (form, levels, lv)))
                    top, bases = paths[-1], list(reversed(paths[:-1]))
                    want = v[levels]
                    report = dt.describe(top, bases)
                    self.assertTrue(report["valid"], report["faults"])
                    f = [f for f in report["archives"][0]["files"] if f["name"] == "data\\game.bin"][0]
                    self.assertEqual(f["md5"], hashlib.md5(want).hexdigest())
                    out = self.path("out-%s-%d" % (form, levels))
                    self.assertEqual(dt.extract(top, out, bases, out=io.StringIO()), 0)
                    with open(os.path.join(out, "data", "game.bin"), "rb") as g:
                        self.assertEqual(g.read(), want)

    def test_patch_without_its_base_is_named_and_not_extracted(self):
        v = self.versions()
        top = self.build({"version": 1, "files": [{"name": "p.bin", "content": {"hex": v[1].hex()},
                                                   "patch": {"base": {"hex": v[0].hex()}, "form": "bsd0"}}]})
        report = dt.describe(top)
        f = report["archives"][0]["files"][0]
        self.assertEqual(f["patch"]["base"], "not found")
        self.assertEqual(f["patch"]["target_md5"], hashlib.md5(v[1]).hexdigest())
        sink = io.StringIO()
        self.assertEqual(dt.extract(top, self.path("out"), out=sink), 1)
        self.assertIn("not written 'p.bin'", sink.getvalue())

    def test_metadata_header_layout(self):
        payload = b"PTCH-like payload"
        head = dt.metadata_header(payload)
        self.assertEqual(struct.unpack("<HBBII", head[:12]), (28, 0, 0, 0x80000000, len(payload)))
        self.assertEqual(head[12:], hashlib.md5(payload).digest())


class InjectedFaults(TempCase):
    BASE = {"version": 3, "md5_chunk": 512, "het_bet": True,
            "files": [{"name": "a.txt", "content": TEXT}, {"name": "b.txt", "content": TEXT},
                      {"name": "c.txt", "content": "small"}]}

    CASES = [
        ("header_md5", "header MD5 mismatch"),
        ("block_index", "out of range"),
        ({"kind": "sector_order", "file": "a.txt"}, "sector table not increasing"),
        ({"kind": "sector_checksum", "file": "a.txt"}, "sector 0 checksum mismatch"),
        ({"kind": "chunk_md5", "file": "b.txt"}, "chunk MD5 mismatch"),
        ("attributes_long", "(attributes) is"),
        ({"kind": "listfile_missing", "name": "c.txt"}, "listfile missing a name"),
        ("het_remainder", "HET remainder mismatch"),
        ("signature", "signature does not verify"),
    ]

    def test_each_fault_makes_inspect_fail_and_name_it(self):
        private, public = self.key(32)
        for i, (damage, text) in enumerate(self.CASES):
            with self.subTest(damage=damage):
                manifest = dict(self.BASE, damage=[damage], sector_size=512)
                if damage == "signature":
                    manifest["signature"] = {"key": private}
                archive = self.build(manifest, "fault-%d.dvx" % i)
                code, out = run_tool("inspect", archive, "--key", public)
                self.assertEqual(code, 1, out)
                self.assertIn(text, out)
                self.assertIn("verdict: faulty", out)

    def test_undamaged_base_is_valid(self):
        private, public = self.key(32)
        archive = self.build(dict(self.BASE, sector_size=512, signature={"key": private}))
        code, out = run_tool("inspect", archive, "--key", public)
        self.assertEqual(code, 0, out)


class WriteCacheBackup(TempCase):
    MANIFEST = {"version": 3, "stub": 512, "write_cache_backup": True,
                "files": [{"name": "a.txt", "content": TEXT}, {"name": "b.txt", "content": "b"}]}

    def test_side_file_holds_header_and_tail_at_file_positions(self):
        archive = self.build(self.MANIFEST)
        side = read(archive + dt.BACKUP_SUFFIX)
        offset, h, tail_pos, t = struct.unpack_from("<QIQI", side, 0)
        data = read(archive)
        a = dt.Archive(dt.Source(archive), dt.find_archives(dt.Source(archive))[0][0])
        listfile = a.blocks[a.hash_entries[a.lookup(b"(listfile)")][5]]
        self.assertEqual((offset, h, tail_pos), (512, 208, 512 + listfile[0]))
        self.assertEqual(tail_pos + t, len(data))
        self.assertEqual(side[24:24 + h], data[512:512 + 208])
        self.assertEqual(side[24 + h:24 + h + t], data[tail_pos:])
        self.assertEqual(side[24 + h + t:], hashlib.md5(side[:24 + h + t]).digest())
        self.assertTrue(dt.describe(archive)["valid"])

    def test_torn_commit_leaves_an_archive_that_the_backup_restores(self):
        archive = self.build(dict(self.MANIFEST, damage=["torn"]))
        report = dt.describe(archive)
        self.assertFalse(report["valid"])
        self.assertIn("no valid archive header", report["faults"])
        # Put the side file's header and tail back, as the next open would.
        side = read(archive + dt.BACKUP_SUFFIX)
        offset, h, tail_pos, t = struct.unpack_from("<QIQI", side, 0)
        with open(archive, "r+b") as f:
            f.seek(tail_pos)
            f.write(side[24 + h:24 + h + t])
            f.seek(offset)
            f.write(side[24:24 + h])
        self.assertTrue(dt.describe(archive)["valid"])

    def test_damaged_side_file_is_named(self):
        archive = self.build(self.MANIFEST)
        with open(archive + dt.BACKUP_SUFFIX, "ab") as f:
            f.write(b"x")
        report = dt.describe(archive)
        self.assertIn("write-cache backup is", " ".join(report["faults"]))


class UnsafeNames(TempCase):
    def test_extract_refuses_unsafe_names_one_by_one(self):
        names = ["ok.txt", "dir\\inner.txt", "..\\x", "a/../../y", "\\abs", "/abs", "dots..fine"]
        archive = self.build({"version": 1, "files": [{"name": n, "content": "content of " + n} for n in names]})
        out_dir = self.path("jail") + "/out"
        code, out = run_tool("extract", archive, out_dir)
        self.assertEqual(code, 1, out)
        for bad in ("..\\x", "a/../../y", "\\abs", "/abs"):
            self.assertIn("refused %r" % bad, out)
        written = sorted(os.path.relpath(os.path.join(r, f), self.dir) for r, _, fs in os.walk(self.dir)
                         for f in fs if not f.endswith((".dvx", ".json")))
        self.assertEqual(written, sorted(["jail/out/ok.txt", "jail/out/dir/inner.txt", "jail/out/dots..fine"]))
        self.assertFalse(os.path.exists("/abs"))

    def test_extract_does_not_follow_a_link_out_of_the_folder(self):
        archive = self.build({"version": 1, "files": [{"name": "dir\\inner.txt", "content": "x"},
                                                      {"name": "top.txt", "content": "y"}]})
        outside = self.path("outside")
        os.makedirs(outside)
        out_dir = self.path("out")
        os.makedirs(out_dir)
        os.symlink(outside, os.path.join(out_dir, "dir"))
        sink = io.StringIO()
        self.assertEqual(dt.extract(archive, out_dir, out=sink), 1)
        self.assertIn("leads outside the folder", sink.getvalue())
        self.assertEqual(os.listdir(outside), [])
        self.assertTrue(os.path.exists(os.path.join(out_dir, "top.txt")))

    def test_inspect_shows_names_as_stored(self):
        archive = self.build({"version": 1, "files": [{"name": "..\\x", "content": "a"}]})
        report = dt.describe(archive)
        self.assertTrue(report["valid"])
        self.assertIn("..\\x", [f["name"] for f in report["archives"][0]["files"]])


class Primitives(unittest.TestCase):
    def test_sparse_coding_matches_the_worked_examples(self):
        self.assertEqual(dt.sparse_encode(bytes(10) + b"ab" + bytes(5)).hex(), "000000110781616202")
        coded = dt.sparse_encode(b"\x07" * 129 + bytes(4))
        self.assertEqual(coded[4], 0x80)
        self.assertEqual(coded[6], 0xFF)
        self.assertEqual(coded[-1], 0x01)

    def test_blocks_round_trip_and_keep_the_shortest(self):
        data = dt.content_of({"words": 5000, "then": {"zeros": 3000}})
        for kind in dt.CODEC_NAMES.values():
            block = dt.compress_block(data, [kind])
            self.assertEqual(block[0], kind)
            self.assertEqual(dt.decompress_block(block, len(data)), data)
        self.assertEqual(dt.compress_block(b"x", [dt.TYPE_ZLIB]), b"x")
        self.assertEqual(dt.compress_block(data, []), data)

    def test_cipher_round_trip_leaves_the_tail(self):
        data = bytes(range(18))
        enc = dt.encrypt_block(data, 0x1234)
        self.assertNotEqual(enc[:16], data[:16])
        self.assertEqual(enc[16:], data[16:])
        self.assertEqual(dt.decrypt_block(enc, 0x1234), data)
        self.assertEqual(dt.encrypt_block(b"abc", 5), b"abc")

    def test_name_hash_folds_ascii_case_and_separators_only(self):
        for t in range(4):
            self.assertEqual(dt.hash_string(b"Dir/File.txt", t), dt.hash_string(b"dir\\FILE.TXT", t))
            self.assertNotEqual(dt.hash_string(b"a", t), dt.hash_string(b"a ", t))
            self.assertNotEqual(dt.hash_string(b"\xe4", t), dt.hash_string(b"\xc4", t))
            self.assertEqual(dt.hash_string(b"", t), dt.constants().h1)
        self.assertEqual(dt.het_hash_name(b"Dir/File"), dt.het_hash_name(b"dir\\file"))

    def test_lookup3_known_values(self):
        # The published self-test values of lookup3's hashlittle2.
        self.assertEqual(dt.hashlittle2(b"", 0, 0), (0xDEADBEEF, 0xDEADBEEF))
        self.assertEqual(dt.hashlittle2(b"", 0, 0xDEADBEEF), (0xBD5B7DDE, 0xDEADBEEF))
        self.assertEqual(dt.hashlittle2(b"", 0xDEADBEEF, 0xDEADBEEF), (0x9C093CCD, 0xBD5B7DDE))
        self.assertEqual(dt.hashlittle2(b"Four score and seven years ago", 0, 0), (0x17770551, 0xCE7226E6))
        self.assertEqual(dt.hashlittle2(b"Four score and seven years ago", 0, 1), (0xE3607CAE, 0xBD371DE4))
        self.assertEqual(dt.hashlittle2(b"Four score and seven years ago", 1, 0), (0xCD628161, 0x6CBEA4B3))

    def test_user_data_layout(self):
        self.assertEqual(dt.user_data_layout(100, 0), (512, 100))
        self.assertEqual(dt.user_data_layout(100, 512), (512, 100))  # the chunk is not below the offset
        self.assertEqual(dt.user_data_layout(600, 512), (1024, 600 + 16 * 1 + 16))
        h, size = dt.user_data_layout(2000, 512)
        n = (2048 - 1) // 512
        self.assertEqual((h, size), (dt.roundup(2000 + 12 + 16 * n + 16, 512), 2000 + 16 * n + 16))

    def test_hash_slot_counts(self):
        for blocks, slots in ((0, 4), (3, 4), (4, 8), (40000, 65536), (70000, 131072)):
            self.assertEqual(dt.hash_slots_for(blocks), slots)

    def test_implode_round_trips_in_every_mode(self):
        data = dt.content_of({"words": 3000}) + bytes(600) + b"ab" * 300
        for coded in (False, True):
            for bits in (4, 5, 6):
                stream = dt.implode(data, coded, bits)
                self.assertEqual(stream[:2], bytes([int(coded), bits]))
                self.assertEqual(dt.explode(stream, len(data)), data)
        with self.assertRaises(dt.Fault):
            dt.explode(dt.implode_tokens([("lit", 65), ("match", 3, 2), ("end",)]), 10)

    def test_signature_needs_room_for_digest_and_marker(self):
        with self.assertRaises(dt.UsageError):
            dt.padded_digest(bytes(20), 20)
        k = dt.constants()
        padded = dt.padded_digest(bytes(range(20)), 32)
        self.assertEqual(padded[20:31], bytes([k.filler]) * 11)
        self.assertEqual(padded[31], k.marker)


class Diffs(TempCase):
    def pair(self):
        """Two real binaries: the interpreter and another system program."""
        old = read(os.path.realpath(sys.executable))[:400000]
        new = read(shutil.which("bsdiff") or "/bin/ls")[:300000] + old[100000:200000]
        return old, new

    def test_own_diff_reproduces_the_new_file(self):
        old, new = self.pair()
        self.assertEqual(dt.bsdiff_apply(dt.make_diff(old, new), old, len(new)), new)
        for form in ("bsdp", "bsd0", "legacy-bsdp", "legacy-bsd0"):
            self.assertEqual(dt.apply_patch(dt.make_patch(old, new, form), old), new, form)

    @unittest.skipUnless(shutil.which("bsdiff"), "Debian's bsdiff is installed by scripts/setup")
    def test_debian_bsdiff_output_converts_and_applies(self):
        old, new = self.pair()
        for name, data in (("old", old), ("new", new)):
            with open(self.path(name), "wb") as f:
                f.write(data)
        subprocess.run(["bsdiff", self.path("old"), self.path("new"), self.path("patch")], check=True)
        code, out = run_tool("bsdiff-convert", self.path("patch"), self.path("raw"))
        self.assertEqual(code, 0, out)
        raw = read(self.path("raw"))
        self.assertEqual(raw[:8], b"BSDIFF40")
        self.assertEqual(struct.unpack_from("<I", raw, 28)[0], 0)  # only the low words count
        code, out = run_tool("apply", self.path("old"), self.path("raw"), self.path("made"))
        self.assertEqual(code, 0, out)
        self.assertEqual(read(self.path("made")), new)

    def test_sign_magnitude_fields(self):
        patch = dt.bsdiff_raw([(1, 0, -5)], b"\x01", b"", 1)
        self.assertEqual(struct.unpack_from("<I", patch, 32 + 8)[0], 0x80000005)
        broken = bytearray(patch)
        struct.pack_into("<I", broken, 8, 0x8000000C)
        with self.assertRaises(dt.Fault):
            dt.bsdiff_apply(bytes(broken), b"\0", 1)
        struct.pack_into("<I", broken, 8, 0x80000000)
        with self.assertRaises(dt.Fault):  # a zero-length control block cannot make the output
            dt.bsdiff_apply(bytes(broken), b"\0", 1)
        with self.assertRaises(dt.Fault):  # an extra block left over
            dt.bsdiff_apply(patch + b"x", b"\0", 1)


class CommandLine(TempCase):
    def test_help_walks_a_new_user_through_the_example(self):
        code, out = run_tool("--help")
        self.assertEqual(code, 0)
        self.assertIn("dunvex_example.json", out)
        for command in ("build", "inspect", "extract", "implode", "keygen", "sign", "diff", "bsdiff-convert"):
            self.assertIn(command, out)
            code, text = run_tool(command, "--help")
            self.assertEqual(code, 0, command)
        code, text = run_tool("build", "--help")
        self.assertIn("manifest", text)

    def test_example_manifest_builds_inspects_and_extracts(self):
        archive = self.path("example.dvx")
        self.assertEqual(run_tool("build", dt.EXAMPLE, archive)[0], 0)
        code, out = run_tool("inspect", archive)
        self.assertEqual(code, 0, out)
        self.assertIn("verdict: valid", out)
        code, out = run_tool("inspect", archive, "--json")
        self.assertEqual(code, 0)
        self.assertTrue(json.loads(out)["valid"])
        self.assertEqual(run_tool("extract", archive, self.path("out"))[0], 0)
        self.assertTrue(os.path.exists(self.path("out/data/words.txt")))

    def test_usage_errors_exit_2_and_non_archives_exit_1(self):
        self.assertEqual(run_tool("inspect")[0], 2)
        self.assertEqual(run_tool("frobnicate")[0], 2)
        with open(self.path("junk"), "wb") as f:
            f.write(b"not an archive" * 100)
        code, out = run_tool("inspect", self.path("junk"))
        self.assertEqual(code, 1)
        self.assertIn("no valid archive header", out)

    def test_keygen_writes_the_public_half_in_the_constants_form(self):
        private, public = self.key(64)
        pub = dt.load_json(public)
        self.assertEqual(set(pub), {"public_modulus", "public_exponent"})
        self.assertEqual(len(bytes.fromhex(pub["public_modulus"])), 64)
        self.assertEqual(os.stat(private).st_mode & 0o077, 0)
        priv = dt.load_json(private)
        n = int.from_bytes(bytes.fromhex(priv["modulus"]), "little")
        e = int.from_bytes(bytes.fromhex(priv["public_exponent"]), "little")
        d = int.from_bytes(bytes.fromhex(priv["private_exponent"]), "little")
        self.assertEqual(pow(pow(12345, e, n), d, n), 12345)
        self.assertEqual(n.bit_length(), 64 * 8)

    def test_default_key_has_a_256_byte_modulus_and_signs(self):
        private, public = self.path("k.json"), self.path("k.pub.json")
        self.assertEqual(run_tool("keygen", private, public)[0], 0)
        self.assertEqual(len(bytes.fromhex(dt.load_json(public)["public_modulus"])), 256)
        archive = self.build({"version": 3, "files": [{"name": "a", "content": "b"}]})
        self.assertEqual(run_tool("sign", archive, "--key", private, "--extra", "agent")[0], 0)
        code, out = run_tool("inspect", archive, "--key", public, "--extra", "agent")
        self.assertEqual(code, 0, out)
        self.assertIn("signature: valid", out)

    def test_implode_command_writes_source_and_raw_token_streams(self):
        with open(self.path("src"), "wb") as f:
            f.write(b"abcabcabc" * 50)
        self.assertEqual(run_tool("implode", self.path("src"), self.path("imp"), "--literals", "plain",
                                  "--dict-bits", "4")[0], 0)
        self.assertEqual(dt.explode(read(self.path("imp")), 450), b"abcabcabc" * 50)
        with open(self.path("tokens.json"), "w") as f:
            json.dump([["lit", 65], ["match", 4, 3], ["end"]], f)
        self.assertEqual(run_tool("implode", "--tokens", self.path("tokens.json"), self.path("bad"))[0], 0)
        with self.assertRaises(dt.Fault):
            dt.explode(read(self.path("bad")), 100)


if __name__ == "__main__":
    unittest.main()
