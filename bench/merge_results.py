#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Joins Google Benchmark JSON files into one: the first file's context, every file's benchmarks.

    python3 bench/merge_results.py OUT.json IN.json [IN.json ...]

The lookup runner measures each key count in a process of its own and reports them as one suite.
"""
import json
import sys


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: python3 bench/merge_results.py OUT.json IN.json [IN.json ...]")
    merged = None
    for path in sys.argv[2:]:
        with open(path) as f:
            data = json.load(f)
        if merged is None:
            merged = data
        else:
            merged["benchmarks"] += data["benchmarks"]
    with open(sys.argv[1], "w") as f:
        json.dump(merged, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
