#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the module costs over the C library, and what a function costs beside a dict: each
figure is a ratio of two runs in this process, the C side called through ctypes on the very
libvesk.so.0 that the module loaded. Each pair runs --repeat times, interleaved, and the
fastest run of each side is kept.

    PYTHONPATH=build/default/python /usr/bin/python3 python/bench/bench_module.py [--keys 10000000]

  build_u64        vesk.Function(uint64 array) / the C build over the records adapter
  build_str        vesk.Function(list of str) / the C build over the strings adapter
  search_many      f.search_many(uint64 array, out=positions) / vesk_search_many() over the same
                   array into the same positions
  search_new       f.search_many(uint64 array), a new array each time / vesk_search_many()
  getitem          f[key] / dict[key], one Python int at a time in a shuffled order
  getitem_ordered  the same in the order the dict was filled in, its best case
  memory           function + uint32 value array / dict of int to int, its objects included
  mapview_str      vesk.MapView(file)[key] / dict[key] over the same str keys to the same str
                   values (std::string to std::string), shuffled, the probes equal to the keys but
                   not the dict's own objects; the median of interleaved rounds
  mapview_str_int  the same with int values (std::string to uint32)
  mapview_int      the same with int keys to int values (uint64 to uint32)
  mapview_open     vesk.MapView(path) and close() / open(path, "rb") and close() of the same file,
                   the median of interleaved rounds

