# SPDX-License-Identifier: MIT
"""Minimal perfect hash functions over static key sets.

A function built over n distinct keys maps each of them to its own position in 0 .. n-1, with
no collisions and no gaps, in about 2-3 bits per key. It stores no keys: asking it about a key
outside the set returns some position below n, so a caller that may see such keys compares the
key stored at the returned position.

    import numpy, vesk
    keys = numpy.array([17, 4, 1 << 40], dtype=numpy.uint64)
    f = vesk.Function(keys)                  # read in place, no copy
    positions = f.search_many(keys)          # a permutation of 0, 1, 2
    f.save("keys.vesk")
    g = vesk.Function.open("keys.vesk")      # mapped, not read: microseconds at any size
    assert g[17] == f[17]

Key sets too large for one build are split by shard_of(), each shard built anywhere with
Function(keys, shard=(i, n)), and the shards joined into one function by join().

MapView(path) reads a map that a C++ program saved with vesk_save(), mapped in place.
"""

from vesk._map_view import MapView
from vesk._vesk import MAX_JOINED_KEYS, MAX_KEYS, DuplicateKeyError, Function, __version__, join, shard_of

__all__ = ["Function", "MapView", "DuplicateKeyError", "join", "shard_of", "MAX_KEYS", "MAX_JOINED_KEYS", "__version__"]
