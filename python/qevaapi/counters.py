"""Input counters and alarm latches, per digital input channel."""

from __future__ import annotations

import ctypes
from collections.abc import Iterable
from ctypes import byref, c_uint8, c_uint32
from typing import NamedTuple

from ._tables import ChannelTable
from .errors import check


class CounterState(NamedTuple):
    """An input counter: whether it runs, and its value."""

    counting: bool
    value: int


class LatchState(NamedTuple):
    """An input's alarm latch: ``latched`` when ``status`` (the board's byte) is not 0."""

    latched: bool
    status: int


def _clear_flags(table: ChannelTable[CounterState] | ChannelTable[LatchState],
                 channels: Iterable[int] | None) -> ctypes.Array[c_uint8]:
    """The clearing wrappers' flag per input: 1 for each of ``channels`` (default: all)."""
    chosen = (set(range(len(table))) if channels is None
              else {table._channel(channel) for channel in channels})
    return (c_uint8 * len(table))(*(channel in chosen for channel in range(len(table))))


class Counters(ChannelTable[CounterState]):
    """The inputs' counters: ``board.counter[0]``, ``board.counter.start(0)`` (qevactl
    ``counter``)."""

    kind = "input"

    def _get(self, channel: int) -> CounterState:
        board = self._board
        counting, value = c_uint8(), c_uint32()
        check(board._functions.CNT_GetStatus(board.handle, channel, byref(counting)),
              "CNT_GetStatus")
        check(board._functions.CNT_GetValue(board.handle, channel, byref(value)), "CNT_GetValue")
        return CounterState(counting=bool(counting.value), value=value.value)

    def read_all(self) -> list[CounterState]:
        """Every counter, input 0 first (``CNT_GetStatusAll``, ``CNT_GetValueAll``)."""
        board = self._board
        count = len(self)
        counting, values = (c_uint8 * count)(), (c_uint32 * count)()
        check(board._functions.CNT_GetStatusAll(board.handle, count, counting),
              "CNT_GetStatusAll")
        check(board._functions.CNT_GetValueAll(board.handle, count, values), "CNT_GetValueAll")
        return [CounterState(bool(run), value) for run, value in zip(counting, values)]

    def _run(self, channel: int, counting: bool) -> None:
        number = self._channel(channel)
        board = self._board
        check(board._functions.CNT_SetStatus(board.handle, number, counting), "CNT_SetStatus")

    def start(self, channel: int) -> None:
        """Starts the input's counter."""
        self._run(channel, True)

    def stop(self, channel: int) -> None:
        """Stops the input's counter."""
        self._run(channel, False)

    def clear(self, channel: int) -> None:
        """Sets the input's counter to 0."""
        number = self._channel(channel)
        board = self._board
        check(board._functions.CNT_Clear(board.handle, number), "CNT_Clear")

    def set_counting_all(self, counting: Iterable[bool]) -> None:
        """Starts (True) or stops (False) every counter, input 0 first (``CNT_SetStatusAll``)."""
        flags = [bool(flag) for flag in self._values_for_all(counting)]
        board = self._board
        check(board._functions.CNT_SetStatusAll(board.handle, len(flags),
                                                (c_uint8 * len(flags))(*flags)),
              "CNT_SetStatusAll")

    def clear_all(self, channels: Iterable[int] | None = None) -> None:
        """Clears the counters of ``channels`` (default: every input) with ``CNT_ClearAll``."""
        flags = _clear_flags(self, channels)
        board = self._board
        check(board._functions.CNT_ClearAll(board.handle, len(self), flags), "CNT_ClearAll")


class AlarmLatches(ChannelTable[LatchState]):
    """The inputs' alarm latches: ``board.alarm[2].latched``, ``board.alarm.clear(2)`` (qevactl
    ``alarm``)."""

    kind = "input"

    def _get(self, channel: int) -> LatchState:
        board = self._board
        status = c_uint8()
        check(board._functions.ALM_GetLatchStatus(board.handle, channel, byref(status)),
              "ALM_GetLatchStatus")
        return LatchState(latched=status.value != 0, status=status.value)

    def read_all(self) -> list[LatchState]:
        """Every latch, input 0 first (``ALM_GetLatchStatusAll``)."""
        board = self._board
        statuses = (c_uint8 * len(self))()
        check(board._functions.ALM_GetLatchStatusAll(board.handle, len(self), statuses),
              "ALM_GetLatchStatusAll")
        return [LatchState(status != 0, status) for status in statuses]

    def clear(self, channel: int) -> None:
        """Clears the input's alarm latch."""
        number = self._channel(channel)
        board = self._board
        check(board._functions.ALM_SetLatchClear(board.handle, number), "ALM_SetLatchClear")

    def clear_all(self, channels: Iterable[int] | None = None) -> None:
        """Clears the latches of ``channels`` (default: every input) with
        ``ALM_SetLatchClearAll``."""
        flags = _clear_flags(self, channels)
        board = self._board
        check(board._functions.ALM_SetLatchClearAll(board.handle, len(self), flags),
              "ALM_SetLatchClearAll")