The MapView figures need the C++ program that saves the maps (--map-writer, by default
$VESK_MAP_WRITER: build/default/python/tests/vesk_python_map_writer).
"""
import argparse
import ctypes
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import numpy

import vesk

c_ptr = ctypes.c_void_p


def load_library():
    """The libvesk.so.0 the module is linked against, as the dynamic loader found it."""
    with open("/proc/self/maps") as maps:
        path = next(line.split()[-1] for line in maps if "libvesk.so" in line)
    lib = ctypes.CDLL(path)
    signatures = {
        "vesk_io_struct_vector_adapter": (c_ptr, [c_ptr] + [ctypes.c_uint32] * 4),
        "vesk_io_strings_adapter": (c_ptr, [c_ptr, c_ptr, ctypes.c_uint32]),
        "vesk_config_new": (c_ptr, [c_ptr]),
        "vesk_new": (c_ptr, [c_ptr]),
        "vesk_search_many": (None, [c_ptr, c_ptr, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_size_t, c_ptr]),
    }
    for name, (result, arguments) in signatures.items():
        getattr(lib, name).restype = result
        getattr(lib, name).argtypes = arguments
    for name in ("vesk_io_struct_vector_adapter_destroy", "vesk_io_strings_adapter_destroy", "vesk_config_destroy",
                 "vesk_destroy"):
        getattr(lib, name).argtypes = [c_ptr]
    return lib


def c_build(lib, adapter, destroy_adapter):
    config = lib.vesk_config_new(adapter)
    f = lib.vesk_new(config)
    lib.vesk_config_destroy(config)
    destroy_adapter(adapter)
    if not f:
        sys.exit("the C build failed")
    return f


def rounds(repeat, *runs):
    """The times of each run, running them in turn repeat times."""
    times = [[] for _ in runs]
    for _ in range(repeat):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            run()
            times[i].append(time.perf_counter() - start)
    return times


def fastest(repeat, *runs):
    """The best time of each run, running them in turn repeat times."""
    return [min(t) for t in rounds(repeat, *runs)]


def medians(repeat, *runs):
    """The median time of each run, running them in turn repeat times."""
    return [statistics.median(t) for t in rounds(repeat, *runs)]


def subscripts(mapping, probe):
    for key in probe:
        mapping[key]


def report(name, goal, mine, theirs, unit_count, unit):
    ratio = mine / theirs
    verdict = "meets" if ratio <= goal else "misses"
    print(f"{name:16} {mine / unit_count * 1e9:9.1f} vs {theirs / unit_count * 1e9:9.1f} ns/{unit}"
          f"   ratio {ratio:5.2f} (goal <= {goal}: {verdict})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=10_000_000, help="integer keys (default 10^7)")
    parser.add_argument("--string-keys", type=int, default=1_000_000, help="str keys (default 10^6)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--map-writer", default=os.environ.get("VESK_MAP_WRITER"),
                        help="the program that saves maps (default $VESK_MAP_WRITER)")
    args = parser.parse_args()
    lib = load_library()
    rng = numpy.random.default_rng(42)
    n = args.keys
    keys = rng.integers(0, 2**64, n, dtype=numpy.uint64)
    print(f"numpy {numpy.__version__}, Python {sys.version.split()[0]}, {n} integer keys, "
          f"{args.string_keys} str keys, best of {args.repeat}")

    c_functions = []

    def build_in_c():
        adapter = lib.vesk_io_struct_vector_adapter(keys.ctypes.data, 8, 0, 8, n)
        c_functions.append(c_build(lib, adapter, lib.vesk_io_struct_vector_adapter_destroy))

    mine, theirs = fastest(args.repeat, lambda: vesk.Function(keys), build_in_c)
    report("build_u64", 1.1, mine, theirs, n, "key")

    strings = [f"{int(x):016x}" for x in rng.integers(0, 2**64, args.string_keys, dtype=numpy.uint64)]
    encoded = [s.encode() for s in strings]
    pointers = (ctypes.c_char_p * len(encoded))(*encoded)
    lengths = (ctypes.c_uint32 * len(encoded))(*map(len, encoded))

    def build_strings_in_c():
        adapter = lib.vesk_io_strings_adapter(ctypes.addressof(pointers), ctypes.addressof(lengths), len(encoded))
        lib.vesk_destroy(c_build(lib, adapter, lib.vesk_io_strings_adapter_destroy))

    mine, theirs = fastest(args.repeat, lambda: vesk.Function(strings), build_strings_in_c)
    report("build_str", 2.0, mine, theirs, len(strings), "key")
    del strings, encoded, pointers, lengths

    f = vesk.Function(keys)
    c_function = c_functions.pop()
    for other in c_functions:
        lib.vesk_destroy(other)
    positions = numpy.empty(n, dtype=numpy.uint32)

    def search_many_in_c():
        lib.vesk_search_many(c_function, keys.ctypes.data, 8, 8, n, positions.ctypes.data)

    reused = numpy.empty(n, dtype=numpy.uint32)
    mine, theirs = fastest(args.repeat, lambda: f.search_many(keys, out=reused), search_many_in_c)
    report("search_many", 1.1, mine, theirs, n, "key")
    mine, theirs = fastest(args.repeat, lambda: f.search_many(keys), search_many_in_c)
    report("search_new", 1.1, mine, theirs, n, "key")
    if not (reused == positions).all():
        sys.exit("the module and the library disagree")
    lib.vesk_destroy(c_function)

    int_keys = keys.tolist()
    table = dict(zip(int_keys, positions.tolist()))
    probe = list(int_keys)
    random.Random(1).shuffle(probe)
    mine, theirs = fastest(args.repeat, lambda: subscripts(f, probe), lambda: subscripts(table, probe))
    report("getitem", 1.5, mine, theirs, n, "lookup")
    mine, theirs = fastest(args.repeat, lambda: subscripts(f, int_keys), lambda: subscripts(table, int_keys))
    report("getitem_ordered", 1.5, mine, theirs, n, "lookup")

    if args.map_writer:
        with tempfile.TemporaryDirectory() as directory:
            bench_map_view(args, directory, table, probe, rng)
    else:
        print("mapview          skipped: no --map-writer")

    values = numpy.zeros(n, dtype=numpy.uint32)
    function_bytes = sys.getsizeof(f) + values.nbytes
    dict_bytes = sys.getsizeof(table) + sum(sys.getsizeof(k) + sys.getsizeof(v) for k, v in table.items())
    ratio = function_bytes / dict_bytes
    print(f"{'memory':16} {function_bytes / n:9.2f} vs {dict_bytes / n:9.2f} bytes/key  ratio {ratio:5.3f} "
          f"(goal <= 0.1: {'meets' if ratio <= 0.1 else 'misses'})")


def save_map(writer, path, key_type, value_type, pairs):
    """Saves pairs as a C++ vesk_hash_map<key_type, value_type> would be, with vesk_save()."""
    def token(item):
        return str(item) if isinstance(item, int) else "x" + item.encode().hex()

    text = "".join(f"{token(k)} {token(v)}\n" for k, v in pairs)
    subprocess.run([writer, key_type, value_type, path], input=text.encode(), check=True)


def compare_lookups(args, name, path, table, probe):
    """view[key] against table[key], table holding what the saved map at path holds."""
    view = vesk.MapView(path)
    if any(view[k] != table[k] for k in probe[:1000]):
        sys.exit(f"{name}: the view and the dict disagree")
    mine, theirs = medians(args.repeat, lambda: subscripts(view, probe), lambda: subscripts(table, probe))
    report(name, 1.5, mine, theirs, len(probe), "lookup")


def bench_map_view(args, directory, int_table, int_probe, rng):
    names = [f"{int(x):016x}" for x in rng.integers(0, 2**64, args.string_keys, dtype=numpy.uint64)]
    texts = {name: name[::-2] for name in names}
    numbers = {name: i for i, name in enumerate(names)}
    probe = [name.encode().decode() for name in names]  # equal strs, not the dicts' own keys
    random.Random(2).shuffle(probe)
    for name, value_type, table in (("mapview_str", "str", texts), ("mapview_str_int", "u32", numbers)):
        path = os.path.join(directory, f"{name}.map")
        save_map(args.map_writer, path, "str", value_type, table.items())
        compare_lookups(args, name, path, table, probe)
    path = os.path.join(directory, "ints.map")
    save_map(args.map_writer, path, "u64", "u32", int_table.items())
    compare_lookups(args, "mapview_int", path, int_table, int_probe)

    opens = 1000

    def open_views():
        for _ in range(opens):
            vesk.MapView(path).close()

    def open_files():
        for _ in range(opens):
            open(path, "rb").close()

    mine, theirs = medians(args.repeat, open_views, open_files)
    print(f"{'mapview_open':16} {mine / opens * 1e6:9.1f} vs {theirs / opens * 1e6:9.1f} us/open  "
          f"ratio {mine / theirs:5.2f}, a file of {os.path.getsize(path) / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()
