"""Every status code has its exception class, each raised by the call that returned it."""

from __future__ import annotations

import ctypes
from pathlib import Path
from typing import Any

import pytest
from conftest import SimulatedBoard

import qevaapi
from qevaapi import errors

DO_SET_VALUE, FWDL_CHANGE_MODE, FWDL_TRANSMIT = 0x1009, 0x1030, 0x1033


@pytest.mark.parametrize("status, kind, name", [
    (0x400A0001, qevaapi.NullArgumentError, "ERR_NULL_ARGUMENT"),
    (0x40080006, qevaapi.InvalidParameterError, "ERR_INVALID_PARAMETER"),
    (0x40000002, qevaapi.DeviceNotSupportedError, "ERR_DEVICE_NOT_SUPPORTED"),
    (0x400C0002, qevaapi.FirmwareFileError, "ERR_FWDL_FILE_OPEN"),
    (0x400C0003, qevaapi.EnterDownloadError, "ERR_FWDL_ENTER_DOWNLOAD"),
    (0x400C0004, qevaapi.ChecksumError, "ERR_FWDL_CHECKSUM"),
    (0x400C0005, qevaapi.TransferError, "ERR_FWDL_TRANSFER"),
    (-1, qevaapi.DriverError, None),
    (0x400C0006, qevaapi.DownloadBusyError, "ERR_FWDL_BUSY"),
    (0x400C0007, qevaapi.ImageRefusedError, "ERR_FWDL_IMAGE_REFUSED"),
    (0x400C0008, qevaapi.FlashInterrupted, "ERR_FWDL_STOPPED"),
    (0x400C0009, qevaapi.DriverError, None),
])
def test_each_status_has_its_class_name_and_message(status: int, kind: type[Exception],
                                                    name: str | None) -> None:
    with pytest.raises(kind) as raised:
        errors.check(status, "Some_Function")
    error = raised.value
    assert isinstance(error, qevaapi.QevaError)
    assert (error.status, error.name, error.function) == (status, name, "Some_Function")
    assert str(error) == (f"Some_Function: {name} (0x{status:08X})" if name else
                          f"Some_Function: status {status} (0x{status & 0xFFFFFFFF:08X})")


def test_status_names_are_the_headers() -> None:
    header = (Path(__file__).resolve().parents[2] / "include" / "qevaapi.h").read_text()
    for status in qevaapi.Status:
        assert f"#define ERR_{status.name} 0x{status.value:08X}" in header


def test_the_library_returns_what_the_classes_stand_for(analog_board: Any, sim: SimulatedBoard,
                                                        tmp_path: Path) -> None:
    functions, handle = analog_board._functions, analog_board.handle
    # The package never passes a null pointer or a count the library refuses: only direct
    # calls reach these two.
    with pytest.raises(qevaapi.NullArgumentError, match="GetModuleName"):
        errors.check(functions.GetModuleName(handle, None), "GetModuleName")
    values, statuses = (ctypes.c_float * 8)(), (ctypes.c_uint8 * 8)()
    with pytest.raises(qevaapi.InvalidParameterError):
        errors.check(functions.AI_GetFloatValues(handle, 9, values, statuses),
                     "AI_GetFloatValues")

    with pytest.raises(qevaapi.FirmwareFileError, match="absent.bin: No such file"):
        analog_board.flash(tmp_path / "absent.bin")
    image = tmp_path / "image.bin"
    image.write_bytes(bytes(200))
    sim.fail(FWDL_CHANGE_MODE, -5)
    with pytest.raises(qevaapi.EnterDownloadError):
        analog_board.flash(image)
    sim.run("fail", "--clear")
    sim.fail(FWDL_TRANSMIT, -5, once=True)
    with pytest.raises(qevaapi.TransferError):
        analog_board.flash(image)
    sim.fail(DO_SET_VALUE, -22)
    with pytest.raises(qevaapi.DriverError) as raised:
        analog_board.do[0] = True
    assert (raised.value.status, raised.value.function) == (-22, "DO_SetValue")
    assert "DO_SetValue: status -22 (0xFFFFFFEA)" == str(raised.value)


@pytest.mark.parametrize("environment, state, message", [
    # No node: the likely cause is named.
    ({"KOVRANE_SIM_NO_NODE": "1", "KOVRANE_SIM_STATE": ""}, None,
     "QevaIO_Open: cannot open /dev/kovrane: No such file or directory: is the kovrane driver "
     "loaded?"),
    # A node that is refused (here the simulator refused its state file) is no driver question.
    ({}, "not a state file\n", "QevaIO_Open: cannot open /dev/kovrane: Input/output error"),
])
def test_an_unavailable_board_names_the_node_and_the_likely_cause(
        fresh: SimulatedBoard, tmp_path: Path, environment: dict[str, str],
        state: str | None, message: str) -> None:
    fresh.run("run", "--", "true")  # the state file exists
    import os
    import subprocess
    import sys
    if state is not None:
        refused = tmp_path / "refused.state"
        refused.write_text(state)
        environment = dict(environment, KOVRANE_SIM_STATE=str(refused))
    result = subprocess.run(
        [sys.executable, "-c", "import qevaapi\ntry:\n    qevaapi.open()\n"
         "except qevaapi.BoardUnavailableError as e:\n    print(e.function, e.status, e.node)\n"
         "    print(e)"],
        env=dict(os.environ, **environment), capture_output=True, text=True, timeout=60)
    assert result.stdout.splitlines() == ["QevaIO_Open -1 /dev/kovrane", message]
