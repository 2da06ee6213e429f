# SPDX-License-Identifier: MIT
"""Bad input raises the exception its kind calls for, with a message that names the fault, and
leaves the interpreter and the function as they were."""
import numpy
import pytest

import vesk

U64 = numpy.arange(1, 100, dtype=numpy.uint64)
NAMES = [f"k{i}" for i in range(20)]
STRAY_THIRD = [k for k in NAMES if vesk.shard_of(k, 2) == 0][:2] + [next(k for k in NAMES if vesk.shard_of(k, 2) == 1)]
BUILD_ERRORS = {
    "str mixed with bytes": (["a", b"b"], {}, TypeError, "key 1 is bytes but key 0 is str"),
    "bytes mixed with str": ([b"a", "b"], {}, TypeError, "key 1 is str but key 0 is bytes"),
    "a list of ints": ([1, 2], {}, TypeError, "or an integer array"),
    "a number": (5, {}, TypeError, "not int"),
    "floats": (numpy.array([1.0, 2.0]), {}, TypeError, "numpy.float64"),
    "2-byte integers": (numpy.arange(4, dtype=numpy.int16), {}, TypeError, "4 or 8 bytes wide, not 2"),
    "bytes as an array": (b"abcd", {}, TypeError, "not 1"),
    "two dimensions": (numpy.zeros((2, 2), dtype=numpy.uint64), {}, ValueError, "one dimension, not 2"),
    "equal integers": (numpy.array([3, 9, 3], dtype=numpy.uint64), {}, vesk.DuplicateKeyError, "equal"),
    "equal strings": (["x", "y", "x"], {}, vesk.DuplicateKeyError, "equal"),
    "equal records": (b"ab" * 4, {"record_size": 2}, vesk.DuplicateKeyError, "equal"),
    "a lone surrogate": (["\ud800"], {}, UnicodeEncodeError, "surrogate"),
    "unknown tradeoff": (["a"], {"tradeoff": "slow"}, ValueError, "'fast', 'balanced' or 'compact'"),
    "negative threads": (["a"], {"threads": -1}, ValueError, "threads is 0"),
    "partial record": (b"abcde", {"record_size": 2}, ValueError, "not a whole number of 2-byte records"),
    "key past the record": (b"abcd", {"record_size": 2, "key_offset": 1, "key_len": 2}, ValueError, "does not fit"),
    "empty key in records": (b"abcd", {"record_size": 2, "key_offset": 2}, ValueError, "does not fit"),
    "key_len without record_size": (b"abcd", {"key_len": 2}, ValueError, "give record_size"),
    "negative record_size": (b"abcd", {"record_size": -2}, ValueError, "must not be negative"),
    "records not contiguous": (
        numpy.zeros((4, 4), dtype=numpy.uint8)[:, :2],
        {"record_size": 2},
        ValueError,
        "C-contiguous",
    ),
    "records in a list": ([b"ab"], {"record_size": 2}, TypeError, "records come in a buffer"),
    "a key of another shard": (
        STRAY_THIRD,
        {"shard": (0, 2)},
        ValueError,
        "key 2 belongs to shard 1 of 2 \\(vesk.shard_of\\), not to shard 0$",
    ),
    "an integer key of another shard": (
        U64[:1],
        {"shard": (1 - vesk.shard_of(1, 2), 2)},
        ValueError,
        f"key 0 belongs to shard {vesk.shard_of(1, 2)} of 2",
    ),
    "shard past the count": (["a"], {"shard": (4, 4)}, ValueError, "0 <= i < n <= 2\\*\\*32 - 1, not \\(4, 4\\)"),
    "negative shard": (["a"], {"shard": (-1, 4)}, ValueError, "not \\(-1, 4\\)"),
    "no shards": (["a"], {"shard": (0, 0)}, ValueError, "not \\(0, 0\\)"),
    "too many shards": (["a"], {"shard": (0, 2**32)}, ValueError, "not \\(0, 4294967296\\)"),
    "shard not a pair": (["a"], {"shard": (0, 1, 2)}, TypeError, "a tuple \\(i, n\\) of two ints, not \\(0, 1, 2\\)"),
    "shard a number": (["a"], {"shard": 3}, TypeError, "not 3"),
}


