"""Channel configuration: one byte per digital input or output (mode and three flags)."""

from __future__ import annotations

import enum
from collections.abc import Iterable
from ctypes import byref, c_uint8
from dataclasses import dataclass
from typing import TYPE_CHECKING, NamedTuple

from . import _checks
from ._tables import ChannelTable
from .errors import check

if TYPE_CHECKING:
    from .board import Board


class InputMode(enum.IntEnum):
    """A digital input's mode as the library decodes it (``ParseDIConfig``); what each mode
    does is the board's."""

    MODE_0 = 0
    MODE_1 = 1
    MODE_2 = 2
    MODE_3 = 3
    MODE_4 = 4
    UNRECOGNISED = 16


class OutputMode(enum.IntEnum):
    """A digital output's mode as the library decodes it (``ParseDOConfig``)."""

    MODE_0 = 0
    MODE_1 = 1
    MODE_2 = 2
    MODE_3 = 3
    UNRECOGNISED = 16


_MODE_BITS = 0x0F
_RESERVED, _RECORD_LAST_COUNT, _DIGITAL_FILTER, _INVERT = 0x10, 0x20, 0x40, 0x80


@dataclass(frozen=True)
class ChannelConfig:
    """A channel configuration byte by its fields.

    Attributes:
        mode: the mode field, bits 0-3 (0 to 15; an InputMode or OutputMode member fits).
        reserved: bit 4, carried through unchanged.
        record_last_count: bit 5 (``en_record_last_cnt``).
        digital_filter: bit 6 (``en_digit_filter``).
        invert: bit 7 (``en_invert``).
    """

    mode: int = 0
    reserved: bool = False
    record_last_count: bool = False
    digital_filter: bool = False
    invert: bool = False

    def __post_init__(self) -> None:
        _checks.integer(self.mode, "mode", (0, _MODE_BITS))
        for name in ("reserved", "record_last_count", "digital_filter", "invert"):
            object.__setattr__(self, name, _checks.flag(getattr(self, name), name))

    @classmethod
    def from_byte(cls, byte: int) -> ChannelConfig:
        """The fields of a configuration byte (0 to 255)."""
        byte = _checks.integer(byte, "configuration byte", _checks.UINT8)
        return cls(mode=byte & _MODE_BITS, reserved=bool(byte & _RESERVED),
                   record_last_count=bool(byte & _RECORD_LAST_COUNT),
                   digital_filter=bool(byte & _DIGITAL_FILTER), invert=bool(byte & _INVERT))

    def to_byte(self) -> int:
        """The configuration byte of these fields."""
        return (self.mode | self.reserved * _RESERVED | self.record_last_count * _RECORD_LAST_COUNT
                | self.digital_filter * _DIGITAL_FILTER | self.invert * _INVERT)


class BoardConfig(NamedTuple):
    """Every channel's configuration, read or written with one request each way."""

    inputs: tuple[ChannelConfig, ...]
    outputs: tuple[ChannelConfig, ...]


class _ConfigTable(ChannelTable[ChannelConfig]):
    _side = "DI"

    def _get(self, channel: int) -> ChannelConfig:
        board = self._board
        byte = c_uint8()
        name = f"Get{self._side}Config"
        check(getattr(board._functions, name)(board.handle, channel, byref(byte)), name)
        return ChannelConfig.from_byte(byte.value)

    def __setitem__(self, channel: int, config: ChannelConfig) -> None:
        """Writes one channel's configuration."""
        number = self._channel(channel)
        byte = _config_byte(config)
        board = self._board
        name = f"Set{self._side}Config"
        check(getattr(board._functions, name)(board.handle, number, byte), name)

    def set_all(self, configs: Iterable[ChannelConfig]) -> None:
        """Writes one configuration per channel, channel 0 first (``Set..ConfigAll``); if the
        driver refuses a channel, the channels before it keep their new configuration."""
        entries = self._values_for_all(configs)
        data = (c_uint8 * len(entries))(*(_config_byte(config) for config in entries))
        board = self._board
        name = f"Set{self._side}ConfigAll"
        check(getattr(board._functions, name)(board.handle, len(entries), data), name)


def _config_byte(config: object) -> int:
    if not isinstance(config, ChannelConfig):
        raise TypeError(f"a configuration must be a ChannelConfig, not {type(config).__name__}")
    return config.to_byte()


class InputConfigs(_ConfigTable):
    """The digital inputs' configurations: ``board.config.di[3]`` (qevactl ``config di``)."""

    kind = "input"
    _side = "DI"

    def read_all(self) -> list[ChannelConfig]:
        """Every input's configuration (one whole-board request)."""
        return list(self._board.config.read_all().inputs)

    def mode(self, channel: int) -> InputMode:
        """The input's mode as the library decodes it (``ParseDIConfig``)."""
        byte = self[channel].to_byte()
        mode, record, digital_filter, invert = c_uint8(), c_uint8(), c_uint8(), c_uint8()
        self._board._functions.ParseDIConfig(byte, byref(mode), byref(record),
                                             byref(digital_filter), byref(invert))
        return InputMode(mode.value)


class OutputConfigs(_ConfigTable):
    """The digital outputs' configurations: ``board.config.do[1]`` (qevactl ``config do``)."""

    kind = "output"
    _side = "DO"

    def read_all(self) -> list[ChannelConfig]:
        """Every output's configuration (one whole-board request)."""
        return list(self._board.config.read_all().outputs)

    def mode(self, channel: int) -> OutputMode:
        """The output's mode as the library decodes it (``ParseDOConfig``)."""
        byte = self[channel].to_byte()
        mode = c_uint8()
        self._board._functions.ParseDOConfig(byte, byref(mode))
        return OutputMode(mode.value)


class Configuration:
    """Channel configuration of the board: ``di`` and ``do`` per channel, and the whole board
    at once."""

    def __init__(self, board: Board) -> None:
        self._board = board
        #: The inputs' configurations.
        self.di = InputConfigs(board)
        #: The outputs' configurations.
        self.do = OutputConfigs(board)

    def read_all(self) -> BoardConfig:
        """Every channel's configuration with one ``GetIOConfigs`` (inputs, then outputs)."""
        board = self._board
        inputs, outputs = len(self.di), len(self.do)
        data = (c_uint8 * (inputs + outputs))()
        check(board._functions.GetIOConfigs(board.handle, inputs + outputs, data), "GetIOConfigs")
        configs = tuple(ChannelConfig.from_byte(byte) for byte in data)
        return BoardConfig(inputs=configs[:inputs], outputs=configs[inputs:])

    def write_all(self, inputs: Iterable[ChannelConfig],
                  outputs: Iterable[ChannelConfig]) -> None:
        """Writes every channel's configuration with one ``SetIOConfigs``."""
        entries = self.di._values_for_all(inputs) + self.do._values_for_all(outputs)
        data = (c_uint8 * len(entries))(*(_config_byte(config) for config in entries))
        board = self._board
        check(board._functions.SetIOConfigs(board.handle, len(entries), data), "SetIOConfigs")
