# SPDX-License-Identifier: MIT
"""Run by an installed interpreter: imports vesk and checks that the package and the library
it loaded both come from the installation under argv[1], and that a function builds, whole
and from shards."""
import os
import sys

import numpy

import vesk

root = os.path.realpath(sys.argv[1])
package = os.path.realpath(os.path.dirname(vesk.__file__))
assert package.startswith(root + os.sep), f"vesk imported from {package}, not from under {root}"
with open("/proc/self/maps") as maps:
    libraries = {line.split()[-1] for line in maps if "libvesk.so" in line}
assert len(libraries) == 1 and all(os.path.realpath(p).startswith(root + os.sep) for p in libraries), libraries
f = vesk.Function(numpy.arange(100, dtype=numpy.uint64))
assert sorted(f.search_many(numpy.arange(100, dtype=numpy.uint64)).tolist()) == list(range(100))
keys = [f"k{i}" for i in range(100)]
joined = vesk.join(vesk.Function([k for k in keys if vesk.shard_of(k, 2) == i], shard=(i, 2)) for i in (1, 0))
assert sorted(joined.search_many(keys).tolist()) == list(range(100))
assert os.path.exists(os.path.join(package, "__init__.pyi"))
print(f"vesk {vesk.__version__} from {package}, library {libraries.pop()}")
