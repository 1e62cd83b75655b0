"""qevaapi: the I/O board of the QEVA-3120, QEVA-3140 and QEVA-3105 controllers from Python.

A typed layer over ``libqevaapi.so.1`` (ctypes; the library is loaded by its soname, or from
``$QEVAAPI_LIBRARY``, and must be version 1.2.0 or later)::

    import qevaapi

    with qevaapi.open() as board:
        print(board.model, board.channels)
        if board.di[3]:
            board.do[1] = True
        if board.channels.analog_inputs:  # the QEVA-3105 only
            value, status = board.ai[0]

Families (as qevactl's commands): ``board.di`` and ``board.do`` (digital values),
``board.config`` (channel configuration), ``board.filter``, ``board.pulse``,
``board.pulse_count``, ``board.diagnostic()``, ``board.counter``, ``board.alarm``, ``board.ai``
(readings, ``read_block()``, ``range``, ``enabled_mask``, ``filter``, ``scan_filter()``, ``burnout_detect``,
``burnout_value``, ``integration_mode``), ``board.watchdog_timeout``, ``board.command()`` and
``board.flash()``.

Channels are checked against the board before any call (IndexError), values by type and range
(TypeError, ValueError). A refused call raises a subclass of :class:`QevaError`. The library's
own lines go to the logger ``qevaapi.lib`` (:func:`restore_library_lines` gives them back to
standard output).
"""

from ._library import LIBRARY as _LIBRARY
from ._library import LibraryError
from .analog import AnalogBlock, AnalogStatus, AutoFilter, Reading
from .board import Board, ChannelTotals, DeviceType, open
from .config import BoardConfig, ChannelConfig, InputMode, OutputMode
from .counters import CounterState, LatchState
from .digital import DigitalValues
from .errors import (
    BoardUnavailableError,
    ChecksumError,
    DeviceNotSupportedError,
    DownloadBusyError,
    DriverError,
    EnterDownloadError,
    FirmwareFileError,
    FlashInterrupted,
    ImageRefusedError,
    ImageRule,
    InvalidParameterError,
    NullArgumentError,
    QevaError,
    Status,
    TransferError,
)
from .firmware import FlashResult, ImagePlan, ImageWarning, check_image, crc16
from .logs import LOGGER_NAME, restore_library_lines, route_library_lines
from .timing import FilterWidths, PulseCount, PulseTiming

__version__ = "1.2.0"

#: The version of the loaded library, e.g. "1.2.0".
library_version: str = _LIBRARY.version_text

__all__ = [
    "AnalogBlock", "AnalogStatus", "AutoFilter", "Board", "BoardConfig", "BoardUnavailableError",
    "ChannelConfig", "ChannelTotals", "ChecksumError", "CounterState", "DeviceNotSupportedError",
    "DeviceType", "DigitalValues", "DownloadBusyError", "DriverError", "EnterDownloadError",
    "FilterWidths", "FirmwareFileError", "FlashInterrupted", "FlashResult", "ImagePlan",
    "ImageRefusedError", "ImageRule", "ImageWarning", "InputMode", "InvalidParameterError", "LOGGER_NAME",
    "LatchState", "LibraryError", "NullArgumentError", "OutputMode", "PulseCount",
    "PulseTiming", "QevaError", "Reading", "Status", "TransferError", "check_image", "crc16",
    "library_version", "open", "restore_library_lines", "route_library_lines",
]
