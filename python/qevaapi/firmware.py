"""Firmware update: the library's image check, its download from the checked bytes, and the
frames' CRC-16.

The image rules are the library's (``FWDL_ReadImageFile``), as qevactl's are: a whole regular
file, not empty, below 4 MiB (from there on packet numbers would repeat), with a warning for an
image whose CRC covers only its first (size mod 65536) bytes. A refused image raises before any
request, with the words qevactl uses for it.
"""

from __future__ import annotations

import ctypes
import os
import signal
import threading
import warnings
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, NamedTuple

from . import _functions
from ._library import LIBRARY
from .errors import FirmwareFileError, FlashInterrupted, ImageRefusedError, ImageRule, Status, \
    error_for

if TYPE_CHECKING:
    from .board import Board

#: Called as ``progress(packets_done, packets_total)`` on the downloading thread.
Progress = Callable[[int, int], None]


class ImageWarning(UserWarning):
    """An image the check accepts with a warning (its CRC covers only part of it)."""


class ImagePlan(NamedTuple):
    """An image the check accepted, and its download.

    Attributes:
        path: the image's path as given.
        size: its bytes.
        data_packets: size / 64 + 1.
        packets: the data packets and the final packet.
        requests: the driver requests of the download (3 into download mode, then the packets).
        image_crc: the CRC-16 value the final packet carries.
        crc_covers: the bytes that CRC covers (size mod 65536).
        warning: the check's warning, or None.
    """

    path: str
    size: int
    data_packets: int
    packets: int
    requests: int
    image_crc: int
    crc_covers: int
    warning: str | None


class FlashResult(NamedTuple):
    """A finished download.

    Attributes:
        packets: the packets sent (data packets and the final one).
        final_result: the driver's result for the final packet (0: taken). The library does not
            examine it, as the board may already be restarting.
    """

    packets: int
    final_result: int


def image_path(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> bytes:
    """The path as the library takes it; TypeError or ValueError for what cannot be one."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"the image path must be a path, not {type(path).__name__}")
    encoded = os.fsencode(path)
    if not encoded or b"\0" in encoded:
        raise ValueError(f"not a file path: {path!r}")
    return encoded


def _read(path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
          keep: bool) -> tuple[ImagePlan, ctypes._Pointer[ctypes.c_uint8] | None]:
    """Reads and checks the image; with ``keep`` also hands back the library's copy of it."""
    encoded = image_path(path)
    shown = os.fsdecode(encoded)
    check = _functions.ImageCheck()
    image = ctypes.POINTER(ctypes.c_uint8)()
    status = LIBRARY.functions.FWDL_ReadImageFile(encoded, ctypes.byref(check),
                                                  ctypes.byref(image) if keep else None)
    if status:
        kind = ImageRefusedError if status == Status.FWDL_IMAGE_REFUSED else FirmwareFileError
        raise kind(status, "FWDL_ReadImageFile", path=shown, rule=ImageRule(check.refusal),
                   reason=check.reason.decode("utf-8", "replace"))
    plan = ImagePlan(path=shown, size=check.size, data_packets=check.data_packets,
                     packets=check.packets, requests=check.requests, image_crc=check.image_crc,
                     crc_covers=check.crc_covers,
                     warning=check.warning.decode("utf-8", "replace") or None)
    return plan, image if keep else None


def check_image(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> ImagePlan:
    """Checks the image file at ``path`` as :func:`flash` does, touching no board.

    Raises :class:`FirmwareFileError` (cannot be read whole) or :class:`ImageRefusedError`
    (empty, too large), whose message names the path and the rule.
    """
    return _read(path, keep=False)[0]


@contextmanager
def _interrupts_held(interrupted: list[BaseException]) -> Iterator[None]:
    """On the main thread with Python's own SIGINT handler, a Ctrl-C is noted in ``interrupted``
    instead of raised, so that it stops the download between two packets and not inside ctypes'
    callback, where it would be lost."""
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield
        return

    def note(number: int, frame: object) -> None:
        interrupted.append(KeyboardInterrupt())

    previous = signal.signal(signal.SIGINT, note)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def flash(board: Board, path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
          progress: Progress | None = None) -> FlashResult:
    """Checks the image file at ``path`` (see :func:`check_image`) and downloads exactly the bytes
    checked (``FWDL_SendImage``); a warning of the check is issued as an :class:`ImageWarning`.

    ``progress(done, total)`` is called on this thread after each packet the board accepted. An
    exception it raises, or a KeyboardInterrupt, stops the download after the current packet:
    :class:`FlashInterrupted` is raised once the call returns, with the packet reached and how
    to recover, the exception as its cause. Another download on the board raises
    :class:`DownloadBusyError` before any request.
    """
    plan, image = _read(path, keep=True)
    try:
        if plan.warning is not None:
            warnings.warn(f"{plan.path}: {plan.warning}", ImageWarning, stacklevel=3)
        reached = [0, 0, 0]  # packets done, total, the final packet's driver result
        raised: list[BaseException] = []
        interrupted: list[BaseException] = []

        def told(done: int, total: int, final_result: int, user: int | None) -> int:
            reached[:] = done, total, final_result
            try:
                if progress is not None and not raised:
                    progress(done, total)
            except BaseException as error:  # held: nothing may unwind through the library
                raised.append(error)
            return 1 if raised or interrupted else 0

        # Referenced until the call returns: the library calls it only during the download.
        callback = _functions.DOWNLOAD_PROGRESS(told)
        with _interrupts_held(interrupted):
            status = board._functions.FWDL_SendImage(board.handle, image, plan.size, callback,
                                                     None)
    finally:
        LIBRARY.functions.FWDL_FreeImage(image)
    cause = raised[0] if raised else interrupted[0] if interrupted else None
    if status == Status.FWDL_STOPPED:
        raise FlashInterrupted(status, "FWDL_SendImage", reached[0], reached[1]) from cause
    if status:
        raise error_for(status, "FWDL_SendImage") from cause
    if cause is not None:  # after the final packet: the download is whole
        raise cause
    return FlashResult(packets=reached[1], final_result=reached[2])


def crc16(data: bytes) -> int:
    """The CRC-16/MODBUS of ``data`` (at most 65535 bytes), as the download frames carry it
    (``CRC16``; its low byte travels first)."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"data must be bytes, not {type(data).__name__}")
    block = bytes(data)
    if len(block) > 0xFFFF:
        raise ValueError(f"{len(block)} bytes: the CRC covers at most 65535")
    buffer = (ctypes.c_uint8 * max(len(block), 1)).from_buffer_copy(block or b"\0")
    trailer = (ctypes.c_uint8 * 2)()
    LIBRARY.functions.CRC16(buffer, len(block), trailer)
    return int(trailer[0] | trailer[1] << 8)
