"""Loading libqevaapi.so.1 and checking that it is new enough, once, at import.

The library is loaded by its soname, so the dynamic loader finds it as it finds any other
library (no ``ldconfig`` or compiler needed, unlike ``ctypes.util.find_library``);
``QEVAAPI_LIBRARY`` names another file for development.
"""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass

from . import _functions

#: The environment variable that names another library file than the installed soname.
LIBRARY_VARIABLE = "QEVAAPI_LIBRARY"
SONAME = "libqevaapi.so.1"
#: The oldest library with everything this package calls (version query, log handler,
#: download with progress; the image check and the download from a buffer).
REQUIRED_VERSION = (1, 2, 0)


class LibraryError(ImportError):
    """libqevaapi cannot be loaded, or is too old for this package."""


@dataclass(frozen=True)
class Library:
    """The loaded library with its declared functions and the device profile globals."""

    path: str
    functions: ctypes.CDLL
    version: tuple[int, int, int]
    version_text: str
    device_type: ctypes.c_uint32
    di_total: ctypes.c_uint32
    do_total: ctypes.c_uint32
    ai_total: ctypes.c_uint32
    ao_total: ctypes.c_uint32


def _dotted(version: tuple[int, ...]) -> str:
    return ".".join(str(number) for number in version)


def load(path: str | None = None) -> Library:
    """Loads ``path`` (default: ``$QEVAAPI_LIBRARY``, else the soname) and checks its version.

    Raises LibraryError with one message that names the file and what is missing.
    """
    path = path or os.environ.get(LIBRARY_VARIABLE) or SONAME
    needed = f"qevaapi needs {SONAME} version {_dotted(REQUIRED_VERSION)} or later"
    try:
        # errno kept: a failed open says why (BoardUnavailableError).
        functions = ctypes.CDLL(path, use_errno=True)
    except OSError as error:
        raise LibraryError(f"cannot load {path}: {error} ({needed}; "
                           f"${LIBRARY_VARIABLE} may name the file)") from None
    if not hasattr(functions, "QevaIO_GetLibraryVersion"):
        raise LibraryError(f"{path} is older than {_dotted(REQUIRED_VERSION)}: it has no "
                           f"QevaIO_GetLibraryVersion ({needed})")
    major, minor, patch = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    query = functions.QevaIO_GetLibraryVersion
    query.restype = ctypes.c_char_p
    query.argtypes = (ctypes.POINTER(ctypes.c_int),) * 3
    text = query(ctypes.byref(major), ctypes.byref(minor), ctypes.byref(patch))
    version = (major.value, minor.value, patch.value)
    if version[0] != REQUIRED_VERSION[0] or version < REQUIRED_VERSION:
        raise LibraryError(f"{path} is version {_dotted(version)} ({needed})")
    absent = _functions.missing(functions)
    if absent:
        raise LibraryError(f"{path} (version {_dotted(version)}) lacks {', '.join(absent)} "
                           f"({needed})")
    _functions.declare(functions)

    def profile(name: str) -> ctypes.c_uint32:
        return ctypes.c_uint32.in_dll(functions, name)

    return Library(path=path, functions=functions, version=version,
                   version_text=(text or b"").decode("ascii", "replace"),
                   device_type=profile("g_DevType"), di_total=profile("g_DevDiTotal"),
                   do_total=profile("g_DevDoTotal"), ai_total=profile("g_DevAiTotal"),
                   ao_total=profile("g_DevAoTotal"))


#: The library this package uses, loaded at import.
LIBRARY = load()
