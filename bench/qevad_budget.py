#!/usr/bin/python3
"""qevad's resource budget on a simulated QEVA-3105 (in memory, no state file), with Modbus, MQTT
(a Mosquitto broker of its own on 127.0.0.1) and the web panel on, the default poll: idle, and
with 8 Modbus clients (each reading the inputs and the input registers every poll interval) and
10 event streams. Figures only, no goal is asserted: docs/performance.md holds them.

  bench/qevad_budget.py BUILD [--armhf ARMHF_BUILD] [--seconds N] [--quick]

- instructions: qevad under callgrind, every thread; a window of N seconds after the start,
  opened and closed with callgrind_control. The simulated driver's work is everything inside
  its ioctl (inclusive cost of the calls into libqevasim.so's ioctl), left out of qevad's own
  count; a bare request costs that plus the call itself (BARE_CALL instructions, the bare
  side of bench/instructions.sh). One run per set of front ends, so each front end's share is
  the difference it makes;
- the poll cycle: the MQTT runs' instructions per driver request (driver included) over a bare
  request's (driver included);
- resident memory, threads and descriptors of the running daemon (amd64; armhf under qemu-user,
  minus the emulator's resident size running a trivial armhf program, and what that difference
  is made of: the program's own mappings, the emulator's translated code and heap);
- the poll period at a 20 ms interval, from the simulator's record of every request;
- event streams: bench/http_streams.py's measure (the scheduler's CPU time of every thread) with
  none, one and 500 idle streams, QEVA-3140, poll 100 ms, max_streams 1000, and the threads there;
- the stripped armhf binary's size.
"""
import argparse
import glob
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import http_streams

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QEMU = os.path.join(ROOT, "scripts/qemu-armhf")
BARE_CALL = 15  # instructions of a bare ioctl call with its record, outside the driver
START_SECONDS = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, directory):
        self.port = free_port()
        conf = os.path.join(directory, "mosquitto.conf")
        with open(conf, "w") as out:
            out.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                      f"log_dest none\n")
        if os.getuid() == 0:
            with open(conf, "a") as out:
                out.write(f"user {os.getenv('USER', 'root')}\n")
        self.process = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("mosquitto did not start")

    def stop(self):
        stop_process(self.process)


