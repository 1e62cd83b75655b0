"""The first example of docs/python.md runs as written on every model."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import pytest
from conftest import ROOT, SimulatedBoard


@pytest.mark.parametrize("model", ["QEVA-3120", "QEVA-3140", "QEVA-3105"])
def test_the_first_example_runs_on_every_model(sim: SimulatedBoard, model: str) -> None:
    page = (ROOT / "docs" / "python.md").read_text()
    example = re.search(r"```python\n(.*?)```", page, re.DOTALL)
    assert example is not None
    sim.reset(model)
    sim.run("set", "di", "3", "1")
    result = subprocess.run([sys.executable, "-c", example.group(1)], capture_output=True,
                            text=True, env=os.environ, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(model + " "), result.stdout
    assert sim.qevactl("do")["channels"][1] == 1
