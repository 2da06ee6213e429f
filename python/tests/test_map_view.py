# SPDX-License-Identifier: MIT
"""vesk.MapView over maps that a C++ program saved: every pairing of key and value types reads
back as the dict it was saved from, bad keys and bad files raise what their kind calls for, and
neither damaged files nor closing the view under a lookup reach memory outside the mapping."""
import collections.abc
import errno
import itertools
import os
import pathlib
import pickle
import subprocess

import numpy
import pytest
from damage import damaged

import vesk

WRITER = os.environ.get("VESK_MAP_WRITER")
pytestmark = pytest.mark.skipif(not WRITER, reason="VESK_MAP_WRITER names no map writer (ctest sets it)")

GOLDEN = pathlib.Path(__file__).resolve().parents[2] / "tests" / "hash_map"

# The C++ integer types a map may be saved with, and the ints at their edges; str is
# std::string.
RANGES = {"u64": (0, 2**64 - 1), "i64": (-(2**63), 2**63 - 1), "u32": (0, 2**32 - 1), "i32": (-(2**31), 2**31 - 1)}
KINDS = [*RANGES, "str"]
# Strings whose lengths take one and two length bytes, and characters of 1 to 4 UTF-8 bytes.
TEXTS = ["", "a", " ", "tab\tand\nnewline", "é", "\u20ac", "\U0001f600", "x" * 127, "y" * 128, "ü" * 300]


def edges(kind, count):
    """count distinct keys or values of kind: for ints, both ends of its range, 0, and a spread
    between; for str, TEXTS then numbered names."""
    if kind == "str":
        return (TEXTS + [f"name {i}" for i in range(count)])[:count]
    low, high = RANGES[kind]
    values = {low, high, 0, low + 1, high - 1}
    step = (high - low) // count
    values.update(low + i * step + i for i in range(count))
    return sorted(values)[:count]


def token(item):
    """item as the map writer reads it: a number in decimal, a str or bytes as x and hex digits."""
    if isinstance(item, (int, float)):
        return str(item)
    return "x" + (item.encode() if isinstance(item, str) else item).hex()


@pytest.fixture(scope="module")
def write_map(tmp_path_factory):
    directory = tmp_path_factory.mktemp("maps")
    names = itertools.count()

    def write(key, value, pairs, fingerprints=False):
        """The path of a new file holding pairs saved from a vesk_hash_map<key, value>, or a
        vesk_fingerprinted_hash_map."""
        path = directory / f"{next(names)}_{key}_{value}.map"
        text = "".join(f"{token(k)} {token(v)}\n" for k, v in pairs)
        command = [WRITER, key, value, str(path)] + (["fingerprints"] if fingerprints else [])
        subprocess.run(command, input=text.encode(), check=True)
        return path

    return write


@pytest.fixture(scope="module")
def u64_map(write_map):
    pairs = {k: k % 1000 - 500 for k in edges("u64", 300)}
    return pairs, write_map("u64", "i64", pairs.items())


@pytest.fixture(scope="module")
def str_map(write_map):
    pairs = {k: f"value of {k}" for k in edges("str", 300)}
    return pairs, write_map("str", "str", pairs.items(), fingerprints=True)


@pytest.mark.parametrize("fingerprints", [False, True], ids=["plain", "fingerprints"])
@pytest.mark.parametrize("key, value", itertools.product(KINDS, KINDS))
def test_every_pairing_reads_back_as_saved(write_map, key, value, fingerprints):
    keys = edges(key, 200)
    values = edges(value, 200)
    saved = dict(zip(keys, values[::-1]))
    view = vesk.MapView(write_map(key, value, saved.items(), fingerprints))
    assert len(view) == len(saved)
    assert dict(view.items()) == saved
    assert all(view[k] == v and type(view[k]) is type(v) for k, v in saved.items())
    assert sorted(view) == sorted(saved) and sorted(view.values()) == sorted(saved.values())
    assert list(zip(view, view.values())) == list(view.items())  # one order for all three
    assert view == saved and isinstance(view, collections.abc.Mapping)
    assert f"{len(saved)} pairs of" in repr(view)


@pytest.mark.parametrize("key, value", [("u32", "u32"), ("str", "str")])
def test_an_empty_map(write_map, key, value):
    view = vesk.MapView(write_map(key, value, []))
    missing = edges(key, 1)[0]
    assert len(view) == 0 and list(view.items()) == [] and view.get(missing, "none") == "none"
    with pytest.raises(KeyError):
        view[missing]


