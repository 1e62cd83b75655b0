#!/usr/bin/python3
"""Downloads a firmware image to the board with a progress bar: flash.py IMAGE"""

from __future__ import annotations

import argparse
import logging
import sys
import time

import qevaapi

WIDTH = 30


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("image", help="the firmware image file")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the library's own lines on standard error")
    arguments = parser.parse_args()
    # The library's lines go to logging: on standard error with --verbose, else nowhere.
    logging.basicConfig(level=logging.INFO if arguments.verbose else logging.ERROR,
                        format="%(message)s")
    qevaapi.route_library_lines()
    started = time.monotonic()

    def progress(done: int, total: int) -> None:
        filled = WIDTH * done // total
        rate = done / max(time.monotonic() - started, 1e-6)
        sys.stderr.write(f"\r[{'#' * filled}{'-' * (WIDTH - filled)}] {done}/{total} packets "
                         f"{100 * done // total:3d}%  {rate:.0f} packets/s")
        if done == total:
            sys.stderr.write("\n")
        sys.stderr.flush()

    try:
        with qevaapi.open() as board:
            result = board.flash(arguments.image, progress)
    except qevaapi.QevaError as error:
        sys.exit(f"\nflash: {error}")
    print(f"flash: {result.packets} packets sent; final packet result {result.final_result}")


if __name__ == "__main__":
    main()
