"""What is written reads back, for any value the checks let through."""

from __future__ import annotations

from typing import Any

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from qevaapi import ChannelConfig, FilterWidths, PulseCount, PulseTiming

int32 = st.integers(-(2**31), 2**31 - 1)
on_board = settings(max_examples=60, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture])


@given(st.integers(0, 255))
def test_a_configuration_byte_survives_its_fields(byte: int) -> None:
    config = ChannelConfig.from_byte(byte)
    assert config.to_byte() == byte
    assert ChannelConfig(**{field: getattr(config, field) for field in (
        "mode", "reserved", "record_last_count", "digital_filter", "invert")}) == config


@on_board
@given(data=st.data())
def test_settings_written_read_back(board: Any, data: st.DataObject) -> None:
    inputs, outputs = len(board.di), len(board.do)
    word = data.draw(st.integers(0, (1 << outputs) - 1), "outputs")
    board.do.write(word)
    assert board.read_digital().outputs == tuple(word >> n & 1 == 1 for n in range(outputs))

    channel = data.draw(st.integers(0, inputs - 1), "input")
    widths = FilterWidths(data.draw(int32), data.draw(int32))
    config = ChannelConfig.from_byte(data.draw(st.integers(0, 255), "config byte"))
    board.filter[channel] = widths
    board.config.di[channel] = config
    assert (board.filter[channel], board.config.di[channel]) == (widths, config)

    timings = [PulseTiming(*data.draw(st.tuples(int32, int32, int32, int32)))
               for _ in range(outputs)]
    counts = [PulseCount(data.draw(st.booleans()), data.draw(int32)) for _ in range(outputs)]
    board.pulse.set_all(timings)
    board.pulse_count.set_all(counts)
    assert (board.pulse.read_all(), board.pulse_count.read_all()) == (timings, counts)
