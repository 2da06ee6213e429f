# SPDX-License-Identifier: MIT
"""Shards: keys routed by shard_of() as a function reads them, shard builds that refuse a key
routed elsewhere, and joins that give one function over all the keys, the same image whatever
order or process made the parts, refusing sets of parts that are not one whole."""
import random
import struct

import numpy
import pytest

import vesk

RNG = numpy.random.default_rng(27)
U64 = numpy.unique(RNG.integers(0, 2**64, 4000, dtype=numpy.uint64))
U32 = numpy.unique(RNG.integers(0, 2**32, 4000, dtype=numpy.uint64)).astype(numpy.uint32)
STRINGS = [f"s{i}" for i in range(3000)] + ["", "é", "\U0001f600"]
MASK = 2**64 - 1


def routing_hash(key: bytes, n: int) -> int:
    """The routing hash from its published formula, written apart from the library's."""

    def fold(x):
        product = x * 0x9E3779B97F4A7C15
        return (product ^ (product >> 64)) & MASK

    h = 0x2545F4914F6CDD1D ^ len(key)
    for start in range(0, len(key), 8):
        h = fold(h ^ int.from_bytes(key[start : start + 8].ljust(8, b"\0"), "little"))
    return (h * n) >> 64


# key, int_bytes, the bytes a function reads for it
ENCODINGS = [
    ("", 8, b""),
    ("abc", 8, b"abc"),
    ("\u65e5\u672c", 8, "\u65e5\u672c".encode()),
    (b"\x00" * 8, 8, b"\x00" * 8),
    (b"seventeen bytes!!", 8, b"seventeen bytes!!"),
    (bytearray(b"xyz"), 8, b"xyz"),
    (0, 8, struct.pack("=Q", 0)),
    (2**64 - 1, 8, struct.pack("=Q", 2**64 - 1)),
    (-1, 8, struct.pack("=q", -1)),
    (numpy.uint64(2**63), 8, struct.pack("=Q", 2**63)),
    (123456789, 4, struct.pack("=I", 123456789)),
    (-5, 4, struct.pack("=i", -5)),
]


@pytest.mark.parametrize("key, int_bytes, encoded", ENCODINGS, ids=repr)
def test_shard_of_hashes_the_bytes_a_function_reads(key, int_bytes, encoded):
    for n in (1, 2, 7, 64, 1000, 2**32 - 1):
        assert vesk.shard_of(key, n, int_bytes=int_bytes) == routing_hash(encoded, n)
    assert vesk.shard_of(encoded, 1000) == vesk.shard_of(key, 1000, int_bytes=int_bytes)


def split(keys, n, int_bytes=8):
    """The keys of each of n shards, in the form the keys came in."""
    if isinstance(keys, numpy.ndarray):
        owners = numpy.array([vesk.shard_of(k, n, int_bytes=int_bytes) for k in keys.tolist()], dtype=numpy.int64)
        return [keys[owners == i] for i in range(n)]
    return [[k for k in keys if vesk.shard_of(k, n) == i] for i in range(n)]


def build_parts(keys, n, int_bytes=8, **options):
    return [vesk.Function(part, shard=(i, n), **options) for i, part in enumerate(split(keys, n, int_bytes))]


# name: (keys, shard count, int_bytes, the keys one at a time)
SHARDED = {
    "uint64 in 8": (U64, 8, 8, U64.tolist()),
    "int64 (negatives) in 5": (U64.view(numpy.int64), 5, 8, U64.view(numpy.int64).tolist()),
    "uint32 in 3": (U32, 3, 4, U32.tolist()),
    "str in 6": (STRINGS, 6, 8, STRINGS),
    "bytes in 4": ([s.encode() for s in STRINGS], 4, 8, [s.encode() for s in STRINGS]),
    "one shard": (U64, 1, 8, U64.tolist()),
    "more shards than keys": (U64[:5], 40, 8, U64[:5].tolist()),
}


