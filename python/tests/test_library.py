"""Loading the library: by soname or $QEVAAPI_LIBRARY, and refusing one that is too old."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import ROOT

import qevaapi
from qevaapi._library import LIBRARY


def header_version() -> tuple[int, int, int]:
    text = (ROOT / "include" / "qevaapi.h").read_text()
    major, minor, patch = (int(re.search(rf"#define QEVA_VERSION_{part} (\d+)", text)[1])  # type: ignore[index]
                           for part in ("MAJOR", "MINOR", "PATCH"))
    return major, minor, patch


def test_the_loaded_library_reports_the_headers_version() -> None:
    assert LIBRARY.version == header_version()
    assert qevaapi.library_version == ".".join(map(str, header_version()))


def stub_library(directory: Path, version: str) -> Path:
    """A library that answers the version query with ``version`` and has nothing else."""
    major, minor, patch = version.split(".")
    source = directory / "stub.c"
    source.write_text(
        "const char *QevaIO_GetLibraryVersion(int *a, int *b, int *c) {\n"
        f"  if (a) *a = {major}; if (b) *b = {minor}; if (c) *c = {patch};\n"
        f'  return "{version}";\n}}\n')
    library = directory / f"libstub-{version}.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return library


def import_with(library: str) -> subprocess.CompletedProcess[str]:
    environment = dict(os.environ, QEVAAPI_LIBRARY=library)
    return subprocess.run([sys.executable, "-c", "import qevaapi"], capture_output=True,
                          text=True, env=environment, timeout=60)


@pytest.mark.parametrize("make, expected", [
    (lambda directory: str(stub_library(directory, "1.1.0")), r"is version 1\.1\.0"),
    (lambda directory: str(stub_library(directory, "2.0.0")), r"is version 2\.0\.0"),
    (lambda directory: str(stub_library(directory, "1.2.0")), r"lacks QevaIO_Open, "),
    # the simulator library exports none of the library's functions
    (lambda directory: next(part for part in os.environ["LD_PRELOAD"].split(":")
                            if "libqevasim" in part), r"has no QevaIO_GetLibraryVersion"),
    (lambda directory: str(directory / "libabsent.so.1"), r"cannot load .*libabsent\.so\.1"),
], ids=["older-minor", "newer-major", "missing-functions", "no-version-query", "absent"])
def test_import_refuses_a_library_it_cannot_use_with_one_message(tmp_path: Path, make, expected) -> None:  # type: ignore[no-untyped-def]
    result = import_with(make(tmp_path))
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("qevaapi._library.LibraryError: ")
    assert re.search(expected, last), last
    assert "qevaapi needs libqevaapi.so.1 version 1.2.0 or later" in last
