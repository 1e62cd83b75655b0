"""The examples run on the simulated board and do what they say."""

from __future__ import annotations

import csv
import io
import os
import subprocess
import sys
from pathlib import Path

from conftest import ROOT, SimulatedBoard

EXAMPLES = ROOT / "python" / "examples"


def run(*arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *arguments], capture_output=True, text=True,
                          env=os.environ, timeout=60)


def test_digital_io_sets_outputs_and_shows_inputs(sim: SimulatedBoard) -> None:
    sim.reset("QEVA-3105")
    sim.run("set", "di", "4", "1")
    result = run(str(EXAMPLES / "digital_io.py"), "--set", "1=1", "--set", "3=1")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == ["QEVA-3105: inputs  00001",
                                              "QEVA-3105: outputs 0101"]
    assert sim.qevactl("do")["channels"] == [0, 1, 0, 1]
    refused = run(str(EXAMPLES / "digital_io.py"), "--set", "4=1")
    assert refused.returncode == 2 and "output channel 4 out of range" in refused.stderr


def test_analog_csv_writes_a_row_per_sample(sim: SimulatedBoard, tmp_path: Path) -> None:
    sim.reset("QEVA-3105")
    sim.run("set", "ai", "0", "2.5")
    sim.run("set", "ai", "7", "1", "--status", "1")
    result = run(str(EXAMPLES / "analog_csv.py"), "--samples", "3", "--interval", "0")
    assert result.returncode == 0, result.stderr
    rows = list(csv.reader(io.StringIO(result.stdout)))
    assert rows[0][:3] == ["time", "ai0", "status0"] and len(rows) == 4
    assert all(row[1:3] == ["2.5", "VALID"] and row[15:17] == ["", "DISABLED"]
               for row in rows[1:])


def test_flash_writes_plain_progress_lines_off_a_terminal(sim: SimulatedBoard,
                                                          tmp_path: Path) -> None:
    sim.reset("QEVA-3105")
    image = tmp_path / "image.bin"
    image.write_bytes(bytes(64 * 300))  # 302 packets
    result = run(str(EXAMPLES / "flash.py"), str(image))
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    assert "\r" not in result.stderr
    assert len(lines) == 11, lines  # 0%, every tenth, 100%
    assert lines[0].startswith("flash: 0/302 packets   0%")
    assert lines[-1].startswith("flash: 302/302 packets 100%")
    assert result.stdout.strip() == "flash: 302 packets sent; final packet result 0"
    failed = run(str(EXAMPLES / "flash.py"), str(tmp_path / "absent.bin"))
    assert failed.returncode == 1
    assert f"flash: cannot use the image {tmp_path}/absent.bin: No such file" in failed.stderr
