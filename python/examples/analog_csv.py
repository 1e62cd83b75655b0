#!/usr/bin/python3
"""Logs the analog readings to CSV: analog_csv.py [--samples N] [--interval SECONDS] [FILE]

One row per sample: the time, then each input's value (empty without a valid reading) and its
status. Ctrl-C ends an endless run (--samples 0).
"""

from __future__ import annotations

import argparse
import logging
import csv
import sys
import time
from typing import TextIO

import qevaapi


def log(board: qevaapi.Board, output: TextIO, samples: int, interval: float) -> None:
    writer = csv.writer(output)
    channels = range(len(board.ai))
    writer.writerow(["time"] + [f"{kind}{channel}" for channel in channels
                                for kind in ("ai", "status")])
    taken = 0
    while samples == 0 or taken < samples:
        if taken:
            time.sleep(interval)
        row: list[object] = [f"{time.time():.3f}"]
        for reading in board.ai.read():
            row += [reading.value if reading.valid else "", reading.status.name]
        writer.writerow(row)
        output.flush()
        taken += 1


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=int, default=10, help="rows to write, 0: no end")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between rows")
    parser.add_argument("file", nargs="?", help="the CSV file (default: standard output)")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the library's own lines on standard error")
    arguments = parser.parse_args()
    # The library's lines go to logging: on standard error with --verbose, else nowhere.
    logging.basicConfig(level=logging.INFO if arguments.verbose else logging.ERROR,
                        format="%(message)s")
    qevaapi.route_library_lines()
    if arguments.samples < 0 or arguments.interval < 0:
        parser.error("--samples and --interval cannot be negative")

    with qevaapi.open() as board:
        if not len(board.ai):
            parser.error(f"the {board.model} has no analog inputs")
        output = open(arguments.file, "w", newline="") if arguments.file else sys.stdout
        try:
            log(board, output, arguments.samples, arguments.interval)
        except KeyboardInterrupt:
            pass
        finally:
            if output is not sys.stdout:
                output.close()


if __name__ == "__main__":
    main()