def stop_process(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


def configuration(directory, broker, front_ends, model="QEVA-3105", poll_ms=None, max_streams=None):
    text = ""
    if poll_ms:
        text += f"[board]\npoll_interval_ms = {poll_ms}\n"
    text += f'[modbus]\nenabled = {"true" if "modbus" in front_ends else "false"}\nlisten = "127.0.0.1:0"\n'
    text += "max_connections = 16\n"
    if "http" in front_ends:
        text += (f'[http]\nenabled = true\nlisten = "127.0.0.1:0"\n'
                 f'generated_token_file = "{directory}/token"\n')
        if max_streams:
            text += f"max_streams = {max_streams}\n"
    if "mqtt" in front_ends:
        text += (f'[mqtt]\nenabled = true\nhost = "127.0.0.1"\nport = {broker.port}\n'
                 f'device = "budget"\nclient_id = "qevad-budget-{model}"\n')
    path = os.path.join(directory, f"qevad-{'-'.join(front_ends) or 'none'}.toml")
    with open(path, "w") as out:
        out.write(text)
    return path


class Qevad:
    """qevad running on the simulated board, under `prefix` (valgrind, the emulator or none)."""

    def __init__(self, build, config, front_ends, model="QEVA-3105", prefix=(), armhf=False,
                 simulator_env=None):
        program = os.path.join(build, "tools/qevad/qevad")
        library = os.path.join(build, "sim/libqevasim.so")
        env = dict(os.environ, KOVRANE_SIM_MODEL=model, **(simulator_env or {}))
        env.pop("KOVRANE_SIM_STATE", None)
        if armhf:
            env["QEMU_SET_ENV"] = f"LD_PRELOAD={library}"
            prefix = [QEMU, *prefix]
        else:
            env["LD_PRELOAD"] = library
        self.process = subprocess.Popen([*prefix, program, "--config", config], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.modbus_port = self.http_port = None
        self.mqtt_connected = threading.Event()
        ready = threading.Event()

        def read():
            for line in self.process.stdout:
                self.lines.append(line)
                if m := re.search(r"^modbus listening on 127\.0\.0\.1:(\d+)", line):
                    self.modbus_port = int(m.group(1))
                if m := re.search(r"http: web panel on http://127\.0\.0\.1:(\d+)/", line):
                    self.http_port = int(m.group(1))
                if "mqtt: connected to" in line:
                    self.mqtt_connected.set()
                if (("modbus" not in front_ends or self.modbus_port) and
                        ("http" not in front_ends or self.http_port) and
                        ("mqtt" not in front_ends or self.mqtt_connected.is_set())):
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(START_SECONDS) or self.process.poll() is not None:
            self.stop()
            raise RuntimeError("qevad did not start:\n" + "".join(self.lines))

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        stop_process(self.process)
        self.reader.join(10)


class Peers:
    """n Modbus clients reading every `interval` s and `streams` open event streams."""

    def __init__(self, qevad, clients, streams, interval, inputs=5, registers=16):
        self.stop_event = threading.Event()
        self.answers = 0
        self.events = 0
        self.sockets = []
        self.modbus = [socket.create_connection(("127.0.0.1", qevad.modbus_port), timeout=10)
                       for _ in range(clients)]
        request = f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{qevad.http_port}\r\n\r\n".encode()
        self.streams = []
        for _ in range(streams):
            s = socket.create_connection(("127.0.0.1", qevad.http_port), timeout=10)
            s.sendall(request)
            s.setblocking(False)
            self.streams.append(s)
        self.requests = [struct.pack(">HHHBBHH", 1, 0, 6, 1, 2, 0, inputs),
                         struct.pack(">HHHBBHH", 2, 0, 6, 1, 4, 0, registers)]
        self.interval = interval
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        selector = selectors.DefaultSelector()
        for s in self.streams:
            selector.register(s, selectors.EVENT_READ)
        next_round = time.monotonic()
        while not self.stop_event.is_set():
            if time.monotonic() >= next_round:
                for s in self.modbus:
                    for request in self.requests:
                        s.sendall(request)
                        header = s.recv(7, socket.MSG_WAITALL)
                        length = struct.unpack(">H", header[4:6])[0]
                        s.recv(length - 1, socket.MSG_WAITALL)
                        self.answers += 1
                next_round += self.interval
            for key, _ in selector.select(timeout=max(0.0, min(0.05, next_round - time.monotonic()))):
                if key.fileobj.recv(65536):
                    self.events += 1
        selector.close()

    def close(self):
        self.stop_event.set()
        self.thread.join(10)
        for s in self.modbus + self.streams:
            s.close()


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def descriptors(pid):
    kinds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kind = re.sub(r"\[\d+\]$", "", re.sub(r"^(/.*/)?([^/]*)$", r"\2", target))
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def resident_parts(pid, program="qevad"):
    """Under qemu-user with the guest's 4 GiB at host address 0 (as qemu-arm places it here):
    resident KiB of the emulated program's own mappings by name, and of the emulator's own by
    kind (its cache of translated code, the one writable and executable mapping; its heap; the
    rest: its code, libraries, stacks). None when the guest sits elsewhere."""
    guest, emulator, name, where = {}, {"translated code": 0, "heap": 0, "the rest": 0}, None, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if m := re.match(r"^([0-9a-f]+)-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(.*)$", line):
                name = m.group(3) or "[anonymous]"
                if int(m.group(1), 16) < 1 << 32:
                    where = guest
                else:
                    where = emulator
                    name = ("translated code" if m.group(2) == "rwxp" and not m.group(3) else
                            "heap" if name == "[heap]" else "the rest")
            elif where is not None and line.startswith("Rss:"):
                where[name] = where.get(name, 0) + int(line.split()[1])
    if not any(name.endswith("/" + program) for name in guest):
        return None
    return guest, emulator


def thread_names(pid):
    names = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm") as f:
            name = f.read().strip()
        names[name] = names.get(name, 0) + 1
    return names


def poll_period(build, directory, broker, seconds, interval_ms=20):
    """The mean time from one poll's first driver request to the next one's, in ms, from the
    simulator's record of every request (millisecond times) over `seconds`, the first second
    (start-up, the initial reads) left out. A poll is a burst of requests; the next one starts
    after a pause of more than half the interval."""
    trace = os.path.join(directory, "poll.trace")
    qevad = Qevad(build, configuration(directory, broker, ("modbus", "mqtt"), poll_ms=interval_ms),
                  ("modbus", "mqtt"),
                  simulator_env={"KOVRANE_SIM_RECORD": trace, "KOVRANE_SIM_RECORD_SIMULATOR": "1"})
    try:
        time.sleep(seconds + 1)
    finally:
        qevad.stop()
    times = []
    with open(trace) as f:
        for line in f:
            if '"event":"request"' in line:
                times.append(int(re.search(r'"ms":(\d+)', line).group(1)))
    starts = [t for i, t in enumerate(times)
              if t >= 1000 and (i == 0 or t - times[i - 1] > interval_ms / 2)]
    if len(starts) < 2:
        raise RuntimeError("fewer than two polls recorded")
    return (starts[-1] - starts[0]) / (len(starts) - 1)


# ---- callgrind ----------------------------------------------------------------------------

def parse_callgrind(path):
    """(total instructions, inclusive instructions of calls into the simulator's ioctl, calls)."""
    names = {"fn": {}, "ob": {}, "cfn": {}, "cob": {}}
    total = driver = calls = 0
    current_ob = call_ob = None
    call_fn = None
    pending = None
    compressed = re.compile(r"^\((\d+)\)(?: (.*))?$")

    def name(kind, value):
        m = compressed.match(value)
        if not m:
            return value
        table = names["fn" if kind in ("fn", "cfn") else "ob"]
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), value)

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
            elif line.startswith("ob="):
                current_ob = name("ob", line[3:])
                call_ob = current_ob
            elif line.startswith("fn="):
                name("fn", line[3:])
                call_ob = current_ob
            elif line.startswith("cob="):
                call_ob = name("ob", line[4:])
            elif line.startswith("cfn="):
                call_fn = name("cfn", line[4:])
            elif line.startswith("calls="):
                pending = int(line[6:].split()[0])
            elif pending is not None and line and (line[0].isdigit() or line[0] in "+-*"):
                if call_fn == "ioctl" and call_ob and "/libqevasim.so" in call_ob:
                    parts = line.split()
                    driver += int(parts[1]) if len(parts) > 1 else 0
                    calls += pending
                pending = None
                call_ob = current_ob
            elif line.startswith(("fl=", "fi=", "fe=")):
                pass
    return total, driver, calls


