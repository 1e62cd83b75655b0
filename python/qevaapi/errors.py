"""The library's status codes and the exceptions that carry them.

Every failed call raises a subclass of :class:`QevaError`: one per status code of the header,
and :class:`DriverError` for a result the driver gave and the library passed through.
"""

from __future__ import annotations

import enum
import errno as _errno
import os


class Status(enum.IntEnum):
    """The library's own status codes (``ERR_...`` in qevaapi.h)."""

    NULL_ARGUMENT = 0x400A0001
    INVALID_PARAMETER = 0x40080006
    DEVICE_NOT_SUPPORTED = 0x40000002
    FWDL_FILE_OPEN = 0x400C0002
    FWDL_ENTER_DOWNLOAD = 0x400C0003
    FWDL_CHECKSUM = 0x400C0004
    FWDL_TRANSFER = 0x400C0005
    FWDL_BUSY = 0x400C0006
    FWDL_IMAGE_REFUSED = 0x400C0007
    FWDL_STOPPED = 0x400C0008


class QevaError(Exception):
    """A library call failed.

    Attributes:
        status: the status code the library returned (a driver's result unchanged).
        name: the ``ERR_...`` name of the code, or None for a driver's own result.
        function: the library function that returned it.
    """

    def __init__(self, status: int, function: str) -> None:
        self.status = status
        self.function = function
        try:
            self.name: str | None = "ERR_" + Status(status).name
        except ValueError:
            self.name = None
        # The wording of every program: "ERR_INVALID_PARAMETER (0x40080006)", "status -5
        # (0xFFFFFFFB)".
        described = (f"{self.name} (0x{status:08X})" if self.name is not None
                     else f"status {status} (0x{status & 0xFFFFFFFF:08X})")
        super().__init__(f"{function}: {described}")


class NullArgumentError(QevaError):
    """ERR_NULL_ARGUMENT: a required pointer was null."""


class InvalidParameterError(QevaError):
    """ERR_INVALID_PARAMETER: an argument was out of range for the library."""


class DeviceNotSupportedError(QevaError):
    """ERR_DEVICE_NOT_SUPPORTED: the operation has no meaning for the identified board."""


class ImageRule(enum.IntEnum):
    """The rule of the library's image check that an image broke (``QEVA_IMAGE_...``)."""

    ACCEPTED = 0
    CANNOT_OPEN = 1
    NOT_REGULAR = 2
    UNREADABLE = 3
    EMPTY = 4
    TOO_LARGE = 5


class FirmwareFileError(QevaError):
    """ERR_FWDL_FILE_OPEN: the firmware image cannot be opened or read whole; and, as
    :class:`ImageRefusedError`, an image the check refuses.

    Attributes:
        path: the image's path, when the check named it.
        rule: the :class:`ImageRule` it broke, when known.
        reason: the library's words for it, when known.
    """

    def __init__(self, status: int, function: str, path: str | None = None,
                 rule: ImageRule | None = None, reason: str | None = None) -> None:
        super().__init__(status, function)
        self.path, self.rule, self.reason = path, rule, reason
        if path is not None and reason is not None:
            # The message qevactl gives for the same image.
            self.args = (f"cannot use the image {path}: {reason}",)


class ImageRefusedError(FirmwareFileError):
    """ERR_FWDL_IMAGE_REFUSED: the image breaks a rule of the check (empty, too large)."""


class DownloadBusyError(QevaError):
    """ERR_FWDL_BUSY: another download holds the board; nothing was sent."""


class FlashInterrupted(QevaError):
    """ERR_FWDL_STOPPED: the download was stopped after a packet, by an exception in the progress
    callable (a KeyboardInterrupt, say), which is this error's ``__cause__``.

    Attributes:
        packets_done: the packets sent and accepted before it stopped.
        packets_total: the packets of the whole download.
        recovery: what to do now (the board is left in download mode).
    """

    RECOVERY = "the board is left in download mode: run the same flash again"

    def __init__(self, status: int, function: str, packets_done: int = 0,
                 packets_total: int = 0) -> None:
        super().__init__(status, function)
        self.packets_done, self.packets_total = packets_done, packets_total
        self.recovery = self.RECOVERY
        if packets_total:
            self.args = (f"{self.args[0]}: stopped after packet {packets_done} of "
                         f"{packets_total}; {self.recovery}",)


class EnterDownloadError(QevaError):
    """ERR_FWDL_ENTER_DOWNLOAD: the board did not enter download mode."""


class ChecksumError(QevaError):
    """ERR_FWDL_CHECKSUM: a download reply frame failed its CRC check."""


class TransferError(QevaError):
    """ERR_FWDL_TRANSFER: a download packet failed or the board rejected it."""


class DriverError(QevaError):
    """The driver refused a request; ``status`` is its own result, passed through."""


class BoardUnavailableError(QevaError):
    """``/dev/kovrane`` cannot be opened (QevaIO_Open returned -1).

    Attributes:
        node: the device node, ``/dev/kovrane``.
        errno: why the system refused it (0 when unknown).

    The message gives the reason and, where it points to one, the likely cause, as qevactl's
    does: no node, or one without a driver (``is the kovrane driver loaded?``), or no
    permission (the node's group).
    """

    node = "/dev/kovrane"

    def __init__(self, status: int, function: str, errno: int = 0) -> None:
        super().__init__(status, function)
        self.errno = errno
        message = f"cannot open {self.node}"
        if errno:
            message += f": {os.strerror(errno)}"
        if errno in (_errno.ENOENT, _errno.ENXIO, _errno.ENODEV):
            message += ": is the kovrane driver loaded?"
        elif errno in (_errno.EACCES, _errno.EPERM):
            message += ": is this user in the node's group (qevad when the package set it up)?"
        self.args = (f"{function}: {message}",)


_BY_STATUS: dict[int, type[QevaError]] = {
    Status.NULL_ARGUMENT: NullArgumentError,
    Status.INVALID_PARAMETER: InvalidParameterError,
    Status.DEVICE_NOT_SUPPORTED: DeviceNotSupportedError,
    Status.FWDL_FILE_OPEN: FirmwareFileError,
    Status.FWDL_ENTER_DOWNLOAD: EnterDownloadError,
    Status.FWDL_CHECKSUM: ChecksumError,
    Status.FWDL_TRANSFER: TransferError,
    Status.FWDL_BUSY: DownloadBusyError,
    Status.FWDL_IMAGE_REFUSED: ImageRefusedError,
    Status.FWDL_STOPPED: FlashInterrupted,
}


def error_for(status: int, function: str) -> QevaError:
    """The exception for a non-zero ``status`` returned by ``function``."""
    return _BY_STATUS.get(status, DriverError)(status, function)


def check(status: int, function: str) -> None:
    """Raises the exception for ``status`` unless it is 0."""
    if status:
        raise error_for(status, function)
