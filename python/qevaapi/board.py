"""The open board: identification, module settings, the direct command, and every family."""

from __future__ import annotations

import ctypes
import enum
import os
from ctypes import byref, c_int, c_int32, c_uint8, c_uint32
from types import TracebackType
from typing import NamedTuple

from . import _checks, firmware
from ._library import LIBRARY, Library
from .analog import AnalogInputs
from .config import Configuration
from .counters import AlarmLatches, Counters
from .digital import DigitalInputs, DigitalOutputs, DigitalValues, bits
from .errors import BoardUnavailableError, check
from .timing import InputFilters, PulseCounts, PulseTimings

MODULE_NAME_SIZE = 32  # QEVA_MODULE_NAME_SIZE
FIRMWARE_VERSION_SIZE = 64  # QEVA_FIRMWARE_VERSION_SIZE
COMMAND_MAX = 64  # QEVA_ASCII_COMMAND_MAX
REPLY_SIZE = 64  # QEVA_ASCII_REPLY_SIZE
DIAGNOSTIC_SIZE = 32  # QEVA_DIAGNOSTIC_SIZE


_new_tuple = tuple.__new__  # a NamedTuple built in C (read_digital is measured against ctypes)


class DeviceType(enum.IntEnum):
    """The identified board (``g_DevType``)."""

    NONE = 0  # no identification yet
    QEVA3120 = 0x3120
    QEVA3140 = 0x3140
    QEVA3105 = 0x3105
    UNKNOWN = 0xFFFF  # the board answered a model name the library does not know


class ChannelTotals(NamedTuple):
    """The channel counts of the identified board."""

    digital_inputs: int
    digital_outputs: int
    analog_inputs: int
    analog_outputs: int


