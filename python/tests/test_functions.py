"""The foreign-function table against the header's prototypes and the library's exports."""

from __future__ import annotations

import ctypes
import re
import subprocess

import pytest
from conftest import ROOT

from qevaapi import _functions
from qevaapi._library import LIBRARY

HEADER = ROOT / "include" / "qevaapi.h"

# The C types of the header as ctypes spells them.
C_TYPES = {
    "int": ctypes.c_int, "int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32,
    "uint8_t": ctypes.c_uint8, "uint16_t": ctypes.c_uint16, "float": ctypes.c_float,
    "void": None, "const char *": ctypes.c_char_p, "char *": ctypes.POINTER(ctypes.c_char),
    "QevaLogHandler": _functions.LOG_HANDLER, "QevaProgressCallback": _functions.PROGRESS_CALLBACK,
    "void *": ctypes.c_void_p, "size_t": ctypes.c_size_t,
    "QevaDownloadProgress": _functions.DOWNLOAD_PROGRESS, "QevaImageCheck": _functions.ImageCheck,
    "uint8_t *": ctypes.POINTER(ctypes.c_uint8),
}


def c_type(declaration: str) -> object:
    """The ctypes type of a parameter or result declaration such as ``const uint8_t *o_x``."""
    text = re.sub(r"\s+", " ", declaration).strip()
    text = re.sub(r"\s*\b[A-Za-z_]\w*$", "", text) if text not in C_TYPES else text
    text = text.replace(" *", "*").replace("*", " *").strip()
    if text in C_TYPES:
        return C_TYPES[text]
    if text.endswith("*"):
        return ctypes.POINTER(C_TYPES[text[:-1].strip().removeprefix("const ")])  # type: ignore[arg-type]
    raise AssertionError(f"unknown C type in the header: {declaration!r}")


def prototypes() -> dict[str, tuple[object, tuple[object, ...]]]:
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
    found = {}
    for result, name, parameters in re.findall(
            r"^([A-Za-z_][\w ]*?\**)\s*\b(\w+)\(([^)]*)\)\s*QEVA_NOEXCEPT;", text, flags=re.M):
        found[name] = (c_type(result), tuple(c_type(parameter) for parameter in
                                            parameters.split(",") if parameter.strip()))
    return found


def test_the_table_declares_every_prototype_of_the_header_with_its_types() -> None:
    header = prototypes()
    assert len(header) > 70  # the parse found the header's functions, not a handful
    assert set(_functions.FUNCTIONS) == set(header)
    for name, (restype, argtypes) in _functions.FUNCTIONS.items():
        assert (restype, argtypes) == header[name], name


def test_the_table_matches_the_library_exports() -> None:
    listing = subprocess.run(["nm", "-D", "--defined-only", LIBRARY.path], check=True,
                             capture_output=True, text=True).stdout
    exported = {line.split()[-1].split("@")[0] for line in listing.splitlines()
                if line.split()[-2:-1] in (["T"], ["D"], ["B"])}
    assert exported == set(_functions.FUNCTIONS) | set(_functions.GLOBALS)


@pytest.mark.parametrize("name", sorted(_functions.FUNCTIONS))
def test_each_function_is_declared_on_the_loaded_library(name: str) -> None:
    function = getattr(LIBRARY.functions, name)
    assert (function.restype, tuple(function.argtypes)) == _functions.FUNCTIONS[name]
