"""How the daemon tests start the programs under test (qevad, kovrane-sim), chosen by the
environment alone, so that the native, the armhf and the sanitizer runs share every test:

  QEVAD_RUNNER       a command prefix for those programs, e.g. scripts/qemu-armhf; the test
                     clients (libmodbus, pymodbus, mbpoll, paho, raw sockets) stay native
  QEVAD_PRELOAD      libraries preloaded before the simulator, colon-separated: a sanitizer
                     runtime, which must come first
  QEVAD_TIME_FACTOR  every wait and time-out of the fixtures multiplied by it (an emulated
                     program starts and answers several times slower)

Unset, programs run as built and waits are as written. A program that exits with a sanitizer
report is caught by sanitizer_reports() on its log when its fixture stops it.
"""
import os
import re
import shlex

RUNNER = shlex.split(os.environ.get("QEVAD_RUNNER", ""))
PRELOAD = [library for library in os.environ.get("QEVAD_PRELOAD", "").split(":") if library]
TIME_FACTOR = float(os.environ.get("QEVAD_TIME_FACTOR", "1"))
if TIME_FACTOR <= 0:
    raise ValueError(f"QEVAD_TIME_FACTOR must be positive, not {TIME_FACTOR}")


def seconds(value):
    """A wait or time-out of `value` seconds on this platform."""
    return value * TIME_FACTOR


def command(program, *arguments):
    """The command line that runs `program` of the build under test."""
    return [*RUNNER, program, *map(str, arguments)]


def environment(base=None, libraries=(), **variables):
    """`base` (default: this process's environment) with `variables`, and QEVAD_PRELOAD then
    `libraries` preloaded. Under a runner the preload goes to the emulated program through
    QEMU_SET_ENV, as the emulator itself must not load it."""
    env = dict(os.environ if base is None else base, **variables)
    preload = ":".join([*PRELOAD, *libraries])
    if preload and RUNNER:
        env["QEMU_SET_ENV"] = f"LD_PRELOAD={preload}"
    elif preload:
        env["LD_PRELOAD"] = preload
    return env


# The first line of a report of AddressSanitizer, LeakSanitizer, ThreadSanitizer or UBSan.
SANITIZER_REPORT = re.compile(r"^(==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|"
                              r"SUMMARY: \w+Sanitizer|.*: runtime error: )", re.M)


def sanitizer_reports(log):
    """The lines of `log` that open a sanitizer report (none in a build without sanitizers)."""
    return [match.group(0) for match in SANITIZER_REPORT.finditer(log)]
