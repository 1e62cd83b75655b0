"""Bad channels and values are refused before any library call."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from conftest import Recorder

import qevaapi
from qevaapi import AutoFilter, ChannelConfig, FilterWidths, PulseCount, PulseTiming

# (what is tried on an open QEVA-3105: 5 inputs, 4 outputs, 8 analog inputs; the error)
REFUSED: dict[str, tuple[Callable[[Any], object], type[Exception]]] = {
    "input past the last": (lambda board: board.di[5], IndexError),
    "negative input": (lambda board: board.di[-1], IndexError),
    "input as text": (lambda board: board.di["0"], TypeError),
    "input as bool": (lambda board: board.counter[True], TypeError),
    "output past the last": (lambda board: board.do.__setitem__(4, True), IndexError),
    "output value 2": (lambda board: board.do.__setitem__(0, 2), ValueError),
    "output value text": (lambda board: board.do.__setitem__(0, "on"), TypeError),
    "output word too wide": (lambda board: board.do.write(0x10), ValueError),
    "output mask too wide": (lambda board: board.do.write(0x1, mask=0x1F), ValueError),
    "config of a missing output": (lambda board: board.config.do.__setitem__(
        4, ChannelConfig()), IndexError),
    "config as a byte": (lambda board: board.config.di.__setitem__(0, 0x13), TypeError),
    "config mode 16": (lambda board: ChannelConfig(mode=16), ValueError),
    "config byte 256": (lambda board: ChannelConfig.from_byte(256), ValueError),
    "set_all one short": (lambda board: board.config.di.set_all([ChannelConfig()] * 4),
                          ValueError),
    "filter width past int32": (lambda board: board.filter.__setitem__(
        0, FilterWidths(2**31, 0)), ValueError),
    "filter as a tuple": (lambda board: board.filter.__setitem__(0, (1, 2)), TypeError),
    "pulse of a missing output": (lambda board: board.pulse[4], IndexError),
    "pulse width as float": (lambda board: board.pulse.__setitem__(
        0, PulseTiming(1.5, 0, 0, 0)), TypeError),  # type: ignore[arg-type]
    "pulse_count continue 2": (lambda board: board.pulse_count.set_all(
        [PulseCount(2, 1)] * 4), ValueError),  # type: ignore[arg-type]
    "counter of a missing input": (lambda board: board.counter.start(5), IndexError),
    "clear a missing input's counter": (lambda board: board.counter.clear_all([0, 5]),
                                        IndexError),
    "alarm of a missing input": (lambda board: board.alarm.clear(99), IndexError),
    "analog past the last": (lambda board: board.ai[8], IndexError),
    "range of a missing input": (lambda board: board.ai.range.__setitem__(8, 1), IndexError),
    "range code 256": (lambda board: board.ai.range.__setitem__(0, 256), ValueError),
    "enable mask 256": (lambda board: setattr(board.ai, "enabled_mask", 256), ValueError),
    "filter rate 10": (lambda board: setattr(board.ai, "filter", AutoFilter(1, 10)), ValueError),
    "filter rate 0": (lambda board: setattr(board.ai, "filter", AutoFilter(1, 0)), ValueError),
    "filter as a tuple": (lambda board: setattr(board.ai, "filter", (1, 5)), TypeError),
    "burnout detect 2": (lambda board: setattr(board.ai, "burnout_detect", 2), ValueError),
    "burnout value -1": (lambda board: setattr(board.ai, "burnout_value", -1), ValueError),
    "integration bits outside 0xa0": (lambda board: setattr(board.ai, "integration_mode", 0xA1),
                                      ValueError),
    "watchdog past int32": (lambda board: setattr(board, "watchdog_timeout", 2**31), ValueError),
    "command of 65 bytes": (lambda board: board.command(b"x" * 65), ValueError),
    "command with NUL": (lambda board: board.command(b"a\0b"), ValueError),
    "command as text": (lambda board: board.command("$M"), TypeError),
    "diagnostic of every output": (lambda board: board.diagnostic(4), ValueError),
    "flash an empty path": (lambda board: board.flash(""), ValueError),
    "flash a path with NUL": (lambda board: board.flash("a\0b"), ValueError),
    "flash a number": (lambda board: board.flash(3), TypeError),
}


@pytest.mark.parametrize("attempt, error", REFUSED.values(), ids=REFUSED.keys())
def test_bad_arguments_are_refused_before_any_call(analog_board: Any, attempt: Any,
                                                   error: type[Exception]) -> None:
    recorder = Recorder()
    analog_board._functions = recorder
    with pytest.raises(error):
        attempt(analog_board)
    assert recorder.calls == []


def test_the_largest_values_pass_the_checks(analog_board: Any) -> None:
    analog_board.do.write(0xF, mask=0xF)
    analog_board.filter[4] = FilterWidths(2**31 - 1, -(2**31))
    analog_board.ai.range[7] = 15
    with pytest.raises(qevaapi.DriverError):  # the byte passes; the board knows 16 codes
        analog_board.ai.range[7] = 255
    assert analog_board.filter[4] == FilterWidths(2**31 - 1, -(2**31))
    assert len(analog_board.diagnostic(3)) == 3


def test_a_board_without_analog_inputs_has_none(board: Any) -> None:
    if board.channels.analog_inputs:
        pytest.skip("a model with analog inputs")
    assert board.ai.read() == [] and len(board.ai) == 0
    with pytest.raises(IndexError, match="has none"):
        board.ai[0]
