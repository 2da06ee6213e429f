#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds one minimal perfect hash function over the lines of text files on a Dask cluster.

    dask_build.py [--shards S] [--workers W | --scheduler ADDRESS] --output OUT FILE...

Every line of the files, without its line break, is a key (UTF-8). The lines are read into a
Dask bag, grouped by vesk.shard_of(), each shard is built in a task of its own with
vesk.Function(keys, shard=(i, S)), and the shards' images are joined on the client into OUT:
the same bytes as one process's build of the same shards. Without --scheduler, the tasks run
on a LocalCluster of W worker processes of one thread each. Workers need vesk importable.
"""
import argparse
import contextlib
import sys

import dask.bag
import distributed

import vesk


def build(keys, shards):
    """Returns one function over the bag of str (or bytes) keys, each of its shards built in a
    task of the client's cluster. Equal keys raise vesk.DuplicateKeyError here, from the task of
    their shard."""
    # Lambdas, not module functions: the workers unpickle them without importing this file.
    groups = keys.groupby(lambda key: vesk.shard_of(key, shards), shuffle="tasks")
    built = groups.map(lambda group: (group[0], bytes(vesk.Function(group[1], shard=(group[0], shards)))))
    images = dict(built.compute())
    # A shard that got no keys has no group: its empty function is built here, as anywhere.
    return vesk.join(
        vesk.Function.from_bytes(images[i]) if i in images else vesk.Function([], shard=(i, shards))
        for i in range(shards)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="+", metavar="FILE", help="text files, one key a line")
    parser.add_argument("--output", required=True, help="where the joined image is saved")
    parser.add_argument("--shards", type=int, default=16, help="shard count (default 16)")
    parser.add_argument("--workers", type=int, default=4, help="LocalCluster worker processes (default 4)")
    parser.add_argument("--scheduler", help="address of a running scheduler, instead of a LocalCluster")
    parser.add_argument("--blocksize", default="16MiB", help="bytes of a file per bag partition (default 16MiB)")
    args = parser.parse_args()
    if args.shards < 1:
        parser.error("--shards is 1 or more")

    with contextlib.ExitStack() as stack:
        cluster = args.scheduler or stack.enter_context(
            distributed.LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None
            )
        )
        stack.enter_context(distributed.Client(cluster))
        lines = dask.bag.read_text(args.files, blocksize=args.blocksize)
        f = build(lines.map(lambda line: line[:-1] if line.endswith("\n") else line), args.shards)
    f.save(args.output)
    print(f"{args.output}: {len(f)} keys in {args.shards} shards, {len(bytes(f))} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
