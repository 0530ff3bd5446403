#!/usr/bin/env python3
"""Fails when a library includes a header of a library above it.

The order is the one the top CMakeLists.txt builds the libraries in (its `foreach(layer ...)`
list, bottom first): each folder of src/ is one library and may include its own headers and
those of the folders before it. A folder of src/ missing from the list fails too, so that a new
library has to take its place in the order. A folder's internal/ headers are its own: no other
library includes them. The top-level front ends (FRONT_ENDS: programs of their own, each at the
top of the order) include nothing of one another, and no library includes one (dashboard/ sits
between app/ and companion/ in the order, and stands on neither).

Usage: check-layers.py [source root]   (default: the folder above this script)
"""
import os
import re
import sys

# Programs of their own beside zelk-mcp's: they stand side by side, not on one another.
FRONT_ENDS = {"app", "companion"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"(([^"/]+)/[^"]*)"', re.M)


def layer_order(root):
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"foreach\(layer\s+([^)]*)\)", text)
    if not match:
        sys.exit("check-layers: no foreach(layer ...) list in CMakeLists.txt")
    return match.group(1).split()


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))
    order = layer_order(root)
    rank = {name: i for i, name in enumerate(order)}
    src = os.path.join(root, "src")
    problems = []
    for folder in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, folder)):
            continue
        if folder not in rank:
            problems.append(f"src/{folder}/ is not in the layer order of CMakeLists.txt")
            continue
        for dirpath, _, files in os.walk(os.path.join(src, folder)):
            for name in sorted(files):
                if not name.endswith((".h", ".cc", ".in")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                rel = os.path.relpath(path, root)
                for header, included in INCLUDE.findall(text):
                    if included not in rank:
                        continue  # a system or generated header
                    if included != folder and {included, folder} <= FRONT_ENDS:
                        problems.append(f"{rel} includes {header}: front ends {folder}/ and "
                                        f"{included}/ stand side by side")
                    elif rank[included] > rank[folder]:
                        problems.append(f"{rel} includes {header}, which sits above {folder}/")
                    elif included in FRONT_ENDS and folder not in FRONT_ENDS:
                        problems.append(f"{rel} includes {header}: a library never includes "
                                        f"the front end {included}/")
                    elif included != folder and header.startswith(included + "/internal/"):
                        problems.append(f"{rel} includes {header}, internal to {included}/")
    for line in problems:
        print("check-layers: " + line, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