@pytest.mark.parametrize("name", SHARDED)
def test_joined_positions_follow_the_shards(name):
    keys, n, int_bytes, singles = SHARDED[name]
    parts = build_parts(keys, n, int_bytes)
    shuffled = parts[:]
    random.Random(n).shuffle(shuffled)
    f = vesk.join(iter(shuffled))
    assert len(f) == len(singles) == sum(len(p) for p in parts)
    bases = numpy.cumsum([0] + [len(p) for p in parts])
    expected = [int(bases[s]) + parts[s][k] for k in singles for s in [vesk.shard_of(k, n, int_bytes=int_bytes)]]
    assert [f[k] for k in singles] == expected
    assert sorted(expected) == list(range(len(singles)))
    batch = f.search_many(keys) if isinstance(keys, numpy.ndarray) else f.search_many(singles)
    assert batch.dtype == numpy.uint32
    assert batch.tolist() == expected


def test_a_join_is_the_same_image_whoever_built_and_joined_the_parts(tmp_path):
    parts = build_parts(U64, 6)
    by_threads = build_parts(U64, 6, threads=4)
    reopened = []
    for i, part in enumerate(parts):
        part.save(tmp_path / f"shard-{i}.vesk")
        reopened.append(vesk.Function.open(tmp_path / f"shard-{i}.vesk"))
    copied = (vesk.Function.from_bytes(bytes(part)) for part in parts)
    images = {bytes(vesk.join(p)) for p in (parts, parts[::-1], by_threads, reopened, copied)}
    assert len(images) == 1


def test_empty_shards_of_any_form_leave_the_join_its_key_kind():
    keys = U64[:3]
    parts = [vesk.Function(k if len(k) else [], shard=(i, 16)) for i, k in enumerate(split(keys, 16))]
    f = vesk.join(parts)
    assert sorted(f[k] for k in keys.tolist()) == [0, 1, 2]
    with pytest.raises(TypeError, match="integer keys"):
        f["a"]


PARTS = build_parts(U64[:300], 4)
OTHER_COUNT = build_parts(U64[:300], 3)
JOIN_ERRORS = {
    "a missing shard": (PARTS[:3], ValueError, "a shard is missing or repeated"),
    "a repeated shard": (PARTS + [PARTS[1]], ValueError, "a shard is missing or repeated"),
    "shards of two counts": (PARTS[:2] + OTHER_COUNT[2:], ValueError, "of this n"),
    "a function built whole": ([vesk.Function(U64[:10])], ValueError, "not built with shard"),
    "a joined function": ([vesk.join(PARTS[:1] + PARTS[1:])], ValueError, "not built with shard"),
    "no parts": ([], ValueError, "1 to 2\\*\\*32 - 1 parts, not 0"),
    "a part of another type": (PARTS[:3] + [bytes(PARTS[3])], TypeError, "part 3 is a vesk.Function, not bytes"),
    "not iterable": (5, TypeError, "an iterable of vesk.Function, not int"),
}


@pytest.mark.parametrize("name", JOIN_ERRORS)
def test_join_refuses(name):
    parts, error, message = JOIN_ERRORS[name]
    with pytest.raises(error, match=message):
        vesk.join(parts)


SHARD_OF_ERRORS = {
    "no shards": (("a", 0), {}, ValueError, "from 1 to 2\\*\\*32 - 1, not 0"),
    "too many shards": (("a", 2**32), {}, ValueError, "not 4294967296"),
    "a bad int width": ((1, 4), {"int_bytes": 2}, ValueError, "int_bytes is 4 or 8, not 2"),
    "a float": ((1.5, 4), {}, TypeError, "not float"),
    "an int past 4 bytes": ((2**32, 4), {"int_bytes": 4}, OverflowError, "4 bytes"),
    "an int past 8 bytes": ((2**64, 4), {}, OverflowError, "8 bytes"),
}


@pytest.mark.parametrize("name", SHARD_OF_ERRORS)
def test_shard_of_refuses(name):
    args, options, error, message = SHARD_OF_ERRORS[name]
    with pytest.raises(error, match=message):
        vesk.shard_of(*args, **options)
