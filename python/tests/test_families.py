"""Each family's writes and reads, checked against the simulated board as another program
(qevactl on the same state file) and the simulator itself see it."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, NamedTuple

import pytest
from conftest import SimulatedBoard

import qevaapi
from qevaapi import AnalogStatus, ChannelConfig, FilterWidths, PulseCount, PulseTiming


class Case(NamedTuple):
    write: Callable[[Any, int], None]  # (board, last channel of the family)
    read: Callable[[Any, int], Any]  # what the package reads back
    expected: Any
    observe: Callable[[SimulatedBoard, int], Any]  # what the simulated board holds
    observed: Any


def last_channel(board: Any, kind: str) -> int:
    return {"di": len(board.di), "do": len(board.do), "ai": len(board.ai)}[kind] - 1


def channel_of(document: Any, channel: int) -> Any:
    return next(entry for entry in document["channels"] if entry["channel"] == channel)


def setitem(table: Callable[[Any], Any], value: Any) -> Callable[[Any, int], None]:
    return lambda board, channel: table(board).__setitem__(channel, value)


DIGITAL = {
    "output": ("do", Case(
        setitem(lambda board: board.do, True), lambda board, ch: (board.do[ch], board.do[0]),
        (True, False), lambda sim, ch: sim.qevactl("do")["channels"][ch], 1)),
    "output-word-mask": ("do", Case(
        lambda board, ch: (board.do.write(0b11, mask=0b11), board.do.write(0, mask=0b10)),
        lambda board, ch: board.do.word, 0b01, lambda sim, ch: sim.number("digital.outputs"), 1)),
    "input-config": ("di", Case(
        setitem(lambda board: board.config.di, ChannelConfig(mode=3, digital_filter=True,
                                                             invert=True)),
        lambda board, ch: (board.config.di[ch].to_byte(), board.config.di.mode(ch)),
        (0xC3, qevaapi.InputMode.MODE_3),
        lambda sim, ch: channel_of(sim.qevactl("config", "di"), ch)["byte"], 0xC3)),
    "output-config": ("do", Case(
        setitem(lambda board: board.config.do, ChannelConfig(mode=5, reserved=True)),
        lambda board, ch: (board.config.read_all().outputs[ch], board.config.do.mode(ch)),
        (ChannelConfig(mode=5, reserved=True), qevaapi.OutputMode.UNRECOGNISED),
        lambda sim, ch: channel_of(sim.qevactl("config", "do"), ch)["byte"], 0x15)),
    "filter": ("di", Case(
        setitem(lambda board: board.filter, FilterWidths(high=150, low=-7)),
        lambda board, ch: board.filter[ch], FilterWidths(150, -7),
        lambda sim, ch: (lambda entry: (entry["high"], entry["low"]))(
            channel_of(sim.qevactl("filter"), ch)), (150, -7))),
    "pulse": ("do", Case(
        setitem(lambda board: board.pulse, PulseTiming(1, 2, 3, 2**31 - 1)),
        lambda board, ch: board.pulse.read_all()[ch], PulseTiming(1, 2, 3, 2**31 - 1),
        lambda sim, ch: (lambda entry: (entry["high_width"], entry["low_width"],
                                        entry["high_to_low_delay"], entry["low_to_high_delay"]))(
            channel_of(sim.qevactl("pulse"), ch)), (1, 2, 3, 2**31 - 1))),
    "pulse-count": ("do", Case(
        setitem(lambda board: board.pulse_count, PulseCount(continuous=True, pulses=77)),
        lambda board, ch: board.pulse_count[ch], PulseCount(True, 77),
        lambda sim, ch: (lambda entry: (entry["continue"], entry["count"]))(
            channel_of(sim.qevactl("pulse-count"), ch)), (True, 77))),
    "counter": ("di", Case(
        lambda board, ch: (board.counter.start(ch), board.sim.run("set", "di", str(ch), "1")),
        lambda board, ch: board.counter[ch], qevaapi.CounterState(counting=True, value=1),
        lambda sim, ch: (lambda entry: (entry["counting"], entry["value"]))(
            channel_of(sim.qevactl("counter"), ch)), (True, 1))),
    "counter-clear": ("di", Case(
        lambda board, ch: (board.counter.set_counting_all([True] * len(board.counter)),
                           board.sim.run("set", "di", str(ch), "1"),
                           board.counter.clear_all([ch]), board.counter.stop(ch)),
        lambda board, ch: board.counter.read_all()[ch], qevaapi.CounterState(False, 0),
        lambda sim, ch: channel_of(sim.qevactl("counter"), ch)["counting"], False)),
    "alarm": ("di", Case(
        lambda board, ch: board.sim.run("set", "alarm", str(ch)),
        lambda board, ch: (board.alarm[ch].latched, board.alarm.read_all()[0].latched),
        (True, False), lambda sim, ch: channel_of(sim.qevactl("alarm"), ch)["latched"], True)),
    "alarm-clear": ("di", Case(
        lambda board, ch: (board.sim.run("set", "alarm", str(ch)), board.alarm.clear(ch)),
        lambda board, ch: board.alarm[ch], qevaapi.LatchState(False, 0),
        lambda sim, ch: channel_of(sim.qevactl("alarm"), ch)["latched"], False)),
    "watchdog": ("do", Case(
        lambda board, ch: setattr(board, "watchdog_timeout", -250),
        lambda board, ch: board.watchdog_timeout, -250,
        lambda sim, ch: sim.qevactl("wdt")["watchdog_timeout"], -250)),
}

ANALOG = {
    "range": Case(
        lambda board, ch: (board.ai.range.set_all([1] * len(board.ai)),
                           board.ai.range.__setitem__(ch, 7)),
        lambda board, ch: (board.ai.range[ch], board.ai.range.read_all()[0]), (7, 1),
        lambda sim, ch: channel_of(sim.qevactl("ai", "range"), ch)["range"], 7),
    "enable-mask": Case(
        lambda board, ch: setattr(board.ai, "enabled_mask", 0x81),
        lambda board, ch: (board.ai.enabled_mask, board.ai[1].status),
        (0x81, AnalogStatus.DISABLED), lambda sim, ch: sim.qevactl("ai", "enable")["mask"], 0x81),
    "auto-filter": Case(
        lambda board, ch: setattr(board.ai, "filter", qevaapi.AutoFilter(enabled=1, rate=9)),
        lambda board, ch: board.ai.filter, qevaapi.AutoFilter(1, 9),
        lambda sim, ch: (lambda document: (document["enabled"], document["rate"]))(
            sim.qevactl("ai", "filter")), (1, 9)),
    "burnout": Case(
        lambda board, ch: (setattr(board.ai, "burnout_detect", True),
                           setattr(board.ai, "burnout_value", 0xEE)),
        lambda board, ch: (board.ai.burnout_detect, board.ai.burnout_value), (True, 0xEE),
        lambda sim, ch: (lambda document: (document["detect"], document["value"]))(
            sim.qevactl("ai", "burnout")), (1, 0xEE)),
    "integration": Case(
        lambda board, ch: setattr(board.ai, "integration_mode", 0x80),
        lambda board, ch: (board.ai.integration_mode, board.module_config[0] & 0x5F),
        (0x80, 0x01), lambda sim, ch: sim.qevactl("ai", "integration")["mode"], 0x80),
    "readings": Case(
        lambda board, ch: (board.sim.run("set", "ai", str(ch), "4.75"),
                           board.sim.run("set", "ai", "1", "9", "--status", "2")),
        lambda board, ch: (board.ai[ch], board.ai.read()[1], board.ai.read()[ch].valid),
        (qevaapi.Reading(4.75, AnalogStatus.VALID), (0.0, AnalogStatus.OPEN_INPUT), True),
        lambda sim, ch: channel_of(sim.qevactl("ai"), ch)["value"], 4.75),
}


def run_case(board: Any, sim: SimulatedBoard, channel: int, case: Case) -> None:
    board.sim = sim
    case.write(board, channel)
    assert case.read(board, channel) == case.expected
    assert case.observe(sim, channel) == case.observed


@pytest.mark.parametrize("kind, case", DIGITAL.values(), ids=DIGITAL.keys())
def test_digital_families_write_and_read_the_board(board: Any, sim: SimulatedBoard, kind: str,
                                                  case: Case) -> None:
    run_case(board, sim, last_channel(board, kind), case)


@pytest.mark.parametrize("case", ANALOG.values(), ids=ANALOG.keys())
def test_analog_families_write_and_read_the_board(analog_board: Any, sim: SimulatedBoard,
                                                 case: Case) -> None:
    run_case(analog_board, sim, last_channel(analog_board, "ai"), case)


def test_identification_and_inputs_follow_the_board(board: Any, sim: SimulatedBoard) -> None:
    info = sim.qevactl("info")
    assert board.model == info["model"] == sim.field("model")
    assert board.identified and board.device_type == info["type_code"]
    assert tuple(board.channels) == tuple(info["channels"][key] for key in (
        "digital_inputs", "digital_outputs", "analog_inputs", "analog_outputs"))
    assert board.firmware_version == info["firmware"]
    assert list(board.module_config) == info["module_config"]
    last = len(board.di) - 1
    sim.run("set", "di", str(last), "1")
    sim.run("set", "di", "0", "1")
    values = board.read_digital()
    assert values.inputs == tuple(channel in (0, last) for channel in range(len(board.di)))
    assert list(board.di) == list(values.inputs) and board.di[last] and not board.di[1]
    assert board.di.word == (1 | 1 << last)
    assert len(board.diagnostic()) == len(board.do) - 1


def test_the_direct_command_passes_bytes_both_ways(board: Any) -> None:
    assert board.command(b"ECHO \x01\xff raw\r") == b"\x01\xff raw"
    assert board.command(b"$M") == b"!" + board.model.encode()


def test_an_unknown_board_opens_unidentified(fresh: SimulatedBoard) -> None:
    fresh.reset("QEVA-9999")
    with qevaapi.open() as board:
        assert not board.identified
        assert board.device_type == qevaapi.DeviceType.UNKNOWN
        assert board.model == "QEVA-9999"
        with pytest.raises(qevaapi.DeviceNotSupportedError):
            board.read_digital()


def test_a_closed_board_refuses_calls(fresh: SimulatedBoard) -> None:
    board = qevaapi.open()
    board.close()
    board.close()
    with pytest.raises(ValueError, match="closed"):
        board.do[0] = True
