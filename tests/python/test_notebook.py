"""examples/quickstart.ipynb runs as a user runs it (jupyter-nbconvert --execute, Debian's
kernel) against korvane-sim, and shows what it says it shows."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, SIM

NOTEBOOK = Path(__file__).resolve().parents[2] / "examples/quickstart.ipynb"


def test_quickstart_notebook(tmp_path):
    nbformat = pytest.importorskip("nbformat")
    if not shutil.which("jupyter-nbconvert"):
        pytest.skip("jupyter-nbconvert is not installed")
    out = tmp_path / "executed.ipynb"
    env = {**os.environ, "KORVANE_SIM": str(SIM.resolve()), "PYTHONPATH": str((BUILD / "python").resolve()),
           "QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": str(tmp_path), "PYDEVD_DISABLE_FILE_VALIDATION": "1"}
    p = subprocess.run(["jupyter-nbconvert", "--to", "notebook", "--execute", "--ExecutePreprocessor.timeout=300",
                        str(NOTEBOOK), "--output", str(out)], env=env, cwd=tmp_path, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr[-3000:]
    nb = nbformat.read(out, as_version=4)
    text, kinds = [], set()
    for cell in nb.cells:
        for o in cell.get("outputs", []):
            assert o.output_type != "error", o
            if o.output_type == "stream":
                assert o.name == "stdout", o.text
                text.append(o.text)
            kinds.update(o.get("data", {}))
            text.append(o.get("data", {}).get("text/plain", ""))
    shown = "\n".join(text)
    assert "image/png" in kinds and "text/html" in kinds  # the record's picture, the Dataset
    for line in ("<korvane.Instrument VX2204A on TCPIP0::127.0.0.1::", "CH1 displayed: ON", "CH2: 1000.0 Hz",
                 "numpy agrees: True", "CH2 peak: 1000 Hz", "decoded: HelloHello", "M1 = CH1-CH2",
                 "loop of loads agrees: True", "Dimensions:   (record: 6, time: 100000)"):
        assert line in shown, line