def test_version_two_golden_file_reads_in_every_build():
    view = vesk.MapView(GOLDEN / "golden_500_strings_v2.stream")
    assert dict(view.items()) == {f"key-{i}": "v" * (i % 7) for i in range(500)}


def test_string_values_as_bytes(write_map):
    saved = {"text": "caf\u00e9".encode(), "binary": b"\xff\x00\xfe", "": b""}
    path = write_map("str", "str", saved.items())
    as_bytes = vesk.MapView(path, bytes_values=True)
    assert dict(as_bytes.items()) == saved and as_bytes["binary"] == b"\xff\x00\xfe"
    assert "as bytes" in repr(as_bytes)
    as_str = vesk.MapView(path)
    assert as_str["text"] == "caf\u00e9" and as_str.get("") == ""
    for read in (lambda: as_str["binary"], lambda: dict(as_str.items()), lambda: list(as_str.values())):
        with pytest.raises(UnicodeDecodeError):  # a ValueError
            read()
    numbers = vesk.MapView(write_map("str", "i32", [("a", -1)]), bytes_values=True)
    assert numbers["a"] == -1  # only string values are read as bytes


def test_keys_that_are_not_utf8(write_map):
    view = vesk.MapView(write_map("str", "u32", [(b"\xff", 1), ("fine", 2)]))
    assert view["fine"] == 2 and len(view) == 2
    with pytest.raises(UnicodeDecodeError):
        list(view)


ABSENT = {
    "not saved": ("u64", 12345),
    "negative for unsigned": ("u64", -1),
    "past 64 bits": ("u64", 2**64),
    "below the int64 range": ("i64", -(2**63) - 1),
    "past 32 bits": ("u32", 2**32),
    "past the int32 range": ("i32", 2**31),
    "a huge negative": ("i32", -(2**100)),
    "a str not saved": ("str", "name 3"),
    "a prefix of a saved str": ("str", "ab"),
    "a saved str and more": ("str", "abcd"),
    "a lone surrogate": ("str", "\ud800"),
}


@pytest.mark.parametrize("name", ABSENT)
def test_keys_no_saved_key_has_are_absent(write_map, name):
    kind, key = ABSENT[name]
    saved = ["", "abc", "\U0001f600"] if kind == "str" else [*RANGES[kind], 1]
    view = vesk.MapView(write_map(kind, "u32", [(k, i) for i, k in enumerate(saved)]))
    assert key not in view
    assert view.get(key) is None and view.get(key, "default") == "default"
    with pytest.raises(KeyError) as raised:
        view[key]
    assert raised.value.args == (key,)


def test_keys_found_by_value_whatever_their_int_type(u64_map):
    saved, path = u64_map
    view = vesk.MapView(path)
    big = max(saved)
    assert view[numpy.uint64(big)] == saved[big]
    assert view[True] == view[1] == saved[1]
    assert (numpy.int64(1) in view) and (numpy.uint8(0) in view)


WRONG_KINDS = {
    "str": ("u64", "1", "keys are int \\(saved as uint64\\), not str"),
    "bytes": ("u64", b"\x01" * 8, "not bytes"),
    "float": ("u64", 1.0, "not float"),
    "None": ("u64", None, "not NoneType"),
    "a numpy float": ("u64", numpy.float64(1), "not numpy.float64"),
    "a tuple": ("u64", (1,), "not tuple"),
    "bytes for str": ("str", b"abc", "keys are str \\(saved as std::string\\), not bytes"),
    "int for str": ("str", 1, "not int"),
    "a numpy int for str": ("str", numpy.int64(1), "not int"),
}


@pytest.mark.parametrize("name", WRONG_KINDS)
def test_keys_of_another_kind_raise_type_error(u64_map, str_map, name):
    kind, key, message = WRONG_KINDS[name]
    view = vesk.MapView((str_map if kind == "str" else u64_map)[1])
    for lookup in (view.__getitem__, view.get, view.__contains__, lambda k: view.get(k, 0)):
        with pytest.raises(TypeError, match=message):
            lookup(key)


def test_a_view_outlives_its_file_name(write_map, tmp_path):
    path = write_map("i32", "i32", [(1, 2), (3, 4)])
    moved = tmp_path / "moved.map"
    view = vesk.MapView(os.fsencode(path))
    os.rename(path, moved)
    write_map("i32", "i32", [(5, 6)])  # a new file, not this one rewritten
    moved.unlink()
    assert dict(view.items()) == {1: 2, 3: 4}
    assert view.path == os.fsencode(path)


