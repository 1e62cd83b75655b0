"""Library calls release the interpreter lock: a download waiting inside the library leaves
other threads running, and its progress is told on the downloading thread."""

from __future__ import annotations

import fcntl
import os
import threading
import time
from pathlib import Path
from typing import Any

import qevaapi


def waiting_for_lock(inode: int) -> bool:
    """Whether /proc/locks shows a request blocked on the file with ``inode``."""
    with open("/proc/locks") as locks:
        return any("->" in line and line.split()[-3].rsplit(":", 1)[-1] == str(inode)
                   for line in locks)


def test_a_download_waiting_in_the_library_leaves_this_thread_running(
        analog_board: Any, tmp_path: Path) -> None:
    image = tmp_path / "image.bin"
    image.write_bytes(bytes(range(256)))
    told: list[tuple[int, int, int]] = []
    results: list[qevaapi.FlashResult] = []

    def download() -> None:
        results.append(analog_board.flash(image, lambda done, total: told.append(
            (done, total, threading.get_ident()))))

    # The simulated board takes this lock for every request; holding it keeps the download
    # thread inside its first library call.
    lock_path = os.environ["KOVRANE_SIM_STATE"] + ".lock"
    with open(lock_path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        thread = threading.Thread(target=download)
        thread.start()
        inode = os.fstat(lock.fileno()).st_ino
        deadline = time.monotonic() + 20
        while not waiting_for_lock(inode):  # this thread runs while the other waits in C
            assert time.monotonic() < deadline, "the download never reached the board"
            assert thread.is_alive()
            time.sleep(0.001)
        assert told == [] and thread.is_alive()
        fcntl.flock(lock, fcntl.LOCK_UN)
    thread.join(timeout=60)
    assert not thread.is_alive()
    assert results == [qevaapi.FlashResult(packets=6, final_result=0)]
    assert told == [(done, 6, thread.ident) for done in range(1, 7)]
    assert thread.ident != threading.get_ident()
