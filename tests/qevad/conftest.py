"""qevad run as a program on the simulated board, for the qevad job's tests.

A Daemon has its own state file (the board, shared with kovrane-sim), configuration file and
log; it starts qevad with the simulator preloaded, waits for the port qevad prints, and stops
it by its process id. Every wait is bounded. How qevad and kovrane-sim are run (natively, under
qemu-user, after a sanitizer runtime) is launch.py's, set by the environment.
"""
import json
import os
import select
import signal
import socket
import struct
import subprocess
import time

import pytest

from launch import command, environment, sanitizer_reports, seconds

BUILD = os.environ.get("QEVAD_BUILD", "build/daemon")
QEVAD = os.path.join(BUILD, "tools/qevad/qevad")
KOVRANE_SIM = os.path.join(BUILD, "tools/kovrane-sim/kovrane-sim")
SIM_LIBRARY = os.path.join(BUILD, "sim/libqevasim.so")
# The test clients are native even when qevad is not (QEVAD_RUNNER): then they come from a
# native build of their own.
CLIENT_BUILD = os.environ.get("QEVAD_CLIENT_BUILD", BUILD)
CLIENT = os.path.join(CLIENT_BUILD, "tests/qevad/qevad_modbus_client")
LOAD = os.path.join(CLIENT_BUILD, "tests/qevad/qevad_load")
TLS_LOAD = os.path.join(CLIENT_BUILD, "tests/qevad/qevad_tls_load")
MODELS = {"QEVA-3120": (12, 12, 0), "QEVA-3140": (8, 8, 0), "QEVA-3105": (5, 4, 8)}
WRITABLE = "[modbus.writes]\noutputs = true\ncounters = true\nconfiguration = true\n"


class Daemon:
    def __init__(self, directory, model="QEVA-3105", config="", env=None, name="qevad"):
        self.directory = str(directory)
        self.state = os.path.join(self.directory, f"{name}.state")
        self.config_path = os.path.join(self.directory, f"{name}.toml")
        self.log_path = os.path.join(self.directory, f"{name}.log")
        self.model = model
        self.env = environment(libraries=[SIM_LIBRARY], KOVRANE_SIM_STATE=self.state, **(env or {}))
        self.env.pop("KOVRANE_SIM_MODEL", None)
        self.process = None
        self.port = None
        if not os.path.exists(self.state):
            self.sim("reset", "--model", model)
        self.write_config(config)

    def write_config(self, text):
        with open(self.config_path, "w") as out:
            out.write(text)

    def sim(self, *args):
        return subprocess.run(command(KOVRANE_SIM, "--state", self.state, *args), check=True,
                              capture_output=True, text=True, timeout=seconds(30)).stdout

    def board(self):
        """The kept board, every value as text: numbers in decimal, lists separated by blanks."""
        state = json.loads(self.sim("show", "--json"))["state"]
        return {key: " ".join(map(str, value)) if isinstance(value, list) else str(value)
                for key, value in state.items()}

    def start(self, listen="127.0.0.1:0", wait=True):
        self.log = open(self.log_path, "a")
        self.process = subprocess.Popen(command(QEVAD, "--config", self.config_path, "--listen", listen,
                                                "--verbose"),
                                        stdout=subprocess.PIPE, stderr=self.log, env=self.env, text=True)
        if wait:
            self.port = self.wait_for_port()
        return self

    def wait_for_port(self, limit=30):
        deadline = time.monotonic() + seconds(limit)
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.5)
            if ready:
                line = self.process.stdout.readline()
                if line.startswith("modbus listening on "):
                    return int(line.rsplit(":", 1)[1])
                if line == "":
                    break
        raise AssertionError(f"qevad did not report its port; log:\n{self.log_text()}")

    def read_mbaps_port(self):
        """The secure listener's port ([mbaps]): its line comes right after the plain one's, or
        alone when the plain listener is off; EOF if qevad exits first."""
        line = self.process.stdout.readline()
        assert line.startswith("mbaps listening on "), f"{line!r}; log:\n{self.log_text()}"
        self.mbaps_port = int(line.rsplit(":", 1)[1])
        return self.mbaps_port

    def log_text(self):
        with open(self.log_path) as f:
            return f.read()

    def signal(self, number):
        os.kill(self.process.pid, number)

    def wait(self, limit=20):
        return self.process.wait(timeout=seconds(limit))

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=seconds(20))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=seconds(10))
        if self.process is not None:
            self.process.stdout.close()
            self.log.close()

    def client(self, *args, check=True):
        result = subprocess.run([CLIENT, "127.0.0.1", str(self.port), *map(str, args)],
                                capture_output=True, text=True, timeout=seconds(30))
        if check and result.returncode != 0:
            raise AssertionError(f"qevad_modbus_client {args}: {result.stderr}")
        return result

    def read(self, function, address, count):
        return [int(v) for v in self.client("read", function, address, count).stdout.split()]


@pytest.fixture
def daemon(tmp_path):
    started = []

    def make(model="QEVA-3105", config="", env=None, start=True, name="qevad"):
        d = Daemon(tmp_path, model, config, env, name)
        started.append(d)
        return d.start() if start else d

    yield make
    for d in started:
        d.stop()
    for d in (d for d in started if d.process is not None):  # a sanitizer build reports into the log
        reports = sanitizer_reports(d.log_text())
        assert not reports, f"{d.log_path} has sanitizer reports: {reports}\n{d.log_text()}"


# ---- raw Modbus TCP ----------------------------------------------------------------------

def frame(pdu, transaction=1, unit=1, protocol=0, length=None):
    return struct.pack(">HHHB", transaction, protocol, len(pdu) + 1 if length is None else length, unit) + pdu


def connect(port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds(timeout))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def receive_frame(s):
    """One response frame, or None when the server closed the connection."""
    header = receive_exactly(s, 7)
    if header is None:
        return None
    transaction, protocol, length, unit = struct.unpack(">HHHB", header)
    body = receive_exactly(s, length - 1)
    return transaction, unit, body


def receive_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def closed_by_peer(s, limit=5.0):
    """True when the server closes the connection within `limit` seconds (no data comes first)."""
    s.settimeout(seconds(limit))
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
