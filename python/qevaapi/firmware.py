"""Firmware update through the library's download with progress, and the frames' CRC-16."""

from __future__ import annotations

import ctypes
import os
from collections.abc import Callable
from typing import TYPE_CHECKING, NamedTuple

from . import _functions
from ._library import LIBRARY
from .errors import check

if TYPE_CHECKING:
    from .board import Board

#: Called as ``progress(packets_done, packets_total)`` on the downloading thread.
Progress = Callable[[int, int], None]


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


def flash(board: Board, path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
          progress: Progress | None = None) -> FlashResult:
    """Downloads the image file at ``path`` (``FWDL_SendBinaryDataWithProgress``).

    ``progress(done, total)`` is called on this thread after each packet the board accepted.
    The download cannot be cancelled: an exception raised by ``progress`` is held and raised
    after the download ends (after a library failure it is chained to that error).
    """
    encoded = image_path(path)
    packets = [0, 0]
    raised: list[BaseException] = []

    def told(done: int, total: int, final_result: int, user: int | None) -> None:
        packets[0], packets[1] = total, final_result
        if progress is not None and not raised:
            try:
                progress(done, total)
            except BaseException as error:  # held: nothing may unwind through the library
                raised.append(error)

    # Referenced until the call returns: the library calls it only during the download.
    callback = _functions.PROGRESS_CALLBACK(told)
    status = board._functions.FWDL_SendBinaryDataWithProgress(board.handle, encoded, callback,
                                                               None)
    try:
        check(status, "FWDL_SendBinaryDataWithProgress")
    except BaseException as error:
        if raised:
            raise error from raised[0]
        raise
    if raised:
        raise raised[0]
    return FlashResult(packets=packets[0], final_result=packets[1])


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
