#!/usr/bin/python3
"""Cost of the package's bulk reads against a bare ctypes call of the same library function,
in the same run: bench_calls.py [--quick]

Runs on the simulated board kept in memory (the simulator preloaded, no state file), so the
library call itself is as cheap as it gets and the package's own cost shows most:

    LD_PRELOAD=build/release/sim/libqevasim.so KOVRANE_SIM_MODEL=QEVA-3105 \\
        PYTHONPATH=python /usr/bin/python3 python/benchmarks/bench_calls.py
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import timeit
from collections.abc import Callable

import qevaapi

GOAL = 1.5


def compare(bare: Callable[[], object], package: Callable[[], object], calls: int,
            rounds: int) -> tuple[float, float, float]:
    """Median microseconds per call of each side and the median of the per-round ratios.

    The two run alternately in batches of ``calls``, the order swapped every round, so that the
    load of a shared machine falls on both alike.
    """
    bare_times: list[float] = []
    package_times: list[float] = []
    ratios: list[float] = []
    for round_number in range(rounds):
        pair = [(bare, bare_times), (package, package_times)]
        for function, times in pair if round_number % 2 else reversed(pair):
            times.append(timeit.timeit(function, number=calls) / calls * 1e6)
        ratios.append(package_times[-1] / bare_times[-1])
    return statistics.median(bare_times), statistics.median(package_times), statistics.median(ratios)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short run that only shows "
                        "the benchmark works")
    arguments = parser.parse_args()
    calls, rounds = (1_000, 4) if arguments.quick else (1_000, 400)
    if os.environ.get("KOVRANE_SIM_STATE"):
        print("note: KOVRANE_SIM_STATE is set; every request then reads and writes the file")

    qevaapi.route_library_lines()
    with qevaapi.open() as board:
        functions, handle = board.library.functions, board.handle
        inputs, outputs = len(board.di), len(board.do)
        first, second = ctypes.c_uint32(), ctypes.c_uint32()
        get_values = functions.DIO_GetValues

        def bare_digital() -> object:
            return get_values(handle, inputs, outputs, ctypes.byref(first), ctypes.byref(second))

        count = min(len(board.ai), 8)
        values, statuses = (ctypes.c_float * count)(), (ctypes.c_uint8 * count)()
        get_readings = functions.AI_GetFloatValues

        def bare_analog() -> object:
            return get_readings(handle, count, values, statuses)

        cases: list[tuple[str, Callable[[], object], Callable[[], object], str]] = [("digital inputs and outputs (DIO_GetValues)", bare_digital,
                  board.read_digital, "board.read_digital()")]
        if count:
            title = f"block of {count} analog readings (AI_GetFloatValues)"
            cases.append((title, bare_analog, board.ai.read_block, "board.ai.read_block()"))
            cases.append((title, bare_analog, board.ai.read, "board.ai.read()"))
        print(f"{board.model}: {rounds} rounds of {calls} calls each side; medians")
        print("| read | bare ctypes call | package | ratio |")
        print("|---|---|---|---|")
        for title, bare, package, spelled in cases:
            bare_us, package_us, ratio = compare(bare, package, calls, rounds)
            mark = "" if ratio <= GOAL else f" (goal {GOAL}x)"
            print(f"| {title} | {bare_us:.2f} µs | `{spelled}` {package_us:.2f} µs "
                  f"| {ratio:.2f}x{mark} |")

if __name__ == "__main__":
    main()
