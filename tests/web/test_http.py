"""The web panel at the HTTP level, without a browser: qevad on a simulated board, refused
requests that must leave the board alone, and many event streams at once while the Modbus side
keeps answering. Every server is started and stopped here by its process id; all traffic stays
on 127.0.0.1, and every loop is bounded in count and time."""

import json
import os
import re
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

    def __init__(self, model, writes, poll_ms=100, extra=""):
        self.directory = tempfile.mkdtemp(prefix="qevad-http-")
        # kovrane-sim run adds the simulator to the preload it is given.
        self.env = environment(KOVRANE_SIM_STATE=os.path.join(self.directory, "board.state"))
        self.sim("reset", "--model", model)
        self.token_file = os.path.join(self.directory, "token")
        config = os.path.join(self.directory, "qevad.toml")
        with open(config, "w", encoding="utf-8") as out:
            out.write(
                f"[board]\npoll_interval_ms = {poll_ms}\n"
                '[modbus]\nlisten = "127.0.0.1:0"\n'
                '[http]\nenabled = true\nlisten = "127.0.0.1:0"\n'
                f"writes = {'true' if writes else 'false'}\n"
                f'generated_token_file = "{self.token_file}"\n'
                f"max_streams = {MAX_STREAMS}\nheartbeat_ms = 500\n" + extra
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


def request(port, raw, timeout=5.0):
    """Sends raw request bytes; returns the first reply's status (0: none), head and what followed it
    until the server closed or the time ran out."""
    timeout = seconds(timeout)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(raw)
        reply = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = connection.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            reply += chunk
    head, _, rest = reply.partition(b"\r\n\r\n")
    match = re.match(rb"HTTP/1\.1 (\d{3}) ", head)
    return (int(match.group(1)) if match else 0), head.decode(errors="replace") + "\r\n", rest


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
        ("channel in hexadecimal", "/api/outputs/0x1", good, on, 404),
        ("channel with a leading zero", "/api/outputs/01", good, on, 404),
        ("channel percent-encoded", "/api/outputs/%31", good, on, 404),
        ("empty Origin", "/api/outputs/0", {**good, "Origin": ""}, on, 403),
        ("application/jsonp", "/api/outputs/0", {**good, "Content-Type": "application/jsonp"}, on, 415),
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
        ("header too long", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 9000 + b"\r\n\r\n", 431),
        ("too many header lines", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-A: 1\r\n" * 70 + b"\r\n", 431),
        ("unknown HTTP version", b"GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", 505),
        ("blank request", b"\r\n\r\n", 400),
        ("chunked body", b"POST /api/outputs/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", 411),
        ("no Host", b"GET /api/board HTTP/1.1\r\n\r\n", 400),
        ("HTTP/1.0 without Host", b"GET /api/board HTTP/1.0\r\n\r\n", 403),
        ("two Content-Length", b"POST /api/outputs/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               b"Content-Length: 12\r\nContent-Length: 0\r\n\r\n" + on, 400),
        ("Content-Length abc", b"POST /api/outputs/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               b"Content-Length: abc\r\n\r\n", 400),
    ]
    for name, raw, status in raw_cases:
        assert exchange(port, raw) == status, name
        assert qevad.outputs() == 0, f"{name}: the board changed"

    # A method the path does not take: 405, naming the ones it does.
    for method, path, allow in [("PUT", "/api/outputs/0", "POST"), ("DELETE", "/api/outputs/0", "POST"),
                                ("GET", "/api/latches/0/clear", "POST"), ("POST", "/api/board", "GET, HEAD"),
                                ("DELETE", "/", "GET, HEAD"), ("PUT", "/events", "GET, HEAD")]:
        status, head, _ = request(port, f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        f"Content-Length: 0\r\nConnection: close\r\n\r\n".encode())
        assert status == 405 and f"\r\nAllow: {allow}\r\n" in head, (method, path, head)
    assert qevad.outputs() == 0

    # The same write, correct in every part, goes through and is answered with the read-back value.
    with urllib.request.urlopen(urllib.request.Request(
            f"http://127.0.0.1:{port}/api/outputs/2", data=on, method="POST",
            headers={**good, "Origin": f"http://127.0.0.1:{port}"}), timeout=5) as reply:
        assert json.load(reply) == {"output": 2, "value": True}
    assert qevad.outputs() == 0b100
    assert qevad.process.poll() is None, "qevad stopped"
    # Refused writes are logged with the peer (rate-limited: the first of the burst at least).
    log = "".join(qevad.log)
    assert re.search(r"refused: http 127\.0\.0\.1:\d+.*the write token is missing or wrong", log), log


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


@pytest.mark.parametrize("generated", ["", "missing/http-token"])
def test_a_token_file_that_cannot_be_made_names_the_key_to_set(tmp_path, generated):
    # docs/web.md's example run by hand: no /run/qevad outside systemd (the default), or a
    # directory that does not exist. --check-config says what start says, without the board.
    config = tmp_path / "qevad.toml"
    config.write_text('[modbus]\nlisten = "127.0.0.1:0"\n[http]\nenabled = true\nlisten = "127.0.0.1:0"\n'
                      "writes = true\n" +
                      (f'generated_token_file = "{tmp_path}/{generated}"\n' if generated else ""))
    if not generated and os.path.exists("/run/qevad"):
        pytest.skip("this host has the default token directory")
    checked = subprocess.run(command(QEVAD, "--check-config", str(config)), env=environment(),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=seconds(30))
    env = environment(KOVRANE_SIM_STATE=str(tmp_path / "board.state"))
    run = subprocess.run(command(KOVRANE_SIM, "run", "--model", "QEVA-3120", "--",
                                 *command(QEVAD, "--config", config)),
                         env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=seconds(30))
    assert run.returncode == 78, run.stderr
    assert "[http] generated_token_file" in run.stderr + run.stdout
    assert checked.returncode == 78, checked.stdout + checked.stderr
    reason = checked.stderr.strip()
    assert "No such file or directory" in reason and reason in run.stderr + run.stdout, reason


def test_a_stop_right_after_the_start_never_hangs(tmp_path):
    # SIGTERM at moments around the panel's start: before, while and after it begins to listen.
    config = tmp_path / "qevad.toml"
    config.write_text('[modbus]\nlisten = "127.0.0.1:0"\n[http]\nenabled = true\n'
                      'listen = "127.0.0.1:0"\n')
    env = environment(KOVRANE_SIM_STATE=str(tmp_path / "board.state"))
    for delay in [0.0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5]:
        process = subprocess.Popen(command(KOVRANE_SIM, "run", "--model", "QEVA-3140", "--",
                                           *command(QEVAD, "--config", config)),
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        time.sleep(seconds(delay))
        process.terminate()
        try:
            _, log = process.communicate(timeout=seconds(10))
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            pytest.fail(f"qevad did not stop when terminated {delay} s after its start")
        # A clean stop, or the signal's own end when it came before the programs took it; an
        # abort, a crash or a sanitizer's exit is neither.
        assert process.returncode in (0, -signal.SIGTERM), \
            f"exit {process.returncode} when terminated {delay} s after its start:\n{log}"
        assert not sanitizer_reports(log), f"terminated {delay} s after its start:\n{log}"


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
        changed, _ = read_events(streams, lambda text: b'"digital_inputs":{"3":{"state":"current","value":true}}' in text, 20)
        client.join(60)
        assert changed == MAX_STREAMS, "streams that got the change"
        assert len(modbus.get("answers", [])) == 300, "Modbus requests answered"
        assert modbus["answers"][-1] & 0b1000, "the Modbus side reads the new input"
    finally:
        for connection in streams:
            connection.close()


def test_pipelined_requests_are_answered_in_order(qevad):
    port = qevad.http_port
    token = qevad.token()
    body = b'{"value": 1}'
    raw = (f"GET /api/board HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"
           f"POST /api/outputs/1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(body)}\r\n\r\n").encode() + body + (
           f"POST /api/outputs/1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
           f"Content-Length: 12\r\nConnection: close\r\n\r\n").encode() + b'{"value": 0}'
    status, head, rest = request(port, raw)
    replies = [(status, head, rest)]
    while replies[-1][2]:  # each reply by its Content-Length, the next one after it
        length = int(re.search(r"\r\nContent-Length: (\d+)\r\n", replies[-1][1]).group(1))
        following = replies[-1][2][length:]
        replies[-1] = (*replies[-1][:2], replies[-1][2][:length])
        if not following:
            break
        next_head, _, next_rest = following.partition(b"\r\n\r\n")
        replies.append((int(next_head[9:12]), next_head.decode() + "\r\n", next_rest))
    assert [reply[0] for reply in replies] == [200, 200, 200]
    assert json.loads(replies[0][2])["model"] == "QEVA-3105"
    assert [json.loads(reply[2]) for reply in replies[1:]] == [
        {"output": 1, "value": True}, {"output": 1, "value": False}]
    assert qevad.outputs() & 0b10 == 0


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        return int(next(line for line in status if line.startswith("VmRSS:")).split()[1])


def test_endless_header_lines_are_cut_off_and_memory_stays(qevad):
    port = qevad.http_port
    before = rss_kib(qevad.process.pid)
    with socket.create_connection(("127.0.0.1", port), timeout=seconds(5)) as connection:
        connection.sendall(f"GET /api/board HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
        reply = {}
        reader = threading.Thread(target=lambda: reply.update(head=connection.recv(4096)))
        reader.start()
        line = b"X-Endless: " + b"e" * 100 + b"\r\n"
        dropped = False
        deadline = time.monotonic() + seconds(10)
        try:
            while time.monotonic() < deadline:  # bounded; the server drops the connection first
                connection.sendall(line * 100)
        except (BrokenPipeError, ConnectionResetError):
            dropped = True
        reader.join(seconds(5))
    assert dropped, "the connection was not dropped"
    assert reply.get("head", b"").startswith(b"HTTP/1.1 431 "), reply
    # Far less than what was sent (the allocator's and a sanitizer's own growth aside).
    assert rss_kib(qevad.process.pid) - before < 16384, "resident memory grew by 16 MiB or more"
    assert exchange(port, f"GET /api/board HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                          f"Connection: close\r\n\r\n".encode()) == 200


def test_slow_connections_neither_stall_the_panel_nor_outlive_their_deadline(qevad):
    port = qevad.http_port
    slow = []
    try:
        # 210 connections from another address, each dribbling a header byte now and then.
        for n in range(210):
            connection = socket.socket()
            connection.bind((f"127.0.1.{n % 250 + 1}" if n >= 200 else "127.0.0.2", 0))
            connection.settimeout(seconds(5))
            connection.connect(("127.0.0.1", port))
            connection.sendall(b"GET /api/board HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            slow.append(connection)
        started = time.monotonic()
        answered = 0
        for probe in range(8):
            for connection in slow[probe::8]:
                try:
                    connection.sendall(b"s")
                except OSError:
                    pass  # closed by the server: its time was up
            answered += exchange(port, f"GET /api/board HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                       f"Connection: close\r\n\r\n".encode(), timeout=2) == 200
            time.sleep(0.8)
        assert answered == 8, "probes of /api/board answered while 210 connections dribble"
        # Every dribbled request is over its whole-request deadline (5 s) by now: each got 408
        # or was closed, none is still open.
        time.sleep(max(0.0, seconds(6.5) - (time.monotonic() - started)))
        still_open = 0
        for connection in slow:
            connection.settimeout(seconds(2))
            try:
                data = connection.recv(4096)
                while data and not data.startswith(b"HTTP/1.1 408"):
                    data = connection.recv(4096)
                still_open += 0
            except socket.timeout:
                still_open += 1
            except OSError:
                pass
        assert still_open == 0, "dribbled requests still open past their deadline"
    finally:
        for connection in slow:
            connection.close()


def test_a_write_without_a_body_or_length_is_answered_at_once(qevad):
    port = qevad.http_port
    start = time.monotonic()
    status, _, body = request(port, f"POST /api/counters/0/stop HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                    f"Authorization: Bearer {qevad.token()}\r\n"
                                    f"Connection: close\r\n\r\n".encode())
    assert (status, json.loads(body)) == (200, {"counter": 0, "running": False})
    # Not after a read time-out (5 s): HTTP/1.1 without a length is an empty body.
    assert time.monotonic() - start < seconds(2)


def test_an_http_1_0_stream_is_not_chunked(qevad):
    port = qevad.http_port
    status, head, rest = request(port, b"GET /events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", timeout=1)
    assert status == 200
    assert "Transfer-Encoding" not in head and "Content-Length" not in head, head
    assert rest.startswith(b"retry: 1000\nevent: snapshot\ndata: {"), rest[:80]


def modbus_write_coil(port, address, on):
    with socket.create_connection(("127.0.0.1", port), timeout=seconds(5)) as connection:
        connection.sendall(struct.pack(">HHHBBHH", 7, 0, 6, 1, 5, address, 0xFF00 if on else 0))
        reply = connection.recv(260)
    return reply[7] == 5


def first_event(connection, wanted, timeout):
    """Reads one stream until an event's data holds `wanted`; returns when, or None."""
    connection.settimeout(0.05)
    received = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = connection.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            return None
        received += chunk
        if wanted in received:
            return time.monotonic()
    return None


def open_stream(port):
    connection = socket.create_connection(("127.0.0.1", port), timeout=seconds(5))
    connection.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    assert first_event(connection, b"event: snapshot", seconds(5)), "no snapshot"
    return connection


def test_a_modbus_write_reaches_the_event_stream_without_waiting_for_the_poll():
    # A poll every 3 s: a change that waited for it would take seconds.
    server = Qevad("QEVA-3105", writes=False, poll_ms=3000,
                   extra='[modbus.writes]\noutputs = true\n')
    try:
        stream = open_stream(server.http_port)
        time.sleep(0.2)
        latencies = []
        for n, on in enumerate([True, False, True]):
            sent = time.monotonic()
            assert modbus_write_coil(server.modbus_port, 1, on)
            arrived = first_event(stream, b'"digital_outputs":{"1":{"state":"current","value":'
                                  + (b"true" if on else b"false"), seconds(2))
            assert arrived, f"write {n} not in the stream"
            latencies.append(arrived - sent)
        stream.close()
        # Reported, not asserted in time (docs/performance.md has the figures).
        print(f"Modbus write to the event stream: {max(latencies) * 1000:.1f} ms at most")
        assert max(latencies) < seconds(1.5), "a change held for the poll"
    finally:
        server.stop()


def test_a_failed_read_is_marked_where_it_stands_and_the_board_in_error(qevad):
    port = qevad.http_port
    stream = open_stream(port)
    try:
        qevad.sim("fail", "CNT_GetValue", "-5")
        assert first_event(stream, b'"valid":false', seconds(5)), "the stream did not say so"
        # The poll under way when the failure began may have read some counters still.
        deadline = time.monotonic() + seconds(5)
        while True:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/board", timeout=5) as reply:
                document = json.load(reply)
            counter = document["counters"][0]["value"]
            if counter["state"] != "current" or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert document["valid"] is False and "CNT_GetValue" in document["error"], document["error"]
        assert counter["state"] in ("stale", "failed") and "CNT_GetValue" in counter["error"], counter
        assert counter["state"] != "stale" or counter["value"] is not None
        assert all(point["state"] == "current" for point in document["digital_inputs"])
    finally:
        qevad.sim("fail", "--clear")
        assert first_event(stream, b'"valid":true', seconds(5)), "the stream did not recover"
        stream.close()


def test_no_write_is_taken_once_stopping_has_begun():
    server = Qevad("QEVA-3105", writes=True)
    try:
        port = server.http_port
        token = server.token()
        connection = socket.create_connection(("127.0.0.1", port), timeout=seconds(5))
        head = (f"POST /api/outputs/0 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
                f"Content-Length: 12\r\n\r\n").encode()
        connection.sendall(head + b'{"value": 0}')
        assert connection.recv(65536).startswith(b"HTTP/1.1 200 ")
        server.process.terminate()
        time.sleep(0.1)
        try:
            connection.sendall(head + b'{"value": 1}')
            reply = connection.recv(65536)
        except OSError:
            reply = b""
        assert reply == b"" or reply.startswith(b"HTTP/1.1 503 "), reply
        server.process.wait(seconds(10))
        assert server.outputs() == 0, "a write applied after stopping began"
    finally:
        server.stop()


MAKE_CERTIFICATES = os.path.join(os.path.dirname(__file__), "../qevad/make-certificates.sh")


@pytest.fixture(scope="module")
def certificates():
    """A test CA, a server certificate for 127.0.0.1 and client certificates with roles."""
    directory = tempfile.mkdtemp(prefix="qevad-https-")
    make = lambda *args: subprocess.run(["bash", MAKE_CERTIFICATES, *args], cwd=directory,
                                        check=True, capture_output=True, timeout=60)
    make("ca")
    make("server", "server")
    make("server", "renewed")
    make("client", "operator", "operator")
    make("client", "viewer", "viewer")
    make("ca", "other")
    make("client", "stranger", "operator", "--ca", "other")
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def tls_context(directory, client=None):
    import ssl
    context = ssl.create_default_context(cafile=os.path.join(directory, "ca.crt"))
    if client:
        context.load_cert_chain(os.path.join(directory, f"{client}.crt"),
                                os.path.join(directory, f"{client}.key"))
    return context


def test_https_with_client_certificates_mapped_to_roles(certificates, tmp_path):
    import ssl
    # The server's own copies, to be renewed in place.
    for suffix in ("crt", "key"):
        shutil.copy(os.path.join(certificates, f"server.{suffix}"), tmp_path / f"server.{suffix}")
    server = Qevad("QEVA-3105", writes=True, extra=(
        "[tls]\n"
        f'certificate_file = "{tmp_path}/server.crt"\n'
        f'key_file = "{tmp_path}/server.key"\n'
        f'ca_file = "{certificates}/ca.crt"\n'
        '[roles]\noperator = ["read", "write_outputs"]\nviewer = ["read"]\n'
        '[https]\nenabled = true\nlisten = "127.0.0.1:0"\n'))
    try:
        # Logged right after the plain listener's line, which the fixture waited for.
        found = None
        deadline = time.monotonic() + seconds(5)
        while not found and time.monotonic() < deadline:
            found = re.search(r"http: HTTPS on https://127\.0\.0\.1:(\d+)/", "".join(server.log))
            time.sleep(0.05)
        assert found, "".join(server.log)
        https_port = int(found.group(1))
        base = f"https://127.0.0.1:{https_port}"
        body = b'{"value": 1}'

        def write(client, channel, token=None):
            headers = {"Content-Type": "application/json"}
            if token:
                headers["Authorization"] = f"Bearer {token}"
            try:
                with urllib.request.urlopen(urllib.request.Request(
                        f"{base}/api/outputs/{channel}", data=body, method="POST", headers=headers),
                        context=tls_context(certificates, client), timeout=5) as reply:
                    return reply.status
            except urllib.error.HTTPError as error:
                return error.code

        with urllib.request.urlopen(f"{base}/api/board", context=tls_context(certificates),
                                    timeout=5) as reply:
            assert json.load(reply)["model"] == "QEVA-3105"
        cases = [
            # client certificate, token, channel, status, outputs afterwards
            ("operator: its role writes outputs without the token", "operator", None, 0, 200, 0b0001),
            ("viewer: its role may not, so the token is needed", "viewer", None, 1, 401, 0b0001),
            ("viewer with the token", "viewer", server.token(), 1, 200, 0b0011),
            ("no certificate, no token", None, None, 2, 401, 0b0011),
        ]
        for name, client, token, channel, status, outputs in cases:
            assert write(client, channel, token) == status, name
            assert server.outputs() == outputs, name
        # A certificate of another CA is refused in the handshake.
        with pytest.raises((ssl.SSLError, ConnectionResetError, urllib.error.URLError)):
            write("stranger", 3)
        assert server.outputs() == 0b0011

        # SIGHUP after a certificate renewed over the same files: new sessions get it, an open
        # one goes on; then one that cannot be loaded leaves the renewed one in use.
        def peer_name():
            with context.wrap_socket(socket.create_connection(("127.0.0.1", https_port),
                                                              timeout=seconds(5))) as fresh:
                return dict(part[0] for part in fresh.getpeercert()["subject"])["commonName"]

        def https_get(connection):
            connection.sendall(b"GET /api/board HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            return connection.recv(65536)

        def reload(line):
            seen = "".join(server.log).count(line)
            server.process.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + seconds(5)
            while "".join(server.log).count(line) == seen and time.monotonic() < deadline:
                time.sleep(0.05)
            assert "".join(server.log).count(line) > seen, "".join(server.log)

        context = tls_context(certificates)
        context.check_hostname = False
        kept = context.wrap_socket(socket.create_connection(("127.0.0.1", https_port),
                                                            timeout=seconds(5)))
        assert peer_name() == "server" and https_get(kept).startswith(b"HTTP/1.1 200 ")
        for suffix in ("crt", "key"):
            shutil.copyfile(os.path.join(certificates, f"renewed.{suffix}"),
                            tmp_path / f"server.{suffix}")
        reload("HTTPS takes the new")
        assert peer_name() == "renewed"
        assert https_get(kept).startswith(b"HTTP/1.1 200 "), "the open session was dropped"
        kept.close()
        (tmp_path / "server.crt").write_text("not a certificate\n")
        reload("keeping the running configuration")
        assert peer_name() == "renewed"

        # Plain HTTP stays, for this host's own address only.
        assert exchange(server.http_port, b"GET /api/board HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          b"Connection: close\r\n\r\n") == 200
        with socket.socket() as other:
            other.bind(("127.0.0.2", 0))
            other.settimeout(seconds(5))
            other.connect(("127.0.0.1", server.http_port))
            other.sendall(b"GET /api/board HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            try:
                assert other.recv(4096) == b"", "plain HTTP answered another address"
            except ConnectionResetError:
                pass
    finally:
        server.stop()