class Board:
    """The board, open until ``close()`` or the end of a ``with`` block.

    Channel totals are the library's process-wide device profile: the latest open counts.
    Calls from several threads are allowed; the library keeps no order between them.
    """

    def __init__(self, library: Library = LIBRARY) -> None:
        self.library = library
        self._functions = library.functions
        self._di_total, self._do_total = library.di_total, library.do_total
        handle = c_int(-1)
        ctypes.set_errno(0)
        if self._functions.QevaIO_Open(byref(handle)) == -1:
            raise BoardUnavailableError(-1, "QevaIO_Open", ctypes.get_errno())
        self._handle: int | None = handle.value
        #: Digital inputs (``board.di[3]``).
        self.di = DigitalInputs(self)
        #: Digital outputs (``board.do[1] = True``).
        self.do = DigitalOutputs(self)
        #: Channel configuration (``board.config.di[0]``).
        self.config = Configuration(self)
        #: Input filter widths.
        self.filter = InputFilters(self)
        #: Pulse output widths and delays.
        self.pulse = PulseTimings(self)
        #: Pulse output counts.
        self.pulse_count = PulseCounts(self)
        #: Input counters.
        self.counter = Counters(self)
        #: Alarm latches.
        self.alarm = AlarmLatches(self)
        #: Analog inputs and their conditioning.
        self.ai = AnalogInputs(self)

    # ---- lifetime ---------------------------------------------------------------------------

    @property
    def handle(self) -> int:
        """The device handle; ValueError once the board is closed."""
        if self._handle is None:
            raise ValueError("the board is closed")
        return self._handle

    def close(self) -> None:
        """Closes the handle; closing again does nothing."""
        if self._handle is not None:
            self._functions.QevaIO_Close(self._handle)
            self._handle = None

    def __enter__(self) -> Board:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<qevaapi.Board {self.device_type.name} ({state})>"

    # ---- identification (qevactl info) ----------------------------------------------------------

    def _text(self, function: str, size: int) -> str:
        buffer = ctypes.create_string_buffer(size)
        check(getattr(self._functions, function)(self.handle, buffer), function)
        return buffer.value.decode("ascii", "backslashreplace")

    @property
    def model(self) -> str:
        """The model name the board answers (``GetModuleName``)."""
        return self._text("GetModuleName", MODULE_NAME_SIZE)

    @property
    def firmware_version(self) -> str:
        """The board's firmware version text (``GetFirmwareVer``)."""
        return self._text("GetFirmwareVer", FIRMWARE_VERSION_SIZE)

    @property
    def device_type(self) -> DeviceType:
        """The identified board type."""
        return DeviceType(self.library.device_type.value)

    @property
    def identified(self) -> bool:
        """Whether the library knows the board's model."""
        return self.device_type not in (DeviceType.NONE, DeviceType.UNKNOWN)

    @property
    def channels(self) -> ChannelTotals:
        """The channel totals of the identified board."""
        library = self.library
        return ChannelTotals(library.di_total.value, library.do_total.value,
                             library.ai_total.value, library.ao_total.value)

    @property
    def module_config(self) -> tuple[int, int, int, int]:
        """The four module configuration bytes, byte 0 (the configuration byte) first."""
        config = [c_uint8() for _ in range(4)]
        check(self._functions.GetModuleConfig(self.handle, byref(config[3]), byref(config[2]),
                                              byref(config[1]), byref(config[0])),
              "GetModuleConfig")
        return (config[0].value, config[1].value, config[2].value, config[3].value)

    # ---- watchdog and direct command ------------------------------------------------------------

    @property
    def watchdog_timeout(self) -> int:
        """The watchdog time-out in the board's unit (qevactl ``wdt``)."""
        timeout = c_int32()
        check(self._functions.GetWDTTimeout(self.handle, byref(timeout)), "GetWDTTimeout")
        return timeout.value

    @watchdog_timeout.setter
    def watchdog_timeout(self, timeout: int) -> None:
        value = _checks.integer(timeout, "watchdog time-out", _checks.INT32)
        check(self._functions.SetWDTTimeout(self.handle, value), "SetWDTTimeout")

    def command(self, text: bytes) -> bytes:
        """Sends a raw ASCII command (at most 64 bytes, no NUL) and returns the board's reply,
        at most 64 raw bytes (qevactl ``cmd``)."""
        if not isinstance(text, (bytes, bytearray)):
            raise TypeError(f"the command must be bytes, not {type(text).__name__}")
        if len(text) > COMMAND_MAX or b"\0" in text:
            raise ValueError(f"a command is at most {COMMAND_MAX} bytes without NUL, "
                             f"not {bytes(text)!r}")
        reply = ctypes.create_string_buffer(REPLY_SIZE)
        length = c_int32()
        check(self._functions.DirectAsciiCommand(self.handle, bytes(text), reply, byref(length)),
              "DirectAsciiCommand")
        return reply.raw[:max(0, min(length.value, REPLY_SIZE))]

    # ---- digital values ---------------------------------------------------------------------------

    def _read_words(self) -> tuple[int, int]:
        first, second = c_uint32(), c_uint32()
        check(self._functions.DIO_GetValues(self.handle, self._di_total.value,
                                            self._do_total.value, byref(first), byref(second)),
              "DIO_GetValues")
        return first.value, second.value

    def read_digital(self) -> DigitalValues:
        """Every digital input and output with one ``DIO_GetValues``."""
        inputs, outputs = self._di_total.value, self._do_total.value
        first, second = c_uint32(), c_uint32()
        check(self._functions.DIO_GetValues(self.handle, inputs, outputs, byref(first),
                                            byref(second)), "DIO_GetValues")
        return _new_tuple(DigitalValues, (bits(first.value, inputs), bits(second.value, outputs)))

    def diagnostic(self, count: int | None = None) -> bytes:
        """The first ``count`` bytes of the outputs' diagnostic block (default and most: the
        outputs less one; qevactl ``diag``)."""
        most = min(self.library.do_total.value - 1, DIAGNOSTIC_SIZE)
        if most < 0:
            raise ValueError("the board has no outputs, so no diagnostic block")
        count = most if count is None else _checks.integer(count, "diagnostic count", (0, most))
        block = (c_uint8 * DIAGNOSTIC_SIZE)()
        check(self._functions.DO_GetDiagnostic(self.handle, count, block), "DO_GetDiagnostic")
        return bytes(block[:count])

    # ---- firmware (qevactl flash) -----------------------------------------------------------------

    def flash(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
              progress: firmware.Progress | None = None) -> firmware.FlashResult:
        """Downloads a firmware image; see :func:`qevaapi.firmware.flash`."""
        return firmware.flash(self, path, progress)


def open() -> Board:  # noqa: A001 - qevaapi.open() reads as the board's open
    """Opens the board: ``with qevaapi.open() as board: ...``.

    Raises BoardUnavailableError when ``/dev/kovrane`` cannot be opened.
    """
    return Board()
