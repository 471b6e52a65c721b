#!/usr/bin/env python3
"""Builds the archive tool's feature-matrix archives (kept beside the tool's
own tests) into a folder, once per manifest and tool version, and lists what
the tool's reader finds in each, for the library's read tests:

  archive <label> <path> <archive offset>
  file <block> <md5> <size> <position> <stored size> <flags> <name>

Usage: read_matrix.py TOOLS_DIR OUT_DIR
"""
import hashlib
import json
import os
import sys


def main(tools, out_dir):
    sys.path.insert(0, tools)
    sys.path.insert(0, os.path.join(tools, "tests"))
    import dunvex_tool as dt
    import dunvex_tool_test as tt
    os.makedirs(out_dir, exist_ok=True)
    with open(dt.__file__, "rb") as f:
        tool_digest = hashlib.md5(f.read()).hexdigest()
    for label, manifest in tt.FEATURE_MATRIX.items():
        text = json.dumps(manifest, sort_keys=True)
        key = hashlib.md5((tool_digest + text).encode()).hexdigest()[:16]
        path = os.path.join(out_dir, "%s-%s.dvx" % (label, key))
        if not os.path.exists(path):
            tmp = "%s.%d" % (path, os.getpid())
            with open(tmp + ".json", "w") as f:
                f.write(text)
            dt.build(tmp + ".json", tmp)
            os.remove(tmp + ".json")
            os.replace(tmp, path)
        for a in dt.describe(path)["archives"]:
            print("archive\t%s\t%s\t%d" % (label, path, a["offset"]))
            for f in a["files"]:
                if "md5" in f:
                    print("file\t%d\t%s\t%d\t%d\t%d\t%s\t%s" % (f["block"], f["md5"], f["size"], f["position"],
                                                            f["stored"], f["flags"], f["name"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
