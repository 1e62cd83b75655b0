"""The shape every per-channel family shares: a sequence indexed by channel, checked against the
board, with one library call per channel and the library's bulk call for all of them."""

from __future__ import annotations

import abc
import ctypes
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Generic, TypeVar

from . import _checks

if TYPE_CHECKING:
    from .board import Board

T = TypeVar("T")
V = TypeVar("V")


class ChannelTable(abc.ABC, Generic[T]):
    """Channels 0 to ``len(table) - 1`` of one family; ``table[ch]`` reads one channel, and
    where the family can be written, ``table[ch] = value`` writes it."""

    #: Which channels ("input", "output" or "analog input") the table covers.
    kind: str = "input"

    def __init__(self, board: Board) -> None:
        self._board = board
        library = board.library
        # The library's own profile global, read at each use: the latest open counts.
        self._total: ctypes.c_uint32 = {"input": library.di_total, "output": library.do_total,
                                        "analog input": library.ai_total}[self.kind]

    def __len__(self) -> int:
        """The number of channels of the identified board."""
        return self._total.value

    def _channel(self, channel: object) -> int:
        return _checks.channel(channel, self._total, self.kind)

    def __getitem__(self, channel: int) -> T:
        """The channel's setting as the board reports it."""
        return self._get(self._channel(channel))

    def __iter__(self) -> Iterator[T]:
        """Every channel's setting, read with one bulk call where the library has one."""
        return iter(self.read_all())

    def __repr__(self) -> str:
        return f"<{type(self).__name__} of {len(self)} channels>"

    def _values_for_all(self, values: Iterable[V]) -> list[V]:
        """``values`` as a list of exactly one entry per channel."""
        entries = list(values)
        if len(entries) != len(self):
            raise ValueError(f"{len(entries)} values given for {len(self)} {self.kind} channels")
        return entries

    @abc.abstractmethod
    def _get(self, channel: int) -> T: ...

    @abc.abstractmethod
    def read_all(self) -> list[T]:
        """Every channel's setting, channel 0 first."""
