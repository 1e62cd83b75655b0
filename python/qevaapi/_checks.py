"""Argument checks made before any library call: channels against the board, values by type
and range."""

from __future__ import annotations

import ctypes
import operator
from typing import SupportsIndex

INT32 = (-(2**31), 2**31 - 1)
UINT8 = (0, 255)


def _integer(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, SupportsIndex):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    return operator.index(value)


def channel(value: object, total: ctypes.c_uint32, what: str) -> int:
    """``value`` as a channel number below the board's ``total`` (read now: the latest
    identification counts), else IndexError (TypeError for a non-integer)."""
    number = _integer(value, f"{what} channel")
    count = total.value
    if not 0 <= number < count:
        raise IndexError(f"{what} channel {number} out of range: the board has {count} "
                         f"(0 to {count - 1})" if count else
                         f"{what} channel {number} out of range: the board has none")
    return number


def integer(value: object, what: str, limits: tuple[int, int]) -> int:
    """``value`` as an integer within ``limits`` (inclusive), else ValueError (TypeError for a
    non-integer)."""
    number = _integer(value, what)
    low, high = limits
    if not low <= number <= high:
        raise ValueError(f"{what} {number} out of range ({low} to {high})")
    return number


def flag(value: object, what: str) -> bool:
    """``value`` as a bool: True, False, 1 or 0, else ValueError or TypeError."""
    if isinstance(value, bool):
        return value
    return integer(value, what, (0, 1)) == 1
