# SPDX-License-Identifier: MIT
"""The type stubs name what the module has, no more and no less."""
import ast
import pathlib

import vesk

STUBS = pathlib.Path(vesk.__file__).with_name("__init__.pyi")


def stub_names():
    tree = ast.parse(STUBS.read_text())
    top, methods = set(), set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top.add(node.name)
            if node.name == "Function":
                methods = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        elif isinstance(node, ast.FunctionDef):
            top.add(node.name)
    return {name for name in top if not name.startswith("_") or name == "__version__"}, methods


def test_stubs_match_the_module():
    top, methods = stub_names()
    assert top == set(vesk.__all__)
    public = {name for name in vesk.Function.__dict__ if not name.startswith("_")}
    assert methods - {"__init__", "__getitem__", "__len__", "__bytes__"} == public
    assert all(hasattr(vesk.Function, name) for name in methods)
