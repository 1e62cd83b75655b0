"""The library's own lines, routed to ``logging`` from import on.

Each line goes to the logger ``qevaapi.lib`` as one record, its line end stripped (failure
lines at WARNING, the others at INFO), so a program's standard output holds only what it
prints itself; a ``NullHandler`` on ``qevaapi`` keeps them quiet until the program configures
logging. ``restore_library_lines()`` gives them back to standard output, where the library
writes them on its own; ``route_library_lines()`` routes them again.
"""

from __future__ import annotations

import ctypes
import logging

from . import _functions
from ._library import LIBRARY

#: The logger that receives the library's lines.
LOGGER_NAME = "qevaapi.lib"

_logger = logging.getLogger(LOGGER_NAME)
# A library's loggers print nothing of their own accord (not even through logging's last
# resort for warnings): the program decides.
logging.getLogger("qevaapi").addHandler(logging.NullHandler())


def _record(data: int | None, length: int, user: int | None) -> None:
    line = ctypes.string_at(data, length) if data else b""
    text = line.decode("utf-8", "backslashreplace").rstrip("\r\n")
    _logger.log(logging.WARNING if "fail" in text else logging.INFO, "%s", text)


# One handler for the life of the process: another thread may still be inside it just after a
# restore, so it is never freed.
_HANDLER = _functions.LOG_HANDLER(_record)
_NO_HANDLER = _functions.LOG_HANDLER(0)  # the null pointer: standard output again


def route_library_lines() -> None:
    """Sends every later line of the library to the logger ``qevaapi.lib``, one record per
    line, instead of standard output."""
    LIBRARY.functions.QevaIO_SetLogHandler(_HANDLER, None)


def restore_library_lines() -> None:
    """Lets the library write its lines to standard output again."""
    LIBRARY.functions.QevaIO_SetLogHandler(_NO_HANDLER, None)


route_library_lines()