@pytest.mark.parametrize("name", BUILD_ERRORS)
def test_build_refuses(name):
    keys, options, error, message = BUILD_ERRORS[name]
    with pytest.raises(error, match=message):
        vesk.Function(keys, **options)


def test_failed_builds_keep_their_inputs():
    keys = ["b", "a", "b"]
    with pytest.raises(vesk.DuplicateKeyError):
        vesk.Function(keys)
    assert keys == ["b", "a", "b"]
    assert issubclass(vesk.DuplicateKeyError, ValueError)


INT8 = vesk.Function(U64)
INT4 = vesk.Function(U64.astype(numpy.uint32))
STRINGS = vesk.Function(["a", "b", "c"])
LOOKUP_ERRORS = {
    "str for integer keys": (INT8, "a", TypeError, "built over integer keys, not str"),
    "bytes for integer keys": (INT8, b"a", TypeError, "built over integer keys, not bytes"),
    "int for string keys": (STRINGS, 1, TypeError, "built over str or bytes keys, not int"),
    "a float": (INT8, 1.5, TypeError, "not float"),
    "None": (STRINGS, None, TypeError, "not NoneType"),
    "past 8 bytes": (INT8, 2**64, OverflowError, "8 bytes"),
    "below the int64 range": (INT8, -(2**63) - 1, OverflowError, "8 bytes"),
    "past 4 bytes": (INT4, 2**32, OverflowError, "4 bytes"),
    "below the int32 range": (INT4, -(2**31) - 1, OverflowError, "4 bytes"),
}


@pytest.mark.parametrize("name", LOOKUP_ERRORS)
def test_lookup_refuses(name):
    f, key, error, message = LOOKUP_ERRORS[name]
    for lookup in (f.search, f.__getitem__, lambda k: f.search_many([k])):
        with pytest.raises(error, match=message):
            lookup(key)


KEYS = numpy.arange(1, 100, dtype=numpy.uint64)
NARROW_KEYS = KEYS.astype(numpy.uint32)
BATCH_ERRORS = {
    "integers for string keys": (STRINGS, numpy.arange(3, dtype=numpy.uint64), {}, TypeError, "str or bytes keys"),
    "4-byte keys for 8-byte ones": (INT8, numpy.arange(3, dtype=numpy.uint32), {}, TypeError, "8-byte integer keys"),
    "8-byte keys for 4-byte ones": (INT4, numpy.arange(3, dtype=numpy.int64), {}, TypeError, "4-byte integer keys"),
    "records of another width": (INT8, b"abcd", {"record_size": 2}, TypeError, "not keys of 2 bytes"),
    "two dimensions": (INT8, numpy.zeros((2, 2), dtype=numpy.uint64), {}, ValueError, "one dimension"),
    "not a sequence": (INT8, 5, {}, TypeError, "not int"),
    "a bad key among good": (STRINGS, ["a", 3], {}, TypeError, "not int"),
    "a bad key past the first 1024": (STRINGS, ["a"] * 1500 + [3], {}, TypeError, "not int"),
    "out too short": (INT8, KEYS, {"out": numpy.empty(98, numpy.uint32)}, ValueError, "array of 99 positions"),
    "out of int32": (INT8, KEYS, {"out": numpy.empty(99, numpy.int32)}, TypeError, "uint32"),
    "out of uint64": (INT8, KEYS, {"out": numpy.empty(99, numpy.uint64)}, TypeError, "uint32"),
    "out byte-swapped": (INT8, KEYS, {"out": numpy.empty(99, ">u4")}, TypeError, "native byte order"),
    "out strided": (INT8, KEYS, {"out": numpy.empty(198, numpy.uint32)[::2]}, ValueError, "C-contiguous"),
    "out read-only": (INT8, KEYS, {"out": bytes(396)}, ValueError, "writable"),
    "out a list": (STRINGS, ["a"], {"out": [0]}, TypeError, "not list"),
    "out over the keys": (INT4, NARROW_KEYS, {"out": NARROW_KEYS}, ValueError, "shares memory"),
}


@pytest.mark.parametrize("name", BATCH_ERRORS)
def test_batch_lookup_refuses(name):
    f, keys, options, error, message = BATCH_ERRORS[name]
    with pytest.raises(error, match=message):
        f.search_many(keys, **options)
