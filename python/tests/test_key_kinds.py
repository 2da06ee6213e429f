# SPDX-License-Identifier: MIT
"""Every kind of key a function is built from: positions form a permutation, and single and
batch lookups of the same keys agree in every form the keys can be asked in."""
import array

import numpy
import pytest

import vesk

RNG = numpy.random.default_rng(11)
U64 = numpy.unique(RNG.integers(0, 2**64, 3000, dtype=numpy.uint64))
U32 = numpy.unique(RNG.integers(0, 2**32, 3000, dtype=numpy.uint64)).astype(numpy.uint32)
STRINGS = [f"k{i}" for i in range(2000)] + ["", "é", "\u65e5\u672c", "\U0001f600"]
RECORDS = numpy.zeros(len(U64), dtype=[("value", numpy.uint32), ("key", numpy.uint64), ("tag", numpy.uint8)])
RECORDS["key"] = U64
RECORDS["value"] = 7  # the same in every record: only the key field may be read


def every_other(values):
    doubled = numpy.repeat(values, 2)
    return doubled[::2]  # a view with twice the stride, read in place


# name: (keys given to the build, build options, the same keys one at a time)
KINDS = {
    "str": (STRINGS, {}, STRINGS),
    "str from a generator": ((s for s in STRINGS), {}, STRINGS),
    "bytes": ([s.encode() for s in STRINGS], {}, [s.encode() for s in STRINGS]),
    "bytes from a set": ({s.encode() for s in STRINGS}, {}, [s.encode() for s in STRINGS]),
    "uint64": (U64, {}, U64.tolist()),
    "int64 (negatives)": (U64.view(numpy.int64), {}, U64.view(numpy.int64).tolist()),
    "uint32": (U32, {}, U32.tolist()),
    "int32 (negatives)": (U32.view(numpy.int32), {}, U32.view(numpy.int32).tolist()),
    "uint64 strided": (every_other(U64), {}, U64.tolist()),
    "uint64 reversed": (U64[::-1], {}, U64.tolist()),
    "uint64 big-endian": (U64.astype(">u8"), {}, U64.tolist()),
    "array.array": (array.array("Q", U64.tolist()), {}, U64.tolist()),
    "memoryview": (memoryview(U32), {}, U32.tolist()),
    "numpy records": (
        RECORDS,
        {"record_size": RECORDS.itemsize, "key_offset": 4, "key_len": 8},
        [r["key"].tobytes() for r in RECORDS],
    ),
    "bytes records, key to the end": (
        b"".join(b"##" + s.encode().ljust(6, b".") for s in STRINGS[:2000]),
        {"record_size": 8, "key_offset": 2},
        [s.encode().ljust(6, b".") for s in STRINGS[:2000]],
    ),
    "empty": ([], {}, []),
    "empty array": (numpy.zeros(0, dtype=numpy.uint64), {}, []),
}


@pytest.mark.parametrize("name", KINDS)
def test_positions_are_a_permutation_and_lookups_agree(name):
    keys, options, singles = KINDS[name]
    f = vesk.Function(keys, **options)
    assert len(f) == len(singles)
    one_at_a_time = [f[k] for k in singles]
    assert sorted(one_at_a_time) == list(range(len(singles)))
    assert [f.search(k) for k in singles] == one_at_a_time
    assert f.search_many(singles).tolist() == one_at_a_time
    if options or isinstance(keys, (numpy.ndarray, array.array, memoryview, bytes)):
        batch = f.search_many(keys, **options)
        assert batch.dtype == numpy.uint32
        assert sorted(batch.tolist()) == list(range(len(singles)))
        out = numpy.full(len(singles), 2**32 - 1, dtype=numpy.uint32)
        assert f.search_many(keys, out=out, **options) is out
        assert (out == batch).all()


def test_a_sequence_of_every_kind_of_bytes_agrees_with_single_lookups():
    # str, bytes, bytearray and memoryview keys in turn, over several chunks of the batch, among
    # them keys outside the set and the empty key.
    f = vesk.Function(STRINGS)
    forms = (str, lambda s: s.encode(), lambda s: bytearray(s.encode()), lambda s: memoryview(s.encode()))
    texts = STRINGS + [f"other {i}" for i in range(1500)]
    keys = [forms[i % len(forms)](s) for i, s in enumerate(texts)]
    assert f.search_many(keys).tolist() == [f.search(k) for k in keys]


# Builds of one key set given in different forms: the images must be equal byte for byte.
SAME_SET = {
    "uint64 copies and views": [U64, every_other(U64), U64[::-1], U64.astype(">u8"), array.array("Q", U64.tolist())],
    "uint64 as records": [U64, {"keys": RECORDS, "record_size": RECORDS.itemsize, "key_offset": 4, "key_len": 8}],
    "signed and unsigned": [U32, U32.view(numpy.int32)],
    "str and its UTF-8": [STRINGS, [s.encode() for s in STRINGS]],
    "threads": [{"keys": STRINGS, "threads": 1}, {"keys": STRINGS, "threads": 4}, {"keys": STRINGS, "threads": 0}],
}


@pytest.mark.parametrize("name", SAME_SET)
def test_one_key_set_in_any_form_gives_one_image(name):
    images = set()
    for form in SAME_SET[name]:
        f = vesk.Function(**form) if isinstance(form, dict) else vesk.Function(form)
        images.add(bytes(f))
    assert len(images) == 1


@pytest.mark.parametrize("tradeoff", ["fast", "balanced", "compact"])
def test_tradeoffs_build_working_functions(tradeoff, u64_keys):
    f = vesk.Function(u64_keys, tradeoff=tradeoff)
    assert sorted(f.search_many(u64_keys).tolist()) == list(range(len(u64_keys)))


def test_int_keys_take_the_bits_of_their_width(u64_keys):
    signed = vesk.Function(numpy.array([-1, 5], dtype=numpy.int64))
    assert signed[-1] == signed[2**64 - 1]
    narrow = vesk.Function(numpy.array([-1, 5], dtype=numpy.int32))
    assert narrow[-1] == narrow[2**32 - 1]
    assert narrow[numpy.int32(5)] == narrow[5] == narrow[True + 4]


def test_keys_outside_the_set_land_below_n(u64_function, str_function):
    strangers = numpy.arange(10_000, dtype=numpy.uint64)
    assert int(u64_function.search_many(strangers).max()) < len(u64_function)
    assert max(str_function.search_many([f"other {i}" for i in range(1000)])) < len(str_function)
    assert str_function[bytearray(b"key 3")] == str_function[memoryview(b"key 3")] == str_function["key 3"]
