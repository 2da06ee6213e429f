# SPDX-License-Identifier: MIT
import numpy
import pytest

import vesk


@pytest.fixture(scope="session")
def u64_keys():
    """Distinct random 8-byte keys, some of them past 2**63 (negative as int64)."""
    keys = numpy.unique(numpy.random.default_rng(7).integers(0, 2**64, 5000, dtype=numpy.uint64))
    assert len(keys) == 5000
    return keys


@pytest.fixture(scope="session")
def u64_function(u64_keys):
    return vesk.Function(u64_keys)


@pytest.fixture(scope="session")
def str_function():
    return vesk.Function([f"key {i}" for i in range(1000)])


@pytest.fixture(scope="session")
def joined_function(u64_keys):
    """The u64_keys in 5 shards, joined."""
    owners = numpy.array([vesk.shard_of(k, 5) for k in u64_keys.tolist()])
    return vesk.join(vesk.Function(u64_keys[owners == i], shard=(i, 5)) for i in range(5))
