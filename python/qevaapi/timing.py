"""Input filter widths and pulse outputs of the digital channels, and output diagnostics."""

from __future__ import annotations

from typing import NamedTuple

from ._records import FLAG, INT32, RecordTable


class FilterWidths(NamedTuple):
    """An input filter's minimum signal widths (board units)."""

    high: int
    low: int


class PulseTiming(NamedTuple):
    """A pulse output's widths and delays (board units)."""

    high_width: int
    low_width: int
    high_to_low_delay: int
    low_to_high_delay: int


class PulseCount(NamedTuple):
    """A pulse output's count of pulses and its continue flag (``continuous``: pulse without
    end)."""

    continuous: bool
    pulses: int


class InputFilters(RecordTable[FilterWidths]):
    """The inputs' filter widths: ``board.filter[2] = FilterWidths(10, 20)`` (qevactl
    ``filter``)."""

    kind = "input"
    record = FilterWidths
    fields = (INT32, INT32)
    getter, setter = "DI_GetDiFilterMiniSignalWidth", "DI_SetDiFilterMiniSignalWidth"
    get_all, set_all_function = ("DI_GetDiFilterMiniSignalWidthAll",
                                 "DI_SetDiFilterMiniSignalWidthAll")


class PulseTimings(RecordTable[PulseTiming]):
    """The outputs' pulse widths and delays: ``board.pulse[1]`` (qevactl ``pulse``)."""

    kind = "output"
    record = PulseTiming
    fields = (INT32, INT32, INT32, INT32)
    getter, setter = ("DO_GetPulseOutputWidthAndDelayTime",
                      "DO_SetPulseOutputWidthAndDelayTime")
    get_all, set_all_function = ("DO_GetPulseOutputWidthAndDelayTimeAll",
                                 "DO_SetPulseOutputWidthAndDelayTimeAll")


class PulseCounts(RecordTable[PulseCount]):
    """The outputs' pulse counts: ``board.pulse_count[1]`` (qevactl ``pulse-count``)."""

    kind = "output"
    record = PulseCount
    fields = (FLAG, INT32)
    getter, setter = "DO_GetPulseOutputCount", "DO_SetPulseOutputCount"
    get_all, set_all_function = "DO_GetPulseOutputCountAll", "DO_SetPulseOutputCountAll"
