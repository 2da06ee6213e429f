// SPDX-License-Identifier: MIT
// vesk.shard_of() and vesk.join(): key sets split into shards, built apart and joined.
#ifndef VESK_PYTHON_SHARDS_H
#define VESK_PYTHON_SHARDS_H

#include <Python.h>

namespace vesk_python {

// The module's functions shard_of and join, ended by an empty entry.
extern PyMethodDef shard_functions[];

}  // namespace vesk_python

#endif  // VESK_PYTHON_SHARDS_H
