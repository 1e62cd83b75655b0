"""Analog inputs: readings with their status, input ranges, the enable mask and the board's
conditioning (auto filter and its scan, burnout detection, integration mode)."""

from __future__ import annotations

import ctypes
import enum
import struct
import time
from collections.abc import Callable, Iterable
from ctypes import byref, c_float, c_int, c_uint8
from typing import TYPE_CHECKING, NamedTuple

from . import _checks
from ._tables import ChannelTable
from .errors import check

if TYPE_CHECKING:
    from .board import Board

#: Readings in the library's block request (``QEVA_AI_BLOCK_SIZE``).
BLOCK_SIZE = 8
#: The bits of the module configuration byte that hold the integration mode.
INTEGRATION_MODE_BITS = 0xA0
FILTER_RATES = (1, 9)


class AnalogStatus(enum.IntEnum):
    """A reading's status. Other non-zero values are the board's own and appear as members
    named ``STATUS_<n>``."""

    VALID = 0
    DISABLED = 1  # the channel is not enabled
    OPEN_INPUT = 2  # burnout detection found the input open
    NO_READING = 255  # the library obtained no reading

    @classmethod
    def _missing_(cls, value: object) -> AnalogStatus | None:
        if isinstance(value, int) and 0 <= value <= 255:
            member = int.__new__(cls, value)
            member._name_ = f"STATUS_{value}"
            member._value_ = value
            return member
        return None


_STATUSES = tuple(AnalogStatus(status) for status in range(256))
_new_tuple = tuple.__new__


class _Block(ctypes.Structure):
    """The readings and statuses of one block request, side by side."""

    _fields_ = [("values", c_float * BLOCK_SIZE), ("statuses", c_uint8 * BLOCK_SIZE)]


_BLOCK_LAYOUT = struct.Struct(f"{BLOCK_SIZE}f{BLOCK_SIZE}B")
assert _BLOCK_LAYOUT.size == ctypes.sizeof(_Block)


class Reading(NamedTuple):
    """An analog reading: ``value`` is 0.0 unless ``status`` is VALID."""

    value: float
    status: AnalogStatus

    @property
    def valid(self) -> bool:
        """Whether ``value`` holds a reading."""
        return self.status == AnalogStatus.VALID


class AnalogBlock(NamedTuple):
    """All analog readings of one block request as two columns, input 0 first."""

    values: tuple[float, ...]
    statuses: tuple[AnalogStatus, ...]


class AutoFilter(NamedTuple):
    """The auto filter setting: the enable byte (0: off) and the filter rate (1 to 9)."""

    enabled: int
    rate: int


class InputRanges(ChannelTable[int]):
    """The analog inputs' range codes (the board's codes): ``board.ai.range[2] = 3`` (qevactl
    ``ai range``)."""

    kind = "analog input"

    def _get(self, channel: int) -> int:
        board = self._board
        code = c_uint8()
        check(board._functions.AI_GetInputRange(board.handle, channel, byref(code)),
              "AI_GetInputRange")
        return code.value

    def __setitem__(self, channel: int, code: int) -> None:
        """Sets one input's range code (0 to 255)."""
        number = self._channel(channel)
        code = _checks.integer(code, "range code", _checks.UINT8)
        board = self._board
        check(board._functions.AI_SetInputRange(board.handle, number, code), "AI_SetInputRange")

    def read_all(self) -> list[int]:
        """Every input's range code (``AI_GetInputRangeAll``)."""
        board = self._board
        codes = (c_uint8 * len(self))()
        check(board._functions.AI_GetInputRangeAll(board.handle, len(self), codes),
              "AI_GetInputRangeAll")
        return list(codes)

    def set_all(self, codes: Iterable[int]) -> None:
        """Sets one range code per input, input 0 first (``AI_SetInputRangeAll``)."""
        values = [_checks.integer(code, "range code", _checks.UINT8)
                  for code in self._values_for_all(codes)]
        board = self._board
        check(board._functions.AI_SetInputRangeAll(board.handle, len(values),
                                                   (c_uint8 * len(values))(*values)),
              "AI_SetInputRangeAll")


