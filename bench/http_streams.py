#!/usr/bin/python3
"""qevad's cost of idle event streams: CPU time per second, threads and resident memory of
qevad (the web panel on, the simulated board preloaded, [board] poll_interval_ms 100) with no
stream (nothing polls the board), one stream (the board polled for the panel), then N streams
open that receive only heartbeats. Loopback only; qevad is started
and stopped here by its process id; every wait is bounded. Figures: docs/performance.md.

    bench/http_streams.py BUILD [--streams 500] [--seconds 10] [--model QEVA-3140]
"""

import argparse
import os
import re
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time


def run_ns(pid):
    """CPU time of every thread of `pid` so far, in nanoseconds (the scheduler's own count)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat", encoding="ascii") as stat:
                total += int(stat.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total


def status(pid, key):
    with open(f"/proc/{pid}/status", encoding="ascii") as text:
        for line in text:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Streams:
    """N event streams kept drained on one selector thread."""

    def __init__(self, port, count):
        self.selector = selectors.DefaultSelector()
        self.sockets = []
        self.events = 0
        self.stop = threading.Event()
        for _ in range(count):
            connection = socket.create_connection(("127.0.0.1", port), timeout=5)
            connection.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            head = b""
            deadline = time.monotonic() + 5
            while b"event: snapshot" not in head and time.monotonic() < deadline:
                chunk = connection.recv(65536)
                if not chunk:
                    raise RuntimeError("a stream was refused: " + head[:200].decode(errors="replace"))
                head += chunk
            connection.setblocking(False)
            self.selector.register(connection, selectors.EVENT_READ)
            self.sockets.append(connection)
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        while not self.stop.is_set():
            for key, _ in self.selector.select(0.2):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                self.events += data.count(b"\n\n")

    def close(self):
        self.stop.set()
        self.thread.join(2)
        for connection in self.sockets:
            connection.close()


def user_system(pid):
    """User and system CPU time of `pid` so far, in clock ticks."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def measure(pid, seconds):
    """ms of CPU per second over `seconds`, and the share of it spent in the kernel."""
    before, (user0, system0) = run_ns(pid), user_system(pid)
    time.sleep(seconds)
    user1, system1 = user_system(pid)
    ticks = (user1 - user0) + (system1 - system0)
    return (run_ns(pid) - before) / seconds / 1e6, (system1 - system0) / ticks if ticks else 0.0


def measure_streams(build, streams, seconds, model="QEVA-3140", max_streams=None):
    """Rows (name, (CPU ms/s, kernel share), threads, RSS KiB) with no stream, one and `streams`,
    and the events each of the idle streams got per second."""
    with tempfile.TemporaryDirectory(prefix="qevad-bench-") as work:
        config = os.path.join(work, "qevad.toml")
        with open(config, "w", encoding="utf-8") as out:
            out.write('[board]\npoll_interval_ms = 100\n[modbus]\nlisten = "127.0.0.1:0"\n'
                      '[http]\nenabled = true\nlisten = "127.0.0.1:0"\n'
                      f"max_streams = {max_streams or max(streams, 128)}\n")
        env = dict(os.environ, LD_PRELOAD=os.path.join(build, "sim/libqevasim.so"),
                   KOVRANE_SIM_MODEL=model)
        env.pop("KOVRANE_SIM_STATE", None)
        qevad = subprocess.Popen([os.path.join(build, "tools/qevad/qevad"), "--config", config],
                                 env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        try:
            port = None
            deadline = time.monotonic() + 15
            while port is None and time.monotonic() < deadline:
                line = qevad.stdout.readline()
                if not line:
                    break
                if match := re.search(r"http: web panel on http://127\.0\.0\.1:(\d+)/", line):
                    port = int(match.group(1))
            if port is None:
                raise RuntimeError("qevad did not start")
            threading.Thread(target=lambda: [None for _ in qevad.stdout], daemon=True).start()
            time.sleep(1)
            rows = [("none", measure(qevad.pid, seconds), status(qevad.pid, "Threads"),
                     status(qevad.pid, "VmRSS"))]
            # One stream: the board is polled for the panel from now on; then N.
            one = Streams(port, 1)
            time.sleep(1)
            rows.append(("1 idle", measure(qevad.pid, seconds), status(qevad.pid, "Threads"),
                         status(qevad.pid, "VmRSS")))
            idle = Streams(port, streams - 1)
            time.sleep(1)
            before = idle.events
            rows.append((f"{streams} idle", measure(qevad.pid, seconds),
                         status(qevad.pid, "Threads"), status(qevad.pid, "VmRSS")))
            events = idle.events - before
            idle.close()
            one.close()
        finally:
            qevad.terminate()
            try:
                qevad.wait(10)
            except subprocess.TimeoutExpired:
                qevad.kill()
                qevad.wait()
    return rows, events / (streams - 1) / seconds


def print_streams(rows, events_per_stream):
    print(f"{'streams':<12} {'CPU ms/s':>9} {'kernel':>7} {'threads':>8} {'RSS KiB':>8}")
    for name, (cpu, kernel), threads, rss in rows:
        print(f"{name:<12} {cpu:9.2f} {kernel:7.0%} {threads:8d} {rss:8d}")
    print(f"{rows[2][0]} streams: {rows[2][1][0] / rows[1][1][0]:.2f}x one stream, "
          f"{rows[2][1][0] / rows[0][1][0]:.2f}x none; "
          f"{events_per_stream:.2f} events per stream per second")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--streams", type=int, default=500)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--model", default="QEVA-3140")
    args = parser.parse_args()
    if not 2 <= args.streams <= 1000:
        sys.exit("--streams: 2 to 1000")
    try:
        print_streams(*measure_streams(args.build, args.streams, args.seconds, args.model))
    except RuntimeError as error:
        sys.exit(str(error))


if __name__ == "__main__":
    main()
