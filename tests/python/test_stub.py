"""The installed stub (__init__.pyi) describes the module as it is: every public name
and member, checked by mypy's stubtest when Debian's python3-mypy is there and by
the names alone otherwise."""
import ast
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import korvane

PACKAGE = Path(korvane.__file__).resolve().parent
ALLOWLIST = Path(__file__).with_name("stubtest-allowlist.txt")


def test_stub_and_marker_are_beside_the_module():
    assert (Path(korvane.__file__).parent / "__init__.pyi").is_file()
    assert (Path(korvane.__file__).parent / "py.typed").is_file()


def test_stubtest(tmp_path):
    pytest.importorskip("mypy.stubtest")
    p = subprocess.run([sys.executable, "-m", "mypy.stubtest", "korvane", "--allowlist", str(ALLOWLIST)],
                       cwd=Path(korvane.__file__).parent.parent, capture_output=True, text=True,
                       env={**os.environ, "MYPY_CACHE_DIR": str(tmp_path)})
    assert p.returncode == 0, p.stdout + p.stderr


def test_stub_names_every_public_attribute():
    tree = ast.parse((Path(korvane.__file__).parent / "__init__.pyi").read_text())
    top = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            top[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            top[node.target.id] = node
    assert set(korvane.__all__) <= set(top) and "__version__" in top
    for name in korvane.__all__:
        item = getattr(korvane, name)
        if not inspect.isclass(item) or issubclass(item, BaseException):
            continue
        stubbed = {n.name for n in top[name].body if isinstance(n, ast.FunctionDef)} | \
                  {n.target.id for n in top[name].body if isinstance(n, ast.AnnAssign)}
        public = {a for a in vars(item) if not a.startswith("_")}
        assert public <= stubbed, f"{name}: {public - stubbed}"


def test_stub_offers_the_formats_a_recording_writes():
    # The stub spells record_to_folder's formats out for type checkers: the table's rows that write records.
    tree = ast.parse((Path(korvane.__file__).parent / "__init__.pyi").read_text())
    function = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "record_to_folder")
    annotation = next(a.annotation for a in function.args.args if a.arg == "format")
    assert isinstance(annotation, ast.Subscript) and annotation.value.id == "Literal"
    stubbed = [e.value for e in annotation.slice.elts]
    assert sorted(stubbed) == sorted(f["id"] for f in korvane.formats() if f["save"])
