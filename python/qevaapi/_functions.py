"""The foreign functions of libqevaapi.so.1: every signature of include/qevaapi.h, once.

Each entry gives the result type and the argument types in the header's order. Applying the
table to a loaded library sets ``restype`` and ``argtypes`` on each function, so ctypes checks
and converts every argument; a test compares the table with the header and the library's exports.
"""

from __future__ import annotations

import ctypes
from ctypes import (
    CFUNCTYPE,
    POINTER,
    c_char,
    c_char_p,
    c_float,
    c_int,
    c_int32,
    c_size_t,
    c_uint8,
    c_uint16,
    c_uint32,
    c_void_p,
)
from typing import Any

_int_p = POINTER(c_int)
_int32_p = POINTER(c_int32)
_uint8_p = POINTER(c_uint8)
_uint32_p = POINTER(c_uint32)
_char_p = POINTER(c_char)  # an output text buffer (c_char_p would be copied, not written)
_float_p = POINTER(c_float)

#: ``typedef void (*QevaLogHandler)(const char *bytes, size_t length, void *user)``; the bytes
#: are taken as a plain pointer so that ctypes does not cut them at a NUL.
LOG_HANDLER = CFUNCTYPE(None, c_void_p, c_size_t, c_void_p)

#: ``typedef void (*QevaProgressCallback)(int32_t done, int32_t total, int final_result, void *user)``
PROGRESS_CALLBACK = CFUNCTYPE(None, c_int32, c_int32, c_int, c_void_p)

#: ``typedef int (*QevaDownloadProgress)(int32_t done, int32_t total, int final_result, void *user)``:
#: a non-zero result stops the download.
DOWNLOAD_PROGRESS = CFUNCTYPE(c_int, c_int32, c_int32, c_int, c_void_p)

#: Size of the two texts of an image check (``QEVA_IMAGE_TEXT_SIZE``).
IMAGE_TEXT_SIZE = 160


class ImageCheck(ctypes.Structure):
    """``QevaImageCheck``: what the image check found, and the download's plan."""

    _fields_ = [
        ("size", c_uint32),
        ("data_packets", c_int32),
        ("packets", c_int32),
        ("requests", c_int32),
        ("crc_covers", c_uint32),
        ("image_crc", c_uint16),
        ("reserved", c_uint16),
        ("refusal", c_int32),
        ("error_number", c_int32),
        ("warnings", c_uint32),
        ("reason", c_char * IMAGE_TEXT_SIZE),
        ("warning", c_char * IMAGE_TEXT_SIZE),
    ]

Signature = tuple[Any, tuple[Any, ...]]