def test_closed_views_and_their_iterators_refuse_everything(u64_map):
    saved, path = u64_map
    with vesk.MapView(path) as view:
        keys, values, items = iter(view), iter(view.values()), iter(view.items())
        next(keys), next(values), next(items)
        assert not view.closed
    assert view.closed and "closed" in repr(view)
    view.close()  # a second close does nothing
    calls = [len, list, lambda v: v[1], lambda v: v.get(1), lambda v: 1 in v, lambda v: list(v.items())]
    calls += [lambda v: next(keys), lambda v: next(values), lambda v: next(items), lambda v: v.__enter__()]
    for call in calls:
        with pytest.raises(ValueError, match="the map view is closed"):
            call(view)


def test_a_key_whose_index_closes_the_view(u64_map):
    view = vesk.MapView(u64_map[1])

    class Closing:
        def __index__(self):
            view.close()
            return 1

    for lookup in (view.__getitem__, view.get, view.__contains__):
        with pytest.raises(ValueError, match="closed"):
            lookup(Closing())


def test_views_are_not_pickled_or_copied(u64_map):
    view = vesk.MapView(u64_map[1])
    with pytest.raises(TypeError, match="open its path again"):
        pickle.dumps(view)


def fifo(directory):
    os.mkfifo(directory / "fifo")
    return directory / "fifo"


OPEN_ERRORS = {
    "missing file": (lambda d: d / "missing", FileNotFoundError, errno.ENOENT),
    "a directory": (lambda d: d, IsADirectoryError, errno.EISDIR),
    "a FIFO, not waited on": (fifo, OSError, errno.EINVAL),
}


@pytest.mark.parametrize("name", OPEN_ERRORS)
def test_file_errors_carry_errno_and_name(tmp_path, name):
    path, error, number = OPEN_ERRORS[name]
    with pytest.raises(error) as raised:
        vesk.MapView(path(tmp_path))
    assert raised.value.errno == number and str(tmp_path) in str(raised.value.filename)


def write_bytes(directory, content):
    path = directory / "refused.map"
    path.write_bytes(content)
    return path


REFUSED = {
    "an empty file": (lambda w, d: write_bytes(d, b""), "is empty: not a saved map"),
    "text": (lambda w, d: write_bytes(d, b"not a map\n" * 10), "is not a saved map"),
    "a function image": (lambda w, d: write_bytes(d, bytes(vesk.Function(["a", "b"]))), "is not a saved map"),
    "only the magic": (lambda w, d: write_bytes(d, b"VESKHMAP"), "is not a saved map"),
    "float values": (lambda w, d: w("u64", "f64", [(1, 0.5)]), "keys of uint64 and values of float64, which"),
    "16-bit keys": (lambda w, d: w("u16", "u32", [(1, 1)]), "keys of uint16 and values of uint32, which"),
    "16-bit strings": (lambda w, d: w("u32", "u16str", [(1, "")]), "values of strings of 2-byte characters, which"),
    "version 1 string keys": (lambda w, d: GOLDEN / "golden_500_strings.stream", "vesk_load\\(\\) reads it"),
}


@pytest.mark.parametrize("name", REFUSED)
def test_files_that_are_not_maps_it_reads_raise_value_error(write_map, tmp_path, name):
    make, message = REFUSED[name]
    with pytest.raises(ValueError, match=message):
        vesk.MapView(make(write_map, tmp_path))


def test_a_path_of_another_type_raises_type_error():
    with pytest.raises(TypeError):
        vesk.MapView(5)


def read_all(view, keys):
    """Everything a damaged view answers: each call a result or a ValueError, never a crash."""
    answers = []
    for call in [lambda: list(view.items())] + [lambda k=k: view.get(k) for k in keys]:
        try:
            answers.append(call())
        except ValueError as e:  # an entry the view cannot read, or a str that is not UTF-8
            answers.append(e)
    return answers


@pytest.mark.parametrize("which", ["u64_map", "str_map"])
def test_damaged_files_are_refused_or_read_inside_their_mapping(request, tmp_path, which):
    saved, path = request.getfixturevalue(which)
    target = tmp_path / "damaged.map"
    opened = 0
    for what, content in damaged(path.read_bytes()):
        target.write_bytes(content)
        try:
            view = vesk.MapView(target)
        except ValueError:
            continue
        opened += 1
        assert len(read_all(view, saved)) == len(saved) + 1, what
    assert opened > 0  # changes in the pairs pass the checks made at opening
