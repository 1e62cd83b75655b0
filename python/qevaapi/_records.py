"""Families whose channels hold a small record of numbers, each with a getter, a setter and
their two bulk wrappers in the library: one implementation for all of them."""

from __future__ import annotations

import ctypes
from collections.abc import Iterable
from ctypes import byref
from typing import Any, NamedTuple, TypeVar, cast

from . import _checks
from ._tables import ChannelTable
from .errors import check


class Field(NamedTuple):
    """One field of a record: its C type, its limits, and whether Python sees it as a bool."""

    ctype: Any
    limits: tuple[int, int] = _checks.INT32
    as_bool: bool = False


R = TypeVar("R", bound=tuple[Any, ...])


class RecordTable(ChannelTable[R]):
    """A per-channel record family; subclasses name the record, its fields and functions."""

    record: type[Any]  # the NamedTuple R
    fields: tuple[Field, ...]
    getter = setter = get_all = set_all_function = ""

    def _get(self, channel: int) -> R:
        outputs = [field.ctype() for field in self.fields]
        board = self._board
        check(getattr(board._functions, self.getter)(board.handle, channel,
                                                     *(byref(output) for output in outputs)),
              self.getter)
        return self._record(output.value for output in outputs)

    def _record(self, values: Iterable[int]) -> R:
        return cast(R, self.record(*[bool(value) if field.as_bool else value
                                     for field, value in zip(self.fields, values)]))

    def _values(self, record: object) -> list[int]:
        if not isinstance(record, self.record):
            raise TypeError(f"a setting must be a {self.record.__name__}, "
                            f"not {type(record).__name__}")
        return [int(_checks.flag(value, name)) if field.as_bool
                else _checks.integer(value, name, field.limits)
                for field, value, name in zip(self.fields, record, record._fields)]

    def __setitem__(self, channel: int, record: R) -> None:
        """Writes one channel's setting."""
        number = self._channel(channel)
        values = self._values(record)
        board = self._board
        check(getattr(board._functions, self.setter)(board.handle, number, *values), self.setter)

    def read_all(self) -> list[R]:
        """Every channel's setting, channel 0 first (the library's bulk call)."""
        count = len(self)
        arrays = [(field.ctype * count)() for field in self.fields]
        board = self._board
        check(getattr(board._functions, self.get_all)(board.handle, count, *arrays), self.get_all)
        return [self._record(values) for values in zip(*arrays)]

    def set_all(self, records: Iterable[R]) -> None:
        """Writes one setting per channel, channel 0 first (the library's bulk call); every
        value is checked first, and if the driver refuses a channel, the channels before it
        keep their new setting."""
        rows = [self._values(record) for record in self._values_for_all(records)]
        count = len(rows)
        arrays = [(field.ctype * count)(*column)
                  for field, column in zip(self.fields, zip(*rows) if rows else
                                           [()] * len(self.fields))]
        board = self._board
        check(getattr(board._functions, self.set_all_function)(board.handle, count, *arrays),
              self.set_all_function)


INT32 = Field(ctypes.c_int32)
FLAG = Field(ctypes.c_uint8, (0, 1), as_bool=True)
BYTE = Field(ctypes.c_uint8, _checks.UINT8)
