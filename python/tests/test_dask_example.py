# SPDX-License-Identifier: MIT
"""examples/dask_build.py on a LocalCluster of 4 worker processes: the joined image is the
single-process build of the same shards, byte for byte, and equal keys fail the run."""
import os
import pathlib
import subprocess
import sys

import pytest

import vesk

try:
    import dask.bag  # noqa: F401
    import distributed  # noqa: F401
except ImportError as missing:
    pytest.skip(f"the Dask example needs python3-dask and python3-distributed ({missing})", allow_module_level=True)

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "dask_build.py"
SHARDS = 12
KEYS = [f"user-{i:06d}" for i in range(100_000)] + ["", "caf\u00e9", "\u65e5\u672c", "\U0001f600"]


def run_example(tmp_path, keys):
    files = []
    for i in range(3):  # several files, each several partitions
        files.append(tmp_path / f"keys-{i}.txt")
        files[-1].write_text("".join(key + "\n" for key in keys[i::3]), encoding="utf-8")
    output = tmp_path / "joined.vesk"
    command = [sys.executable, str(EXAMPLE), "--workers", "4", "--shards", str(SHARDS), "--blocksize", "256KiB"]
    result = subprocess.run(
        command + ["--output", str(output)] + [str(f) for f in files],
        capture_output=True,
        text=True,
        timeout=240,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    return result, output


def test_the_cluster_build_is_the_single_process_build(tmp_path):
    result, output = run_example(tmp_path, KEYS)
    assert result.returncode == 0, result.stderr
    shards = [[k for k in KEYS if vesk.shard_of(k, SHARDS) == i] for i in range(SHARDS)]
    alone = vesk.join(vesk.Function(keys, shard=(i, SHARDS)) for i, keys in enumerate(shards))
    assert output.read_bytes() == bytes(alone)
    f = vesk.Function.open(output)
    assert sorted(f.search_many(KEYS).tolist()) == list(range(len(KEYS)))


def test_equal_keys_fail_the_run_and_write_nothing(tmp_path):
    result, output = run_example(tmp_path, KEYS[:1000] + ["user-000007"])
    assert result.returncode != 0
    assert "DuplicateKeyError" in result.stderr
    assert not output.exists()