class AnalogInputs(ChannelTable[Reading]):
    """The analog inputs: ``board.ai[2]`` is one reading, ``board.ai.read()`` all of them with
    one block request (qevactl ``ai``)."""

    kind = "analog input"

    def __init__(self, board: Board) -> None:
        super().__init__(board)
        #: The input range codes.
        self.range = InputRanges(board)

    def _get(self, channel: int) -> Reading:
        board = self._board
        value, status = c_float(), c_uint8()
        check(board._functions.AI_GetFloatValue(board.handle, channel, byref(value),
                                                byref(status)), "AI_GetFloatValue")
        return Reading(value.value, _STATUSES[status.value])

    def read_block(self) -> AnalogBlock:
        """Every input's value and status, input 0 first, with one ``AI_GetFloatValues``: the
        quickest bulk read (no object per reading)."""
        count = min(self._total.value, BLOCK_SIZE)
        if count == 0:
            return _new_tuple(AnalogBlock, ((), ()))
        board = self._board
        block = _Block()
        check(board._functions.AI_GetFloatValues(board.handle, count, block.values,
                                                 block.statuses), "AI_GetFloatValues")
        numbers = _BLOCK_LAYOUT.unpack_from(block)
        return _new_tuple(AnalogBlock, (numbers[:count], tuple(
            map(_STATUSES.__getitem__, numbers[BLOCK_SIZE:BLOCK_SIZE + count]))))

    def read(self) -> list[Reading]:
        """Every input's reading, input 0 first, with one ``AI_GetFloatValues``."""
        values, statuses = self.read_block()
        return [Reading(value, status) for value, status in zip(values, statuses)]

    read_all = read

    def _byte(self, function: str) -> int:
        board = self._board
        byte = c_uint8()
        check(getattr(board._functions, function)(board.handle, byref(byte)), function)
        return byte.value

    def _number(self, function: str) -> int:
        board = self._board
        number = c_int()
        check(getattr(board._functions, function)(board.handle, byref(number)), function)
        return number.value

    def _send(self, function: str, *values: int) -> None:
        board = self._board
        check(getattr(board._functions, function)(board.handle, *values), function)

    @property
    def enabled_mask(self) -> int:
        """The channel enable mask, bit n for input n (qevactl ``ai enable``)."""
        return self._byte("AI_GetChannelEnabled")

    @enabled_mask.setter
    def enabled_mask(self, mask: int) -> None:
        self._send("AI_SetChannelEnabled", _checks.integer(mask, "enable mask", _checks.UINT8))

    @property
    def filter(self) -> AutoFilter:
        """The auto filter's enable byte and rate (qevactl ``ai filter``); a rate outside 1 to 9
        is refused rather than clamped."""
        board = self._board
        enabled, rate = c_uint8(), c_int()
        check(board._functions.AI_GetAutoFilterEnabled(board.handle, byref(enabled), byref(rate)),
              "AI_GetAutoFilterEnabled")
        return AutoFilter(enabled.value, rate.value)

    @filter.setter
    def filter(self, setting: AutoFilter) -> None:
        if not isinstance(setting, AutoFilter):
            raise TypeError(f"the filter setting must be an AutoFilter, "
                            f"not {type(setting).__name__}")
        self._send("AI_SetAutoFilterEnabled",
                   _checks.integer(setting.enabled, "filter enable byte", _checks.UINT8),
                   _checks.integer(setting.rate, "filter rate", FILTER_RATES))

    def start_filter_scan(self) -> None:
        """Starts the board's auto filter scan (``AI_SetAutoFilter``)."""
        self._send("AI_SetAutoFilter")

    @property
    def filter_progress(self) -> int:
        """The running scan's progress in percent."""
        return self._number("AI_GetAutoFilterProgress")

    @property
    def filter_sample_rate(self) -> int:
        """The sample rate the last finished scan found."""
        return self._number("AI_GetAutoFilterSampleRate")

    def scan_filter(self, progress: Callable[[int], None] | None = None, *,
                    interval: float = 1.0, timeout: float | None = None) -> int:
        """Runs a whole auto filter scan and returns the sample rate it found (qevactl
        ``ai filter scan``).

        Polls the progress every ``interval`` seconds, calling ``progress(percent)`` after each
        poll, until it reaches 100. With a ``timeout`` (seconds) a scan that has not finished
        by then raises TimeoutError (the board goes on scanning).
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        self.start_filter_scan()
        while True:
            percent = self.filter_progress
            if progress is not None:
                progress(percent)
            if percent >= 100:
                return self.filter_sample_rate
            if deadline is not None and time.monotonic() + interval > deadline:
                raise TimeoutError(f"the auto filter scan stood at {percent}% after {timeout} s")
            time.sleep(interval)

    @property
    def burnout_detect(self) -> bool:
        """Whether burnout detection is on (qevactl ``ai burnout --detect``)."""
        return self._byte("AI_GetBurnoutDetect") != 0

    @burnout_detect.setter
    def burnout_detect(self, on: bool) -> None:
        self._send("AI_SetBurnoutDetect", int(_checks.flag(on, "burnout detection")))

    @property
    def burnout_value(self) -> int:
        """The burnout value byte (qevactl ``ai burnout --value``)."""
        return self._byte("AI_GetBurnoutValue")

    @burnout_value.setter
    def burnout_value(self, value: int) -> None:
        self._send("AI_SetBurnoutValue", _checks.integer(value, "burnout value", _checks.UINT8))

    @property
    def integration_mode(self) -> int:
        """The integration mode: bits 7 and 5 (0xA0) of the module configuration byte
        (qevactl ``ai integration``); a mode with any other bit set is refused."""
        return self._byte("AI_GetIntegrationMode")

    @integration_mode.setter
    def integration_mode(self, mode: int) -> None:
        mode = _checks.integer(mode, "integration mode", _checks.UINT8)
        if mode & ~INTEGRATION_MODE_BITS:
            raise ValueError(f"integration mode 0x{mode:02x} has bits outside 0xa0")
        self._send("AI_SetIntegrationMode", mode)
