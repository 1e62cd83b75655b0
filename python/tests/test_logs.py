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


def test_lines_are_records_without_line_ends_from_import(fresh: SimulatedBoard,
                                                          caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger=qevaapi.LOGGER_NAME)
    with qevaapi.open() as board:
        fresh.fail(0x1004, -3)
        with pytest.raises(qevaapi.DriverError):
            board.watchdog_timeout
    records = [(record.levelno, record.getMessage()) for record in caplog.records
               if record.name == qevaapi.LOGGER_NAME]
    assert records == [(logging.INFO, line) for line in OPENED] + [
        (logging.WARNING, "lib: GetWDTTimeout() failed! ret=0xfffffffd ")]


def run_script(script: str) -> subprocess.CompletedProcess[bytes]:
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, env=os.environ,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return result


def test_standard_output_holds_no_library_line_unless_restored(fresh: SimulatedBoard) -> None:
    # Nothing configured: no line anywhere, not even a failure's through logging's last resort.
    fresh.fail(0x1004, -3)
    quiet = run_script("""
import qevaapi
with qevaapi.open() as board:
    try:
        board.watchdog_timeout
    except qevaapi.DriverError:
        print("refused")
""")
    assert (quiet.stdout, quiet.stderr) == (b"refused\n", b"")
    routed = run_script("""
import logging, sys
import qevaapi
logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(name)s|%(message)s")
qevaapi.open().close()
qevaapi.restore_library_lines()
qevaapi.open().close()
qevaapi.route_library_lines()
qevaapi.open().close()
""")
    assert routed.stdout == "".join(line + "\r\n" for line in OPENED).encode()
    assert routed.stderr.decode().splitlines() == [f"qevaapi.lib|{line}" for line in OPENED * 2]
