# SPDX-License-Identifier: MIT
"""The README's Python example runs as printed."""
import os
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_the_readme_example_runs(tmp_path, monkeypatch):
    text = README.read_text()
    example = re.search(r"<!-- python test: the example -->\n```python\n(.*?)```", text, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    exec(compile(example, str(README), "exec"), {})
    assert os.path.exists(tmp_path / "keys.vesk")
