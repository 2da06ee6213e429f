# SPDX-License-Identifier: MIT
"""The type stubs name what the module has, no more and no less."""
import ast
import pathlib

import vesk

STUBS = pathlib.Path(vesk.__file__).with_name("__init__.pyi")


def stub_names():
    tree = ast.parse(STUBS.read_text())
    top, methods = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top.add(node.name)
            methods[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        elif isinstance(node, ast.FunctionDef):
            top.add(node.name)
    return {name for name in top if not name.startswith("_") or name == "__version__"}, methods


# The dunders each class's stubs may name beside its public methods.
DUNDERS = {"__init__", "__getitem__", "__len__", "__bytes__", "__contains__", "__iter__", "__enter__", "__exit__"}


def public_names(cls):
    return {name for name in dir(cls) if not name.startswith("_") and name not in dir(object)}


def test_stubs_match_the_module():
    top, methods = stub_names()
    assert top == set(vesk.__all__)
    for name in ("Function", "MapView"):
        cls = getattr(vesk, name)
        assert methods[name] - DUNDERS == public_names(cls), name
        assert all(hasattr(cls, method) for method in methods[name]), name
