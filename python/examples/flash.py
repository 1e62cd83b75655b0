#!/usr/bin/python3
"""Downloads a firmware image to the board, with its progress: flash.py IMAGE

On a terminal a bar redrawn at most ten times a second; otherwise a plain line at every tenth
of the download, as qevactl flash does. Ctrl-C stops the download after the current packet and
says how to recover.
"""

from __future__ import annotations

import argparse
import logging
import sys
import time

import qevaapi

WIDTH = 30


class Progress:
    """The download's progress on standard error."""

    def __init__(self) -> None:
        self.terminal = sys.stderr.isatty()
        self.started = time.monotonic()
        self.drawn = 0.0
        self.next_percent = 0

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        percent = 100 * done // total
        last = done == total
        if self.terminal:
            if not last and done and now - self.drawn < 0.1:
                return
        elif not last and percent < self.next_percent:
            return
        self.drawn = now
        self.next_percent = (percent // 10 + 1) * 10
        rate = done / max(now - self.started, 1e-6)
        line = f"{done}/{total} packets {percent:3d}%  {rate:.0f} packets/s"
        if self.terminal:
            filled = WIDTH * done // total
            sys.stderr.write(f"\r[{'#' * filled}{'-' * (WIDTH - filled)}] {line}"
                             + ("\n" if last else ""))
        else:
            sys.stderr.write(f"flash: {line}\n")
        sys.stderr.flush()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("image", help="the firmware image file")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the library's own lines on standard error")
    arguments = parser.parse_args()
    # The library's lines go to logging: on standard error with --verbose, else nowhere.
    logging.basicConfig(level=logging.INFO if arguments.verbose else logging.ERROR,
                        format="%(message)s")
    qevaapi.route_library_lines()
    progress = Progress()
    try:
        with qevaapi.open() as board:
            plan = qevaapi.check_image(arguments.image)
            progress(0, plan.packets)
            result = board.flash(arguments.image, progress)
    except qevaapi.FlashInterrupted as error:
        sys.exit(f"\nflash: stopped after packet {error.packets_done} of {error.packets_total}; "
                 f"{error.recovery}")
    except qevaapi.QevaError as error:
        sys.exit(f"\nflash: {error}")
    print(f"flash: {result.packets} packets sent; final packet result {result.final_result}")


if __name__ == "__main__":
    main()
