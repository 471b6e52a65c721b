#!/usr/bin/env python3
"""The independent archive tool's side of the extended-table cross-check.

  het_bet_peer.py TOOL make LAYOUT HET BET
      LAYOUT lines: "width W", then "entry POS STORED SIZE FLAGS" per block, then
      "name INDEX TEXT" per named block; writes the tool's serialised tables.
  het_bet_peer.py TOOL read HET BET NAMES
      NAMES: one name a line; prints "entry POS STORED SIZE FLAGS" per block of
      the tool's reading of the tables, then "find INDEX" per name (-1: missing).
"""
import importlib.util
import sys


def load_tool(path):
    loader = importlib.util.spec_from_file_location("dunvex_tool", path)
    module = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(module)
    return module


def make(tool, spec_path, het_path, bet_path):
    width, entries, names = 64, [], {}
    with open(spec_path, encoding="utf-8") as f:
        for line in f:
            words = line.rstrip("\n").split(" ", 2)
            if words[0] == "width":
                width = int(words[1])
            elif words[0] == "entry":
                entries.append(tuple(int(w) for w in line.split()[1:5]))
            elif words[0] == "name":
                names[int(words[1])] = words[2].encode("utf-8")
    het, bet = tool.build_het_bet(entries, names, width=width)
    with open(het_path, "wb") as f:
        f.write(het)
    with open(bet_path, "wb") as f:
        f.write(bet)


def read(tool, het_path, bet_path, names_path):
    with open(het_path, "rb") as f:
        het = tool.parse_het(f.read())
    with open(bet_path, "rb") as f:
        bet = tool.parse_bet(f.read())
    for pos, stored, size, flags in bet["entries"]:
        print("entry %d %d %d %d" % (pos, stored, size, flags))
    with open(names_path, encoding="utf-8") as f:
        for line in f:
            index = tool.het_find(het, bet, line.rstrip("\n").encode("utf-8"))
            print("find %d" % (-1 if index is None else index))


def main():
    tool = load_tool(sys.argv[1])
    if sys.argv[2] == "make":
        make(tool, *sys.argv[3:6])
    elif sys.argv[2] == "read":
        read(tool, *sys.argv[3:6])
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