#: name -> (restype, argtypes), in the header's order.
FUNCTIONS: dict[str, Signature] = {
    # opening and identification
    "QevaIO_Open": (c_int, (_int_p,)),
    "QevaIO_Close": (c_int, (c_int,)),
    "GetModuleName": (c_int, (c_int, _char_p)),
    "GetFirmwareVer": (c_int, (c_int, _char_p)),
    # module configuration, watchdog and direct command
    "GetModuleConfig": (c_int, (c_int, _uint8_p, _uint8_p, _uint8_p, _uint8_p)),
    "GetWDTTimeout": (c_int, (c_int, _int32_p)),
    "SetWDTTimeout": (c_int, (c_int, c_int32)),
    "DirectAsciiCommand": (c_int, (c_int, c_char_p, _char_p, _int32_p)),
    # digital values
    "DIO_GetValues": (c_int, (c_int, c_int32, c_int32, _uint32_p, _uint32_p)),
    "DO_SetValues": (c_int, (c_int, c_int32, c_uint32)),
    "DO_SetValue": (c_int, (c_int, c_int32, c_uint8)),
    # channel configuration
    "GetIOConfigs": (c_int, (c_int, c_int32, _uint8_p)),
    "SetIOConfigs": (c_int, (c_int, c_int32, _uint8_p)),
    "GetDIConfig": (c_int, (c_int, c_int32, _uint8_p)),
    "GetDOConfig": (c_int, (c_int, c_int32, _uint8_p)),
    "SetDIConfig": (c_int, (c_int, c_int32, c_uint8)),
    "SetDOConfig": (c_int, (c_int, c_int32, c_uint8)),
    "ParseDIConfig": (None, (c_uint8, _uint8_p, _uint8_p, _uint8_p, _uint8_p)),
    "ParseDOConfig": (None, (c_uint8, _uint8_p)),
    "SetDIConfigAll": (c_int, (c_int, c_int32, _uint8_p)),
    "SetDOConfigAll": (c_int, (c_int, c_int32, _uint8_p)),
    # input filter and pulse output
    "DI_GetDiFilterMiniSignalWidth": (c_int, (c_int, c_int32, _int32_p, _int32_p)),
    "DI_SetDiFilterMiniSignalWidth": (c_int, (c_int, c_int32, c_int32, c_int32)),
    "DO_GetPulseOutputWidthAndDelayTime": (
        c_int, (c_int, c_int32, _int32_p, _int32_p, _int32_p, _int32_p)),
    "DO_SetPulseOutputWidthAndDelayTime": (
        c_int, (c_int, c_int32, c_int32, c_int32, c_int32, c_int32)),
    "DO_GetPulseOutputCount": (c_int, (c_int, c_int32, _uint8_p, _int32_p)),
    "DO_SetPulseOutputCount": (c_int, (c_int, c_int32, c_uint8, c_int32)),
    "DO_GetDiagnostic": (c_int, (c_int, c_int32, _uint8_p)),
    "DI_GetDiFilterMiniSignalWidthAll": (c_int, (c_int, c_int32, _int32_p, _int32_p)),
    "DI_SetDiFilterMiniSignalWidthAll": (c_int, (c_int, c_int32, _int32_p, _int32_p)),
    "DO_GetPulseOutputWidthAndDelayTimeAll": (
        c_int, (c_int, c_int32, _int32_p, _int32_p, _int32_p, _int32_p)),
    "DO_SetPulseOutputWidthAndDelayTimeAll": (
        c_int, (c_int, c_int32, _int32_p, _int32_p, _int32_p, _int32_p)),
    "DO_GetPulseOutputCountAll": (c_int, (c_int, c_int32, _uint8_p, _int32_p)),
    "DO_SetPulseOutputCountAll": (c_int, (c_int, c_int32, _uint8_p, _int32_p)),
    # counters and alarm latches
    "CNT_GetStatus": (c_int, (c_int, c_int32, _uint8_p)),
    "CNT_SetStatus": (c_int, (c_int, c_int32, c_uint8)),
    "CNT_GetValue": (c_int, (c_int, c_int32, _uint32_p)),
    "CNT_Clear": (c_int, (c_int, c_int32)),
    "ALM_GetLatchStatus": (c_int, (c_int, c_int32, _uint8_p)),
    "ALM_SetLatchClear": (c_int, (c_int, c_int32)),
    "CNT_GetStatusAll": (c_int, (c_int, c_int32, _uint8_p)),
    "CNT_SetStatusAll": (c_int, (c_int, c_int32, _uint8_p)),
    "CNT_GetValueAll": (c_int, (c_int, c_int32, _uint32_p)),
    "CNT_ClearAll": (c_int, (c_int, c_int32, _uint8_p)),
    "ALM_GetLatchStatusAll": (c_int, (c_int, c_int32, _uint8_p)),
    "ALM_SetLatchClearAll": (c_int, (c_int, c_int32, _uint8_p)),
    # analog readings and ranges
    "AI_GetFloatValue": (c_int, (c_int, c_int, _float_p, _uint8_p)),
    "AI_GetFloatValues": (c_int, (c_int, c_int, _float_p, _uint8_p)),
    "AI_GetInputRange": (c_int, (c_int, c_int, _uint8_p)),
    "AI_SetInputRange": (c_int, (c_int, c_int, c_uint8)),
    "AI_GetInputRangeAll": (c_int, (c_int, c_int, _uint8_p)),
    "AI_SetInputRangeAll": (c_int, (c_int, c_int, _uint8_p)),
    "AI_GetChannelEnabled": (c_int, (c_int, _uint8_p)),
    "AI_SetChannelEnabled": (c_int, (c_int, c_uint8)),
    # analog conditioning
    "AI_GetAutoFilterEnabled": (c_int, (c_int, _uint8_p, _int_p)),
    "AI_SetAutoFilterEnabled": (c_int, (c_int, c_uint8, c_int)),
    "AI_GetAutoFilterProgress": (c_int, (c_int, _int_p)),
    "AI_GetAutoFilterSampleRate": (c_int, (c_int, _int_p)),
    "AI_SetAutoFilter": (c_int, (c_int,)),
    "AI_ScanAutoFilterRate": (c_int, (c_int, _int_p)),
    "AI_GetIntegrationMode": (c_int, (c_int, _uint8_p)),
    "AI_SetIntegrationMode": (c_int, (c_int, c_uint8)),
    "AI_GetBurnoutDetect": (c_int, (c_int, _uint8_p)),
    "AI_SetBurnoutDetect": (c_int, (c_int, c_uint8)),
    "AI_GetBurnoutValue": (c_int, (c_int, _uint8_p)),
    "AI_SetBurnoutValue": (c_int, (c_int, c_uint8)),
    # CRC-16
    "CRC16": (c_uint16, (_uint8_p, c_uint16, _uint8_p)),
    "ValidCRC": (c_int, (_uint8_p, _uint8_p)),
    # firmware download
    "FWDL_ChgToDownloadMode": (c_int, (c_int,)),
    "FWDL_ReadMode": (c_int, (c_int, _uint8_p)),
    "FWDL_DownloadStart": (c_int, (c_int,)),
    "FWDL_TransmitPacket": (c_int, (c_int, _uint8_p, c_int, _uint8_p, _int_p)),
    "FWDL_SendBinaryData": (c_int, (c_int, c_char_p)),
    # extensions (1.1)
    "QevaIO_GetLibraryVersion": (c_char_p, (_int_p, _int_p, _int_p)),
    "QevaIO_SetLogHandler": (None, (LOG_HANDLER, c_void_p)),
    "FWDL_SendBinaryDataWithProgress": (c_int, (c_int, c_char_p, PROGRESS_CALLBACK, c_void_p)),
    # extensions (1.2)
    "FWDL_CheckImage": (c_int, (_uint8_p, c_size_t, POINTER(ImageCheck))),
    "FWDL_ReadImageFile": (c_int, (c_char_p, POINTER(ImageCheck), POINTER(_uint8_p))),
    "FWDL_FreeImage": (None, (_uint8_p,)),
    "FWDL_SendImage": (c_int, (c_int, _uint8_p, c_size_t, DOWNLOAD_PROGRESS, c_void_p)),
}

#: The exported device profile globals, all ``uint32_t``.
GLOBALS: tuple[str, ...] = ("g_DevType", "g_DevDiTotal", "g_DevDoTotal", "g_DevAiTotal",
                            "g_DevAoTotal")


def missing(library: ctypes.CDLL) -> list[str]:
    """The names of the table (functions and globals) that ``library`` does not export."""
    return [name for name in (*FUNCTIONS, *GLOBALS) if not hasattr(library, name)]


def declare(library: ctypes.CDLL) -> None:
    """Sets ``restype`` and ``argtypes`` of every function of the table on ``library``."""
    for name, (restype, argtypes) in FUNCTIONS.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
