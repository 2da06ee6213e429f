# SPDX-License-Identifier: MIT
"""Saving and opening: every way back from an image answers as the built function did, damaged
images are refused or answer below n, and file errors are OSErrors with errno and name."""
import errno
import os
import pickle
import threading

import numpy
import pytest
from damage import damaged

import vesk


def reopen_by_copy(f, tmp_path):
    return vesk.Function.from_bytes(bytes(f))


def reopen_from_bytearray(f, tmp_path):
    image = bytearray(bytes(f))
    g = vesk.Function.from_bytes(image)
    image[:] = bytes(len(image))  # the copy owes nothing to the caller's buffer
    return g


def reopen_mapped(f, tmp_path):
    path = tmp_path / "f.vesk"
    f.save(path)
    return vesk.Function.open(path)


def reopen_mapped_then_unlinked(f, tmp_path):
    path = tmp_path / "f.vesk"
    f.save(str(path))
    g = vesk.Function.open(os.fsencode(path))
    path.unlink()  # the mapping keeps the pages
    return g


def reopen_pickled(f, tmp_path):
    return pickle.loads(pickle.dumps(f))


REOPENS = [reopen_by_copy, reopen_from_bytearray, reopen_mapped, reopen_mapped_then_unlinked, reopen_pickled]


@pytest.mark.parametrize("reopen", REOPENS, ids=lambda r: r.__name__)
def test_reopened_functions_answer_as_built(reopen, tmp_path, u64_keys, u64_function, str_function, joined_function):
    strings = [f"key {i}" for i in range(1000)]
    for f, keys in ((u64_function, u64_keys), (str_function, strings), (joined_function, u64_keys)):
        g = reopen(f, tmp_path)
        assert len(g) == len(f)
        assert bytes(g) == bytes(f)
        assert (g.search_many(keys) == f.search_many(keys)).all()


def test_opened_functions_take_both_kinds_and_their_int_width(tmp_path):
    keys = numpy.array([10, 20, 30], dtype=numpy.uint32)
    f = vesk.Function(keys)
    f.save(tmp_path / "narrow.vesk")
    g = vesk.Function.open(tmp_path / "narrow.vesk", int_bytes=4)
    assert [g[k] for k in (10, 20, 30)] == [f[k] for k in (10, 20, 30)]
    assert (g.search_many(keys) == f.search_many(keys)).all()
    assert g[b"\x0a\x00\x00\x00"] == f[10]
    assert pickle.loads(pickle.dumps(f))[20] == f[20]  # the width survives pickling
    with pytest.raises(TypeError, match="4-byte integer keys"):
        g.search_many(keys.astype(numpy.uint64))


def test_a_copy_refuses_every_damaged_image(u64_function):
    for what, image in damaged(bytes(u64_function)):
        with pytest.raises(ValueError, match="not a function image"):
            vesk.Function.from_bytes(image)
            pytest.fail(f"accepted with {what}")


def test_a_mapped_damaged_image_is_refused_or_answers_below_n(tmp_path, u64_keys, u64_function):
    path = tmp_path / "damaged.vesk"
    opened = 0
    for what, image in damaged(bytes(u64_function)):
        path.write_bytes(image)
        try:
            g = vesk.Function.open(path)
        except ValueError:
            continue
        opened += 1
        assert int(g.search_many(u64_keys).max()) < len(g), what
        assert g[12345] < len(g), what
    assert opened > 0  # changes in the body pass the header checks


FILE_ERRORS = {
    "missing file": (lambda d: vesk.Function.open(d / "missing"), FileNotFoundError, errno.ENOENT),
    "a directory": (lambda d: vesk.Function.open(d), IsADirectoryError, errno.EISDIR),
    "save into a missing directory": (
        lambda d: vesk.Function(["a"]).save(d / "missing" / "f.vesk"),
        FileNotFoundError,
        errno.ENOENT,
    ),
    "save over a directory": (lambda d: vesk.Function(["a"]).save(d / "sub"), IsADirectoryError, errno.EISDIR),
}


@pytest.mark.parametrize("name", FILE_ERRORS)
def test_file_errors_carry_errno_and_name(name, tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "kept").write_bytes(b"x")
    call, error, number = FILE_ERRORS[name]
    with pytest.raises(error) as raised:
        call(tmp_path)
    assert raised.value.errno == number
    assert str(tmp_path) in str(raised.value.filename)
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["kept", "sub"]  # no temporary left


def test_refused_opens(tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "text").write_text("not an image at all\n" * 10)
    for name in ("empty", "text"):
        with pytest.raises(ValueError):
            vesk.Function.open(tmp_path / name)
    for bad in (3, 16):
        with pytest.raises(ValueError, match="int_bytes is 4 or 8"):
            vesk.Function.open(tmp_path / "text", int_bytes=bad)
    with pytest.raises(TypeError):
        vesk.Function.from_bytes("a str is no image")


def test_save_replaces_an_earlier_file(tmp_path):
    path = tmp_path / "f.vesk"
    vesk.Function(["old"]).save(path)
    kept = vesk.Function.open(path)
    vesk.Function(["new", "keys"]).save(path)
    assert len(vesk.Function.open(path)) == 2
    assert len(kept) == 1 and kept["old"] == 0  # the old mapping still reads the old file


def test_batches_on_threads_at_once(u64_keys, u64_function):
    expected = u64_function.search_many(u64_keys)
    results = [None] * 4

    def work(i):
        results[i] = all((u64_function.search_many(u64_keys) == expected).all() for _ in range(20))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 4
