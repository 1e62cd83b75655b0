"""The firmware download: the library's image check first (the table qevactl's tests read too),
progress, a callback that stops it, Ctrl-C, one download at a time, and the frames' CRC."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, NamedTuple

import pytest
from conftest import ROOT, SimulatedBoard

import qevaapi


def image(directory: Path, size: int, name: str = "") -> Path:
    path = directory / (name or f"image-{size}.bin")
    path.write_bytes(bytes(range(256)) * (size // 256) + bytes(range(size % 256)))
    return path


class ImageCase(NamedTuple):
    name: str
    image: str  # missing, directory, fifo or "bytes N"
    rule: str
    text: str

    def make(self, path: Path) -> None:
        if self.image == "directory":
            path.mkdir()
        elif self.image == "fifo":
            os.mkfifo(path)
        elif self.image.startswith("bytes "):
            with path.open("wb") as file:
                file.truncate(int(self.image.split()[1]))
        else:
            assert self.image == "missing", self.image


def image_cases() -> list[ImageCase]:
    lines = (ROOT / "tests" / "data" / "image_check.tsv").read_text().splitlines()
    rows = [ImageCase(*line.split("\t")) for line in lines if line and not line.startswith("#")]
    return [row._replace(text="" if row.text == "-" else row.text) for row in rows]


@pytest.mark.parametrize("row", image_cases(), ids=lambda row: row.name.replace(" ", "_"))
def test_the_image_check_says_what_qevactl_says(analog_board: Any, sim: SimulatedBoard,
                                                tmp_path: Path, row: ImageCase) -> None:
    path = tmp_path / "image"
    row.make(path)
    if row.rule == "ACCEPTED":
        plan = qevaapi.check_image(path)
        assert plan.size == int(row.image.split()[1])
        assert plan.packets == plan.size // 64 + 2
        assert plan.warning == (row.text or None)
        return
    for attempt in (qevaapi.check_image, analog_board.flash):
        with pytest.raises(qevaapi.FirmwareFileError) as raised:
            attempt(path)
        error = raised.value
        assert str(error) == f"cannot use the image {path}: {row.text}"
        assert (error.path, error.rule, error.reason) == (str(path), qevaapi.ImageRule[row.rule],
                                                          row.text)
        assert isinstance(error, qevaapi.ImageRefusedError) == (row.rule in ("EMPTY",
                                                                             "TOO_LARGE"))
    assert sim.number("bootloader.phase") == 0  # no request reached the board


@pytest.mark.parametrize("size, packets", [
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


def test_an_image_past_64_kib_is_flashed_with_a_warning(analog_board: Any, sim: SimulatedBoard,
                                                        tmp_path: Path) -> None:
    with pytest.warns(qevaapi.ImageWarning, match="covers only the first 10 bytes"):
        analog_board.flash(image(tmp_path, 65536 + 10))
    assert sim.number("bootloader.image_complete") == 1


def test_an_exception_in_progress_stops_the_download(analog_board: Any, sim: SimulatedBoard,
                                                     tmp_path: Path) -> None:
    calls = []

    def progress(done: int, total: int) -> None:
        calls.append(done)
        raise KeyError("from the progress callable")

    with pytest.raises(qevaapi.FlashInterrupted) as raised:
        analog_board.flash(image(tmp_path, 300), progress)
    error = raised.value
    assert isinstance(error.__cause__, KeyError)
    assert (error.packets_done, error.packets_total) == (1, 6)
    assert error.recovery == "the board is left in download mode: run the same flash again"
    assert calls == [1]
    assert sim.number("bootloader.image_complete") == 0
    assert sim.number("bootloader.packets") == 1  # stopped after the current packet


def test_ctrl_c_stops_the_download_after_the_current_packet(analog_board: Any,
                                                            sim: SimulatedBoard,
                                                            tmp_path: Path) -> None:
    def progress(done: int, total: int) -> None:
        if done == 3:
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(qevaapi.FlashInterrupted) as raised:
        analog_board.flash(image(tmp_path, 64 * 100), progress)
    assert isinstance(raised.value.__cause__, KeyboardInterrupt)
    assert raised.value.packets_done == 3
    assert sim.number("bootloader.packets") == 3
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert analog_board.flash(image(tmp_path, 100)).packets == 3  # the way to recover


def test_a_second_download_is_refused_while_one_runs(analog_board: Any, sim: SimulatedBoard,
                                                     tmp_path: Path) -> None:
    other = image(tmp_path, 300, "other.bin")
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    qevactl = os.environ.get("QEVACTL") or "qevactl"
    python_flash = ("import sys, qevaapi\n"
                    "with qevaapi.open() as board:\n"
                    "    try:\n"
                    "        board.flash(sys.argv[1])\n"
                    "    except qevaapi.DownloadBusyError as error:\n"
                    "        sys.exit(str(error))\n")
    seen: dict[str, subprocess.CompletedProcess[str]] = {}
    on_thread: list[BaseException] = []

    def flash_on_another_thread() -> None:  # the same board object
        try:
            analog_board.flash(other)
        except BaseException as error:
            on_thread.append(error)

    def progress(done: int, total: int) -> None:
        if done != 1:
            return
        packets = sim.number("bootloader.packets")
        thread = threading.Thread(target=flash_on_another_thread)
        thread.start()
        thread.join(timeout=60)
        seen["qevactl"] = subprocess.run(
            [sim.program, "run", "--", qevactl, "flash", "--yes", str(other)],
            capture_output=True, text=True, env=environment, timeout=60)
        seen["python"] = subprocess.run([sys.executable, "-c", python_flash, str(other)],
                                        capture_output=True, text=True, timeout=60)
        seen["packets"] = subprocess.CompletedProcess([], sim.number("bootloader.packets") -
                                                      packets)

    result = analog_board.flash(image(tmp_path, 200), progress)
    assert result.packets == 5
    assert sim.number("bootloader.image_complete") == 1
    assert seen["qevactl"].returncode == 1, seen["qevactl"].stderr
    assert ("qevactl: flash: another download holds the board; nothing was sent"
            in seen["qevactl"].stderr)
    assert seen["python"].returncode == 1, seen["python"].stderr
    assert seen["python"].stderr.strip().endswith("FWDL_SendImage: ERR_FWDL_BUSY (0x400C0006)")
    assert [type(error) for error in on_thread] == [qevaapi.DownloadBusyError], on_thread
    assert seen["packets"].returncode == 0  # none reached the board


@pytest.mark.parametrize("data, crc", [
    (b"", 0xFFFF),
    (b"123456789", 0x4B37),  # the CRC-16/MODBUS check value
    (b"\x01\x03\x00\x00\x00\x01", 0x0A84),
])
def test_crc16_is_the_librarys(data: bytes, crc: int) -> None:
    assert qevaapi.crc16(data) == crc
    with pytest.raises(ValueError):
        qevaapi.crc16(bytes(0x10000))
