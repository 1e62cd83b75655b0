"""The firmware download with progress, and the CRC of its frames."""

from __future__ import annotations

import threading
from pathlib import Path
from typing import Any

import pytest
from conftest import SimulatedBoard

import qevaapi


def image(directory: Path, size: int) -> Path:
    path = directory / f"image-{size}.bin"
    path.write_bytes(bytes(range(256)) * (size // 256) + bytes(range(size % 256)))
    return path


@pytest.mark.parametrize("size, packets", [
    (0, 2),  # an empty data packet and the final packet
    (64, 3),  # a full data packet, the empty one that ends the image, the final packet
    (200, 5),
])
def test_flash_reports_each_packet_on_the_calling_thread(analog_board: Any, sim: SimulatedBoard,
                                                         tmp_path: Path, size: int,
                                                         packets: int) -> None:
    told: list[tuple[int, int, int]] = []
    result = analog_board.flash(image(tmp_path, size),
                                lambda done, total: told.append(
                                    (done, total, threading.get_ident())))
    me = threading.get_ident()
    assert told == [(done, packets, me) for done in range(1, packets + 1)]
    assert result == qevaapi.FlashResult(packets=packets, final_result=0)
    assert sim.number("bootloader.image_complete") == 1


def test_a_failing_progress_callable_does_not_stop_the_download(
        analog_board: Any, sim: SimulatedBoard, tmp_path: Path) -> None:
    calls = []

    def progress(done: int, total: int) -> None:
        calls.append(done)
        raise KeyError("from the progress callable")

    with pytest.raises(KeyError, match="from the progress callable"):
        analog_board.flash(image(tmp_path, 300), progress)
    assert calls == [1]  # not called again after it raised
    assert sim.number("bootloader.image_complete") == 1


def test_a_progress_error_is_chained_to_a_failed_download(analog_board: Any,
                                                          sim: SimulatedBoard,
                                                          tmp_path: Path) -> None:
    def progress(done: int, total: int) -> None:
        sim.fail(0x1033, -5, once=True)  # the next packet fails
        raise KeyError("told first")

    with pytest.raises(qevaapi.TransferError) as raised:
        analog_board.flash(image(tmp_path, 300), progress)
    assert isinstance(raised.value.__cause__, KeyError)
    assert sim.number("bootloader.image_complete") == 0


@pytest.mark.parametrize("data, crc", [
    (b"", 0xFFFF),
    (b"123456789", 0x4B37),  # the CRC-16/MODBUS check value
    (b"\x01\x03\x00\x00\x00\x01", 0x0A84),
])
def test_crc16_is_the_librarys(data: bytes, crc: int) -> None:
    assert qevaapi.crc16(data) == crc
    with pytest.raises(ValueError):
        qevaapi.crc16(bytes(0x10000))
