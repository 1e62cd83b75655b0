"""The library's lines: on standard output by default, routed to logging and back."""

from __future__ import annotations

import logging
import os
import subprocess
import sys

import pytest
from conftest import SimulatedBoard

import qevaapi

OPENED = ["lib: kovrane device is opened successfully.",
          "lib: GetModuleName() = 'QEVA-3140', ok.",
          "lib: The device is QEVA-3140."]


def test_routed_lines_are_records_without_line_ends(fresh: SimulatedBoard,
                                                    caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger=qevaapi.LOGGER_NAME)
    qevaapi.route_library_lines()
    try:
        with qevaapi.open() as board:
            fresh.fail(0x1004, -3)
            with pytest.raises(qevaapi.DriverError):
                board.watchdog_timeout
    finally:
        qevaapi.restore_library_lines()
    records = [(record.levelno, record.getMessage()) for record in caplog.records
               if record.name == qevaapi.LOGGER_NAME]
    assert records == [(logging.INFO, line) for line in OPENED] + [
        (logging.WARNING, "lib: GetWDTTimeout() failed! ret=0xfffffffd ")]


def test_restoring_gives_the_lines_back_to_standard_output(fresh: SimulatedBoard) -> None:
    script = """
import logging, sys
import qevaapi
logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(name)s|%(message)s")
qevaapi.route_library_lines()
qevaapi.open().close()
qevaapi.restore_library_lines()
qevaapi.open().close()
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, env=os.environ,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "".join(line + "\r\n" for line in OPENED).encode()
    assert result.stderr.decode().splitlines() == [f"qevaapi.lib|{line}" for line in OPENED]