def callgrind_window(build, directory, broker, front_ends, seconds, peers=None, warm_up=4.0, keep=None):
    config = configuration(directory, broker, front_ends)
    name = f"callgrind-{'-'.join(front_ends) or 'none'}{'-busy' if peers else ''}"
    out = os.path.join(keep or directory, name)
    qevad = Qevad(build, config, front_ends, prefix=["valgrind", "--tool=callgrind", "--vgdb=yes",
                                                     f"--callgrind-out-file={out}.%p"])
    peer = None
    try:
        if peers:
            peer = Peers(qevad, *peers)
        time.sleep(warm_up)
        control = ["callgrind_control"]
        subprocess.run([*control, "--zero", str(qevad.pid)], check=True, capture_output=True, timeout=60)
        start = time.monotonic()
        time.sleep(seconds)
        subprocess.run([*control, "--dump=window", str(qevad.pid)], check=True, capture_output=True,
                       timeout=60)
        elapsed = time.monotonic() - start
    finally:
        if peer:
            peer.close()
        qevad.stop()
    dumps = sorted(glob.glob(f"{out}.{qevad.pid}.*"), key=lambda p: int(p.rsplit(".", 1)[1]))
    if not dumps:
        raise RuntimeError(f"no callgrind dump of {front_ends}")
    total, driver, calls = parse_callgrind(dumps[0])
    return {"seconds": elapsed, "total": total, "driver": driver, "requests": calls,
            "own_per_s": (total - driver) / elapsed, "requests_per_s": calls / elapsed}


