"""Digital values: the inputs and outputs as sequences of bools, and the value word."""

from __future__ import annotations

import functools
from typing import NamedTuple

from . import _checks
from ._tables import ChannelTable
from .errors import check


@functools.lru_cache(maxsize=None)
def bits(word: int, count: int) -> tuple[bool, ...]:
    """The first ``count`` bits of ``word`` as bools, bit 0 (channel 0) first."""
    return tuple(word >> channel & 1 == 1 for channel in range(count))


class DigitalValues(NamedTuple):
    """All digital inputs and outputs, read with one request (``DIO_GetValues``)."""

    inputs: tuple[bool, ...]
    outputs: tuple[bool, ...]


class DigitalInputs(ChannelTable[bool]):
    """The digital inputs: ``board.di[3]`` is input 3's state (qevactl ``di``)."""

    kind = "input"

    def _get(self, channel: int) -> bool:
        return self.word >> channel & 1 == 1

    @property
    def word(self) -> int:
        """The input states as one word, bit n for input n."""
        return self._board._read_words()[0]

    def read_all(self) -> list[bool]:
        """Every input's state, input 0 first (one request)."""
        return list(bits(self.word, len(self)))


class DigitalOutputs(ChannelTable[bool]):
    """The digital outputs: ``board.do[1] = True`` sets output 1 (qevactl ``do``)."""

    kind = "output"

    def _get(self, channel: int) -> bool:
        return self.word >> channel & 1 == 1

    def __setitem__(self, channel: int, value: bool) -> None:
        """Sets one output on (True) or off (False) with ``DO_SetValue``."""
        number = self._channel(channel)
        state = _checks.flag(value, "output value")
        board = self._board
        check(board._functions.DO_SetValue(board.handle, number, state), "DO_SetValue")

    @property
    def word(self) -> int:
        """The output states as one word, bit n for output n."""
        return self._board._read_words()[1]

    def read_all(self) -> list[bool]:
        """Every output's state, output 0 first (one request)."""
        return list(bits(self.word, len(self)))

    def write(self, word: int, mask: int | None = None) -> None:
        """Writes the outputs whose bit is set in ``mask`` (default: all) from ``word``, bit n
        for output n, with one ``DO_SetValues``.

        With a mask the other outputs keep the states read just before, so a change another
        process makes in between is overwritten; without one nothing is read first.
        """
        limit = (1 << len(self)) - 1
        word = _checks.integer(word, "output word", (0, limit))
        board = self._board
        if mask is not None:
            mask = _checks.integer(mask, "output mask", (0, limit))
            word = self.word & ~mask | word & mask
        check(board._functions.DO_SetValues(board.handle, 0, word), "DO_SetValues")

