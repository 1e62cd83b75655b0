#!/usr/bin/python3
"""Reads the digital inputs and sets outputs: digital_io.py [--set CH=0|1 ...]"""

from __future__ import annotations

import argparse
import logging

import qevaapi


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--set", action="append", default=[], metavar="CH=0|1",
                        help="set output CH on (1) or off (0); may be repeated")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the library's own lines on standard error")
    arguments = parser.parse_args()
    # The library's lines go to logging: on standard error with --verbose, else nowhere.
    logging.basicConfig(level=logging.INFO if arguments.verbose else logging.ERROR,
                        format="%(message)s")
    qevaapi.route_library_lines()
    changes = []
    for setting in arguments.set:
        channel, _, value = setting.partition("=")
        if value not in ("0", "1") or not channel.isdigit():
            parser.error(f"--set takes CH=0 or CH=1, not {setting!r}")
        changes.append((int(channel), value == "1"))

    with qevaapi.open() as board:
        for channel, on in changes:
            try:
                board.do[channel] = on
            except IndexError as error:
                parser.error(str(error))
        values = board.read_digital()
        print(f"{board.model}: inputs  {''.join('1' if on else '0' for on in values.inputs)}")
        print(f"{board.model}: outputs {''.join('1' if on else '0' for on in values.outputs)}")


if __name__ == "__main__":
    main()