# ---- the runs -----------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--armhf", help="an armhf build (qevad, libqevasim.so)")
    parser.add_argument("--seconds", type=float, default=20.0, help="each measuring window")
    parser.add_argument("--quick", action="store_true", help="short windows (keeps it working)")
    parser.add_argument("--keep", help="a directory for the callgrind dumps (callgrind_annotate)")
    options = parser.parse_args()
    window = 2.0 if options.quick else options.seconds
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    directory = tempfile.mkdtemp(prefix="qevad-budget-")
    broker = Broker(directory)
    everything = ("modbus", "mqtt", "http")
    try:
        print(f"== own instructions per second (callgrind, windows of {window:.0f} s, the simulated "
              "driver left out)")
        runs = {}
        for front_ends in [(), ("modbus",), ("modbus", "mqtt"), ("modbus", "http"), everything]:
            try:
                runs[front_ends] = callgrind_window(options.build, directory, broker, front_ends, window,
                                                    keep=options.keep)
            except RuntimeError as error:
                print(f"  {'+'.join(front_ends) or 'no front end'}: not measured ({str(error).splitlines()[0]})")
        runs["busy"] = callgrind_window(options.build, directory, broker, everything, window,
                                        peers=(8, 10, 0.5), keep=options.keep)
        base = runs.get(())
        print(f"{'front ends':34s} {'own/s':>12s} {'requests/s':>11s} {'share':>12s}")
        for key, run in runs.items():
            label = "8 Modbus clients + 10 streams, all" if key == "busy" else "+".join(key) or "board core alone"
            share = ""
            if key in (("modbus", "mqtt"), ("modbus", "http")) and ("modbus",) in runs:
                share = f"{run['own_per_s'] - runs[('modbus',)]['own_per_s']:+12.0f}"
            elif key == ("modbus",) and base:
                share = f"{run['own_per_s'] - base['own_per_s']:+12.0f}"
            print(f"{label:34s} {run['own_per_s']:12.0f} {run['requests_per_s']:11.1f} {share:>12s}")
        # At idle the poll is nearly all a daemon does: its instructions, the driver's included,
        # over those of its requests made bare.
        for key in (("modbus", "mqtt"), everything):
            run = runs.get(key)
            if run and run["requests"]:
                bare = run["driver"] + BARE_CALL * run["requests"]
                print(f"poll cycle, idle, {'+'.join(key)}: {run['total'] / run['requests']:.0f} "
                      f"instructions per request, driver included, against {bare / run['requests']:.0f} "
                      f"bare: {run['total'] / bare:.2f}x")

        print("== resident memory, threads, descriptors (amd64, native)")
        for label, peers in (("idle", None), ("8 Modbus clients + 10 streams", (8, 10, 0.5))):
            qevad = Qevad(options.build, configuration(directory, broker, everything), everything)
            peer = None
            try:
                if peers:
                    peer = Peers(qevad, *peers)
                cpu = http_streams.measure(qevad.pid, window)[0]
                print(f"{label}: VmRSS {status(qevad.pid, 'VmRSS') / 1024:.1f} MiB (anonymous "
                      f"{status(qevad.pid, 'RssAnon') / 1024:.1f}), CPU {cpu:.2f} ms/s, threads "
                      f"{thread_names(qevad.pid)}, descriptors {descriptors(qevad.pid)}")
            finally:
                if peer:
                    peer.close()
                qevad.stop()

        print("== the poll period at poll_interval_ms = 20 (MQTT on: every family polled)")
        print(f"{poll_period(options.build, directory, broker, max(window, 5.0)):.2f} ms")

        print("== event streams (bench/http_streams.py: QEVA-3140, poll 100 ms, max_streams 1000)")
        http_streams.print_streams(*http_streams.measure_streams(options.build, 500, window,
                                                                 max_streams=1000))

        if options.armhf:
            print("== armhf under qemu-user (resident size minus the emulator's with a trivial program)")
            trivial = os.path.join(directory, "trivial")
            with open(trivial + ".c", "w") as out:
                out.write("#include <unistd.h>\nint main(void) { pause(); return 0; }\n")
            subprocess.run(["arm-linux-gnueabihf-gcc", "-O2", trivial + ".c", "-o", trivial], check=True)
            emulator = subprocess.Popen([QEMU, trivial])
            time.sleep(2)
            base_rss = status(emulator.pid, "VmRSS")
            base_parts = resident_parts(emulator.pid, "trivial")
            stop_process(emulator)
            for label, peers in (("idle", None), ("8 Modbus clients + 10 streams", (8, 10, 0.5))):
                qevad = Qevad(options.armhf, configuration(directory, broker, everything), everything,
                              armhf=True)
                peer = None
                try:
                    if peers:
                        peer = Peers(qevad, *peers)
                    time.sleep(window)
                    rss = status(qevad.pid, "VmRSS")
                    print(f"{label}: VmRSS {rss / 1024:.1f} MiB - trivial program "
                          f"{base_rss / 1024:.1f} MiB = {(rss - base_rss) / 1024:.1f} MiB, threads "
                          f"{status(qevad.pid, 'Threads')}")
                    if base_parts and (parts := resident_parts(qevad.pid)):
                        guest, emulator = parts
                        largest = sorted(guest.items(), key=lambda item: -item[1])[:8]
                        print(f"  the emulated program's own mappings: {sum(guest.values()) / 1024:.1f} MiB "
                              f"(the trivial program's {sum(base_parts[0].values()) / 1024:.1f}); largest: "
                              + ", ".join(f"{os.path.basename(n)} {k} KiB" for n, k in largest))
                        print("  the emulator's own beyond the trivial program's: " + ", ".join(
                            f"{kind} {emulator[kind] - base_parts[1][kind]:+d} KiB" for kind in emulator))
                finally:
                    if peer:
                        peer.close()
                    qevad.stop()
            stripped = os.path.join(directory, "qevad.stripped")
            subprocess.run(["arm-linux-gnueabihf-strip", "-o", stripped,
                            os.path.join(options.armhf, "tools/qevad/qevad")], check=True)
            library = os.path.realpath(os.path.join(options.armhf, "libqevaapi.so.1"))
            subprocess.run(["arm-linux-gnueabihf-strip", "-o", stripped + ".so", library], check=True)
            print(f"stripped armhf qevad: {os.path.getsize(stripped) / 1024:.0f} KiB; "
                  f"libqevaapi.so.1: {os.path.getsize(stripped + '.so') / 1024:.0f} KiB")
    finally:
        broker.stop()
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
