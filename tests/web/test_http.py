"""The web panel at the HTTP level, without a browser: qevad on a simulated board, refused
requests that must leave the board alone, and many event streams at once while the Modbus side
keeps answering. Every server is started and stopped here by its process id; all traffic stays
on 127.0.0.1, and every loop is bounded in count and time."""

import json
import os
import re
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../qevad"))
from launch import command, environment, sanitizer_reports, seconds  # noqa: E402

QEVAD = os.environ["QEVAD"]
KOVRANE_SIM = os.environ["KOVRANE_SIM"]
START_TIMEOUT = seconds(15.0)
MAX_STREAMS = 100


class Qevad:
    """qevad under `kovrane-sim run`, with a state file and configuration of its own."""

    def __init__(self, model, writes):
        self.directory = tempfile.mkdtemp(prefix="qevad-http-")
        # kovrane-sim run adds the simulator to the preload it is given.
        self.env = environment(KOVRANE_SIM_STATE=os.path.join(self.directory, "board.state"))
        self.sim("reset", "--model", model)
        self.token_file = os.path.join(self.directory, "token")
        config = os.path.join(self.directory, "qevad.toml")
        with open(config, "w", encoding="utf-8") as out:
            out.write(
                "[board]\npoll_interval_ms = 100\n"
                '[modbus]\nlisten = "127.0.0.1:0"\n'
                '[http]\nenabled = true\nlisten = "127.0.0.1:0"\n'
                f"writes = {'true' if writes else 'false'}\n"
                f'generated_token_file = "{self.token_file}"\n'
                f"max_streams = {MAX_STREAMS}\nheartbeat_ms = 500\n"
            )
        self.process = subprocess.Popen(
            command(KOVRANE_SIM, "run", "--model", model, "--", *command(QEVAD, "--config", config)),
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        self.log = []
        self.http_port = None
        self.modbus_port = None
        ready = threading.Event()
        self.reader = threading.Thread(target=self._read_log, args=(ready,), daemon=True)
        self.reader.start()
        if not ready.wait(START_TIMEOUT) or self.http_port is None:
            self.stop()
            raise RuntimeError("qevad did not start:\n" + "".join(self.log))

    def _read_log(self, ready):
        for line in self.process.stdout:
            self.log.append(line)
            if match := re.search(r"http: web panel on http://127\.0\.0\.1:(\d+)/", line):
                self.http_port = int(match.group(1))
            if match := re.search(r"modbus listening on 127\.0\.0\.1:(\d+)", line):
                self.modbus_port = int(match.group(1))
            if self.http_port is not None and self.modbus_port is not None:
                ready.set()
        ready.set()

    def sim(self, *args):
        return subprocess.run(command(KOVRANE_SIM, *args), env=self.env, check=True, text=True,
                              capture_output=True, timeout=seconds(30)).stdout

    def outputs(self):
        return int(json.loads(self.sim("show", "--json"))["state"]["digital.outputs"])

    def token(self):
        with open(self.token_file, encoding="utf-8") as token:
            return token.read().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(seconds(10))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(seconds(10))
        shutil.rmtree(self.directory, ignore_errors=True)
        # A sanitizer build reports on standard error, which is this log.
        reports = sanitizer_reports("".join(self.log))
        assert not reports, "qevad's log has sanitizer reports:\n" + "".join(self.log)


@pytest.fixture(scope="module")
def qevad():
    server = Qevad("QEVA-3105", writes=True)
    yield server
    server.stop()


def exchange(port, raw, timeout=5.0):
    """Sends raw request bytes and returns the status code of the reply (0: closed unanswered)."""
    timeout = seconds(timeout)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(raw)
        reply = b""
        deadline = time.monotonic() + timeout
        while b"\r\n" not in reply and time.monotonic() < deadline:
            chunk = connection.recv(4096)
            if not chunk:
                break
            reply += chunk
    match = re.match(rb"HTTP/1\.1 (\d{3}) ", reply)
    return int(match.group(1)) if match else 0


def post(port, path, headers, body=b""):
    head = f"POST {path} HTTP/1.1\r\nConnection: close\r\nContent-Length: {len(body)}\r\n"
    head += "".join(f"{key}: {value}\r\n" for key, value in headers.items())
    return exchange(port, head.encode() + b"\r\n" + body)


def test_refused_requests_leave_the_board_alone(qevad):
    port = qevad.http_port
    token = qevad.token()
    good = {"Host": f"127.0.0.1:{port}", "Authorization": f"Bearer {token}",
            "Content-Type": "application/json"}
    on = b'{"value": 1}'
    cases = [
        ("no token", "/api/outputs/0", {**good, "Authorization": None}, on, 401),
        ("wrong token", "/api/outputs/0", {**good, "Authorization": "Bearer " + "0" * 64}, on, 401),
        ("token with a tail", "/api/outputs/0", {**good, "Authorization": f"Bearer {token}x"}, on, 401),
        ("other scheme", "/api/outputs/0", {**good, "Authorization": f"Basic {token}"}, on, 401),
        ("no token, counter", "/api/counters/0/clear", {**good, "Authorization": None}, b"", 401),
        ("no token, latch", "/api/latches/0/clear", {**good, "Authorization": None}, b"", 401),
        ("foreign Origin", "/api/outputs/0", {**good, "Origin": "http://evil.example"}, on, 403),
        ("Origin of another port", "/api/outputs/0", {**good, "Origin": "http://127.0.0.1:1"}, on, 403),
        ("opaque Origin", "/api/outputs/0", {**good, "Origin": "null"}, on, 403),
        ("cross-site fetch", "/api/outputs/0", {**good, "Sec-Fetch-Site": "cross-site"}, on, 403),
        ("foreign Host", "/api/outputs/0", {**good, "Host": "rebound.example"}, on, 403),
        ("body not JSON", "/api/outputs/0", good, b"value=1", 400),
        ("value out of range", "/api/outputs/0", good, b'{"value": 2}', 400),
        ("body of another shape", "/api/outputs/0", good, b"[1]", 400),
        ("form content type", "/api/outputs/0", {**good, "Content-Type": "text/plain"}, on, 415),
        ("no such output", "/api/outputs/4", good, on, 404),
        ("channel not a number", "/api/outputs/x", good, on, 404),
        ("oversized body", "/api/outputs/0", good, b'{"value": 1, "pad": "' + b"x" * 4096 + b'"}', 413),
        ("unknown write", "/api/outputs/0/explode", good, on, 404),
    ]
    for name, path, headers, body, status in cases:
        sent = {key: value for key, value in headers.items() if value is not None}
        assert post(port, path, sent, body) == status, name
        assert qevad.outputs() == 0, f"{name}: the board changed"

    raw_cases = [
        ("garbage request line", b"GARBAGE\r\n\r\n", 400),
        ("request line too long", b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414),
        ("header too long", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 9000 + b"\r\n\r\n", 400),
        ("unknown HTTP version", b"GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", 400),
        ("blank request", b"\r\n\r\n", 400),
        ("broken chunked body", b"POST /api/outputs/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
        ("no Host", b"GET /api/board HTTP/1.1\r\n\r\n", 403),
    ]
    for name, raw, status in raw_cases:
        assert exchange(port, raw) == status, name

    # The same write, correct in every part, goes through and is answered with the read-back value.
    with urllib.request.urlopen(urllib.request.Request(
            f"http://127.0.0.1:{port}/api/outputs/2", data=on, method="POST",
            headers={**good, "Origin": f"http://127.0.0.1:{port}"}), timeout=5) as reply:
        assert json.load(reply) == {"output": 2, "value": True}
    assert qevad.outputs() == 0b100
    assert qevad.process.poll() is None, "qevad stopped"


def test_writes_answer_what_the_board_reads_back(qevad):
    port = qevad.http_port
    headers = {"Host": f"127.0.0.1:{port}", "Authorization": f"Bearer {qevad.token()}"}
    qevad.sim("set", "alarm", "1")
    cases = [
        # path, answer, and what the simulated board keeps afterwards
        ("/api/counters/3/start", {"counter": 3, "running": True},
         lambda state: state["digital.counter.3"] == [1, 0]),
        ("/api/counters/3/stop", {"counter": 3, "running": False},
         lambda state: state["digital.counter.3"] == [0, 0]),
        ("/api/counters/3/clear", {"counter": 3, "value": 0},
         lambda state: state["digital.counter.3"] == [0, 0]),
        ("/api/latches/1/clear", {"latch": 1, "latched": False},
         lambda state: state["digital.latches"][1] == 0),
    ]
    assert json.loads(qevad.sim("show", "--json"))["state"]["digital.latches"][1] == 1
    for path, answer, kept in cases:
        with urllib.request.urlopen(urllib.request.Request(
                f"http://127.0.0.1:{port}{path}", data=b"", method="POST", headers=headers),
                timeout=5) as reply:
            assert json.load(reply) == answer, path
        assert kept(json.loads(qevad.sim("show", "--json"))["state"]), path


def test_writes_off_refuses_every_write_even_with_the_token():
    server = Qevad("QEVA-3140", writes=False)
    try:
        assert not os.path.exists(server.token_file), "a token made while writes are off"
        headers = {"Host": f"127.0.0.1:{server.http_port}", "Content-Type": "application/json",
                   "Authorization": "Bearer " + "0" * 64}
        assert post(server.http_port, "/api/outputs/0", headers, b'{"value": 1}') == 403
        assert server.outputs() == 0
    finally:
        server.stop()


def read_events(connections, wanted, timeout):
    """Reads the streams until `wanted(text)` holds for each one's received text, or time runs out.
    Returns how many streams it held for."""
    selector = selectors.DefaultSelector()
    received = {}
    for connection in connections:
        selector.register(connection, selectors.EVENT_READ)
        received[connection] = b""
    done = set(c for c in connections if wanted(received[c]))
    deadline = time.monotonic() + seconds(timeout)
    while len(done) < len(connections) and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.2):
            chunk = key.fileobj.recv(65536)
            received[key.fileobj] += chunk
            if not chunk or wanted(received[key.fileobj]):
                done.add(key.fileobj)
                selector.unregister(key.fileobj)
    selector.close()
    return sum(1 for c in connections if wanted(received[c])), received


def modbus_read_inputs(port, count, rounds):
    """Function 2 (discrete inputs) from address 0, `rounds` times; returns the input bits of each
    reply, or raises on any failed exchange."""
    answers = []
    with socket.create_connection(("127.0.0.1", port), timeout=seconds(5)) as connection:
        for transaction in range(1, rounds + 1):
            connection.sendall(struct.pack(">HHHBBHH", transaction, 0, 6, 1, 2, 0, count))
            reply = b""
            while len(reply) < 9 or len(reply) < 6 + struct.unpack(">H", reply[4:6])[0]:
                chunk = connection.recv(260)
                assert chunk, "the Modbus connection closed"
                reply += chunk
            tid, _, _, _, function, size = struct.unpack(">HHHBBB", reply[:9])
            assert (tid, function) == (transaction, 2), f"Modbus reply {reply!r}"
            answers.append(int.from_bytes(reply[9:9 + size], "little"))
    return answers


def test_a_hundred_streams_while_modbus_answers(qevad):
    port = qevad.http_port
    request = f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: text/event-stream\r\n\r\n"
    streams = []
    try:
        for _ in range(MAX_STREAMS):
            connection = socket.create_connection(("127.0.0.1", port), timeout=5)
            connection.sendall(request.encode())
            streams.append(connection)
        started, _ = read_events(streams, lambda text: b"event: snapshot" in text, 20)
        assert started == MAX_STREAMS, "streams that got their snapshot"

        # One stream more than configured is refused; the page and the document still answer.
        assert exchange(port, request.encode()) == 503
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/board", timeout=5) as reply:
            assert json.load(reply)["model"] == "QEVA-3105"

        # A change reaches every stream while a Modbus client is served throughout.
        modbus = {}
        client = threading.Thread(target=lambda: modbus.update(
            answers=modbus_read_inputs(qevad.modbus_port, 5, 300)))
        client.start()
        qevad.sim("set", "di", "3", "1")
        changed, _ = read_events(streams, lambda text: b'"digital_inputs":{"3":true}' in text, 20)
        client.join(60)
        assert changed == MAX_STREAMS, "streams that got the change"
        assert len(modbus.get("answers", [])) == 300, "Modbus requests answered"
        assert modbus["answers"][-1] & 0b1000, "the Modbus side reads the new input"
    finally:
        for connection in streams:
            connection.close()
