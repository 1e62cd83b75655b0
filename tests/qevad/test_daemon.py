"""qevad as a program under the simulated board, reached by independent clients (libmodbus,
pymodbus, mbpoll) and raw sockets; run by the qevad job (scripts/jobs/qevad.sh)."""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest
from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest

from conftest import (LOAD, MODELS, QEVAD, WRITABLE, closed_by_peer, connect, frame,
                      receive_frame)
from launch import command, seconds


def wait_for(predicate, limit=10):
    """Whether `predicate` came true within `limit` seconds (scaled for the platform)."""
    deadline = time.monotonic() + seconds(limit)
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


# ---- three independent clients, one interface ---------------------------------------------

class Libmodbus:
    name = "libmodbus"

    def __init__(self, d):
        self.d = d

    def read(self, function, address, count):
        return self.d.read(function, address, count)

    def write_coils(self, address, values):
        self.d.client("write-coils", address, *values)

    def write_registers(self, address, values):
        self.d.client("write-registers", address, *values)

    def identify(self):
        return None  # libmodbus has no device identification call (pymodbus checks it)


class Pymodbus:
    name = "pymodbus"

    def __init__(self, d):
        self.c = ModbusTcpClient("127.0.0.1", port=d.port, timeout=seconds(5))
        assert self.c.connect()

    def _ok(self, r):
        assert not r.isError(), r
        return r

    def read(self, function, address, count):
        call = {1: self.c.read_coils, 2: self.c.read_discrete_inputs,
                3: self.c.read_holding_registers, 4: self.c.read_input_registers}[function]
        r = self._ok(call(address, count, slave=1))
        return [int(b) for b in r.bits[:count]] if function <= 2 else list(r.registers)

    def write_coils(self, address, values):
        if len(values) == 1:
            self._ok(self.c.write_coil(address, bool(values[0]), slave=1))
        else:
            self._ok(self.c.write_coils(address, [bool(v) for v in values], slave=1))

    def write_registers(self, address, values):
        if len(values) == 1:
            self._ok(self.c.write_register(address, values[0], slave=1))
        else:
            self._ok(self.c.write_registers(address, values, slave=1))

    def identify(self):
        r = self._ok(self.c.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, slave=1)))
        return [r.information[i].decode() for i in range(3)]


class Mbpoll:
    name = "mbpoll"
    TYPES = {1: "0", 2: "1", 3: "4:hex", 4: "3:hex"}

    def __init__(self, d):
        self.base = ["mbpoll", "-m", "tcp", "-p", str(d.port), "-a", "1", "-0", "-o", "5"]

    def run(self, *args):
        r = subprocess.run([*self.base, *args], capture_output=True, text=True, timeout=seconds(30))
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout

    def read(self, function, address, count):
        out = self.run("-1", "-t", self.TYPES[function], "-r", str(address), "-c", str(count), "127.0.0.1")
        return [int(v, 0) for v in re.findall(r"^\[\d+\]:\s+(\S+)", out, re.M)]

    def write_coils(self, address, values):
        self.run("-t", "0", "-r", str(address), "127.0.0.1", *map(str, values))

    def write_registers(self, address, values):
        self.run("-t", "4", "-r", str(address), "127.0.0.1", *map(str, values))

    def identify(self):
        return None  # mbpoll has no device identification request


@pytest.mark.parametrize("client_type", [Libmodbus, Pymodbus, Mbpoll], ids=lambda c: c.name)
@pytest.mark.parametrize("model", list(MODELS))
def test_every_area_read_and_written(daemon, model, client_type):
    di, do, ai = MODELS[model]
    d = daemon(model, WRITABLE)
    c = client_type(d)
    d.sim("set", "di", "1", "1")
    d.sim("set", "alarm", "0")
    # discrete inputs: inputs, latches
    assert c.read(2, 0, di) == [1 if ch == 1 else 0 for ch in range(di)]
    assert c.read(2, 100, di) == [1 if ch == 0 else 0 for ch in range(di)]
    # coils: outputs, counter run flag, latch clear
    c.write_coils(0, [1, 0, 1])
    assert int(d.board()["digital.outputs"]) == 0b101
    assert c.read(1, 0, do) == [1, 0, 1] + [0] * (do - 3)
    c.write_coils(100 + di - 1, [1])
    assert d.board()[f"digital.counter.{di - 1}"].split()[0] == "1"
    assert c.read(1, 100 + di - 1, 1) == [1]
    c.write_coils(300, [1])
    assert d.board()["digital.latches"].split()[0] == "0"
    # input registers: the value words, counters, identity profile
    assert c.read(4, 0, 2) == [0b10, 0b101]
    assert c.read(4, 600, 4) == [int(model[5:], 16), di, do, ai]
    # holding registers: a configuration byte, the watchdog time-out as a 32-bit pair (ABCD)
    c.write_registers(100 + do - 1, [0x83])
    assert d.board()["digital.output_configs"].split()[do - 1] == str(0x83)
    c.write_registers(1000, [0x0001, 0x86A0])
    assert d.board()["module.watchdog_timeout"] == "100000"
    assert c.read(3, 1000, 2) == [0x0001, 0x86A0]
    if ai:
        d.sim("set", "ai", "0", "1.5")
        assert c.read(4, 200, 2) == [0x3FC0, 0x0000]  # 1.5 in ABCD
        c.write_registers(800, [3])
        assert d.board()["analog.ranges"].split()[0] == "3"
    else:
        with pytest.raises(AssertionError):
            c.read(4, 200, 2)  # no analog family: exception 2
    ident = c.identify()
    if ident is not None:
        assert ident == ["QEVA", model, d.board()["firmware"]]


def test_floats_in_both_word_orders_with_pymodbus_and_mbpoll(daemon):
    from pymodbus.constants import Endian
    from pymodbus.payload import BinaryPayloadDecoder
    for order, endian, mbpoll_flag in (("ABCD", Endian.Big, ["-B"]), ("CDAB", Endian.Little, [])):
        d = daemon("QEVA-3105", f'[modbus]\nword_order = "{order}"\n', name=order)
        d.sim("set", "ai", "2", "-273.25")
        registers = Pymodbus(d).read(4, 204, 2)
        value = BinaryPayloadDecoder.fromRegisters(registers, byteorder=Endian.Big, wordorder=endian).decode_32bit_float()
        assert value == -273.25, order
        out = Mbpoll(d).run("-1", "-t", "3:float", *mbpoll_flag, "-r", "204", "-c", "1", "127.0.0.1")
        assert re.search(r"^\[204\]:\s+-273\.25", out, re.M), out
        d.stop()


# ---- malformed and hostile frames ----------------------------------------------------------

READ_DI = bytes([0x02, 0, 0, 0, 1])


def statistics(d):
    r = d.read(4, 500, 22)
    pair = lambda i: r[i] << 16 | r[i + 1]
    return {"requests": pair(3), "exceptions": [pair(5 + 2 * k) for k in range(4)],
            "bad_frames": pair(13), "open": r[15], "accepted": pair(16), "refused": pair(18)}


HOSTILE = [
    # name, bytes sent, expected: "closed" or (function byte, exception code) or "answer"
    ("wrong_protocol_id", frame(READ_DI, protocol=1), "closed"),
    ("length_0", frame(b"", length=0), "closed"),
    ("length_1", frame(b"", length=1), "closed"),
    ("length_255", frame(bytes(254), length=255), "closed"),
    ("length_65535", frame(b"", length=65535), "closed"),
    ("garbage", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "closed"),
    ("truncated_header", frame(READ_DI)[:5], "closed"),           # by the frame time-out
    ("header_alone", frame(READ_DI)[:7], "closed"),               # by the frame time-out
    ("coils_2000", frame(bytes([0x01, 0, 0, 0x07, 0xD0])), (0x81, 2)),
    ("registers_126", frame(bytes([0x04, 0, 0, 0, 126])), (0x84, 3)),
    ("address_overflow", frame(bytes([0x04, 0xFF, 0xFF, 0, 2])), (0x84, 2)),
    ("function_0", frame(bytes([0x00, 0, 0, 0, 1])), (0x80, 1)),
    ("function_0x80", frame(bytes([0x80, 0, 0, 0, 1])), (0x80, 1)),
    ("mei_wrong_type", frame(bytes([0x2B, 0x0D, 1, 0])), (0xAB, 1)),
    ("pdu_short", frame(bytes([0x03, 0, 0])), (0x83, 3)),
    ("valid", frame(READ_DI), "answer"),
]


def test_hostile_frames(daemon):
    d = daemon("QEVA-3140", "[modbus]\nframe_timeout_ms = 300\n")
    before = statistics(d)
    expected_exceptions = [0, 0, 0, 0]
    for name, data, expected in HOSTILE:
        with connect(d.port) as s:
            s.sendall(data)
            if expected == "closed":
                assert closed_by_peer(s, 5), name
            else:
                response = receive_frame(s)
                assert response is not None, name
                transaction, unit, body = response
                assert (transaction, unit) == (1, 1), name
                if expected == "answer":
                    assert body[0] == 0x02, name
                else:
                    assert tuple(body) == expected, name
                    expected_exceptions[expected[1] - 1] += 1
        # the daemon keeps serving
        assert d.read(2, 0, 1) == [0], name
    after = statistics(d)
    closed = sum(1 for _, _, e in HOSTILE if e == "closed")
    assert after["bad_frames"] - before["bad_frames"] == closed
    assert [a - b for a, b in zip(after["exceptions"], before["exceptions"])] == expected_exceptions


def test_split_and_pipelined_frames_answered_in_order(daemon):
    d = daemon("QEVA-3120")
    with connect(d.port) as s:
        request = frame(bytes([0x04, 0, 0, 0, 2]), transaction=7)
        for i in range(len(request)):  # one byte per segment
            s.sendall(request[i:i + 1])
            time.sleep(0.01)
        assert receive_frame(s)[0] == 7
        # twenty requests in one segment, transaction ids in order, a bad one in the middle
        burst = b"".join(frame(bytes([0x02, 0, 0, 0, 1]) if t != 10 else bytes([0x07]), transaction=t)
                         for t in range(1, 21))
        s.sendall(burst)
        answers = [receive_frame(s) for _ in range(20)]
        assert [a[0] for a in answers] == list(range(1, 21))
        assert tuple(answers[9][2]) == (0x87, 1)


# ---- faults -------------------------------------------------------------------------------

def test_unopenable_node_is_a_clear_error(daemon):
    d = daemon(env={"KOVRANE_SIM_NO_NODE": "1"}, start=False)
    d.start(wait=False)
    assert d.wait() == 69
    assert "cannot open /dev/kovrane" in d.log_text()


def test_kill_9_then_restart_serves_again(daemon):
    d = daemon("QEVA-3140")
    port = d.port
    d.signal(signal.SIGKILL)
    d.wait()
    d.stop()
    d.start(listen=f"127.0.0.1:{port}")
    assert d.port == port
    assert d.read(2, 0, 8) == [0] * 8


def test_connection_cap_and_allow_list(daemon):
    d = daemon("QEVA-3140", "[modbus]\nmax_connections = 2\n")
    first, second = connect(d.port), connect(d.port)
    for s in (first, second):
        s.sendall(frame(READ_DI))
        assert receive_frame(s) is not None
    third = connect(d.port)
    assert closed_by_peer(third, 5)
    # Asked over a connection already in: a new one could meet the cap before the close of
    # these is seen.
    first.sendall(frame(bytes([0x04, 0x02, 0x06, 0, 2])))  # refused connections, 518-519
    body = receive_frame(first)[2]
    assert struct.unpack(">I", body[2:6])[0] == 1
    for s in (first, second, third):
        s.close()
    outsider = daemon("QEVA-3140", '[modbus]\nallow = ["127.0.0.2/32"]\n', name="outsider")
    with connect(outsider.port) as s:
        assert closed_by_peer(s, 5)
    assert "not in the allow-list" in outsider.log_text()


def test_read_only_by_default(daemon):
    d = daemon("QEVA-3105")
    for args in (("write-coils", 0, 1), ("write-coils", 200, 1), ("write-registers", 0, 5)):
        r = d.client(*args, check=False)
        assert r.returncode == 3 and "exception 2" in r.stderr, args
    board = d.board()
    assert board["digital.outputs"] == "0"
    assert board["digital.input_configs"].split()[0] == "0"


def test_reload_stop_and_a_bad_reload(daemon):
    d = daemon("QEVA-3140")
    assert d.client("write-coils", 0, 1, check=False).returncode == 3
    d.write_config(WRITABLE)
    d.signal(signal.SIGHUP)
    assert wait_for(lambda: "configuration reloaded" in d.log_text()), d.log_text()
    d.client("write-coils", 0, 1)
    assert d.board()["digital.outputs"] == "1"
    d.write_config("[modbus]\nmax_connections = -1\n")
    d.signal(signal.SIGHUP)
    assert wait_for(lambda: "keeping the running configuration" in d.log_text()), d.log_text()
    assert "qevad.toml:2:" in d.log_text()
    d.client("write-coils", 0, 0)  # still writable
    d.signal(signal.SIGTERM)
    assert d.wait() == 0
    assert "<6>stopped" in d.log_text()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_reload_refused_for_one_part_applies_no_part(daemon, tmp_path):
    def secret(name, mode):
        # Each file is written once: the running MQTT client reads "good" at every retry, and a
        # rewrite could show it an empty file.
        path = tmp_path / name
        if not path.exists():
            path.write_text("s3cret\n")
            path.chmod(mode)
        return path
    # MQTT towards a port nobody serves: it runs, retrying, and its file is checked on reload.
    mqtt = (f'[mqtt]\nenabled = true\nport = {free_port()}\nusername = "plant"\n'
            'password_file = "{}"\n')
    d = daemon("QEVA-3140", mqtt.format(secret("good", 0o600)))
    rows = [
        # name, what the new file adds to turning Modbus writes on, what the log names
        ("a password others can read", mqtt.format(secret("open", 0o644)), "is open to every user"),
        ("the web panel turned on", mqtt.format(secret("good", 0o600)) +
         '[http]\nenabled = true\nlisten = "127.0.0.1:0"\n', "changing http.enabled needs a restart"),
        ("MQTT turned off", "", "changing mqtt.enabled needs a restart"),
        ("Modbus turned off", mqtt.format(secret("good", 0o600)) + "[modbus]\nenabled = false\n",
         "changing modbus.enabled needs a restart"),
    ]
    for refused, (name, text, reason) in enumerate(rows, start=1):
        d.write_config(WRITABLE + text)
        d.signal(signal.SIGHUP)
        assert wait_for(lambda: d.log_text().count("(keeping the running configuration)") == refused), \
            (name, d.log_text())
        assert reason in d.log_text(), name
        r = d.client("write-coils", 0, 1, check=False)  # writes stay off
        assert r.returncode == 3 and "exception 2" in r.stderr, name
    assert "configuration reloaded" not in d.log_text()
    assert "http: web panel on" not in d.log_text()
    assert d.board()["digital.outputs"] == "0"


def test_fail_safe_outputs(daemon):
    d = daemon("QEVA-3140", WRITABLE + "[modbus.fail_safe]\nafter_ms = 300\n"
               "[[modbus.fail_safe.output]]\nchannel = 1\nvalue = true\n")
    assert wait_for(lambda: d.board()["digital.outputs"] == "2")
    assert "fail-safe (no request for 300 ms): output 1=1" in d.log_text()
    assert d.read(4, 500, 1) == [1]
    d.client("write-coils", 1, 0)
    assert d.read(4, 500, 1) == [0]  # a client took the outputs back


def test_fail_safe_failure_is_an_error_retried_until_applied(daemon):
    d = daemon("QEVA-3140", WRITABLE + "[board]\npoll_interval_ms = 100\n[modbus.fail_safe]\n"
               "after_ms = 300\n[[modbus.fail_safe.output]]\nchannel = 1\nvalue = true\n",
               start=False)
    d.sim("fail", "0x1009", "-5")  # DO_SetValue
    d.start()
    assert wait_for(lambda: d.log_text().count("<3>fail-safe (no request for 300 ms)") >= 3), d.log_text()
    assert "DO_SetValue failed: status -5 (0xFFFFFFFB)" in d.log_text()
    assert d.board()["digital.outputs"] == "0"
    d.sim("fail", "--clear")
    assert wait_for(lambda: d.board()["digital.outputs"] == "2")
    assert d.read(4, 500, 1) == [1]  # applied, and only now said so
    assert "output 1=1: applied" in d.log_text()


def test_writes_logged_once_with_their_origin_refusals_with_the_peer(daemon):
    d = daemon("QEVA-3140", "[modbus.writes]\noutputs = true\n")
    d.client("write-coils", 2, 1)
    d.client("write-coils", 4, 1, 0, 1)
    r = d.client("write-registers", 0, 7, check=False)
    assert r.returncode == 3 and "exception 2" in r.stderr
    log = d.log_text()
    assert len(re.findall(r"<6>write by modbus 127\.0\.0\.1:\d+: output 2 = 1, reads back 1", log)) == 1, log
    for channel, value in ((4, 1), (5, 0), (6, 1)):
        assert len(re.findall(rf"write by modbus 127\.0\.0\.1:\d+: output {channel} = {value},", log)) == 1
    assert re.search(r"<5>refused: modbus 127\.0\.0\.1:\d+: write to 0 \(1\): writes to input_config are off", log), log
    assert d.board()["digital.outputs"] == str(0b1010100)


def test_failed_read_is_exception_4_and_the_status_registers_say_so(daemon):
    d = daemon("QEVA-3140")
    assert d.read(4, 500, 1) == [0]
    d.sim("fail", "0x1019", "-5")  # CNT_GetValue
    r = d.client("read", 4, 100, 2, check=False)
    assert r.returncode == 3 and "exception 4" in r.stderr
    assert d.read(4, 500, 1) == [2]  # bit 1: a read failed
    assert d.read(4, 522, 2) == [0xFFFF, 0xFFFB]  # its status, -5
    d.sim("fail", "--clear")
    d.read(4, 100, 2)
    assert d.read(4, 500, 1) == [0]
    assert d.read(4, 522, 2) == [0, 0]


def test_a_fifo_as_the_configuration_on_sighup_does_not_stop_modbus(daemon):
    d = daemon("QEVA-3140", WRITABLE)
    os.remove(d.config_path)
    os.mkfifo(d.config_path)
    d.signal(signal.SIGHUP)
    assert wait_for(lambda: "keeping the running configuration" in d.log_text()), d.log_text()
    assert "not a regular file" in d.log_text()
    d.client("write-coils", 0, 1)  # served, and still writable: nothing of the reload applied
    assert d.board()["digital.outputs"] == "1"


def test_library_success_lines_at_debug_failures_as_warnings(daemon):
    d = daemon("QEVA-3140")
    d.read(2, 0, 1)
    lines = [line for line in d.log_text().splitlines() if "lib: " in line]
    assert lines, d.log_text()
    assert all(line.startswith("<7>") for line in lines if "ok" in line or "successfully" in line), lines
    assert not any(line.startswith("<4>") and "ok" in line for line in lines), lines


def test_check_config_and_start_refuse_what_the_other_refuses(daemon, tmp_path):
    d = daemon("QEVA-3140", start=False)
    def file(name, text, mode=0o600):
        path = tmp_path / name
        path.write_text(text)
        path.chmod(mode)
        return str(path)
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    token = '[http]\nenabled = true\nwrites = true\nlisten = "127.0.0.1:0"\ntoken_file = "{}"\n'
    password = '[mqtt]\nenabled = true\nusername = "u"\npassword_file = "{}"\n'
    rows = [
        ("good", file("good.toml", WRITABLE), 0, "good"),
        ("a directory", str(tmp_path), 78, "not a regular file"),
        ("a FIFO", fifo, 78, "not a regular file"),
        ("a token readable by all", file("t1.toml", token.format(file("t1", "x" * 32, 0o644))), 78,
         "is open to every user"),
        ("a short token", file("t2.toml", token.format(file("t2", "short"))), 78, "shorter than 16"),
        ("a FIFO as the token", file("t3.toml", token.format(fifo)), 78, "not a regular file"),
        ("a missing password", file("p1.toml", password.format(tmp_path / "absent")), 78,
         "No such file or directory"),
        ("a FIFO as the password", file("p2.toml", password.format(fifo)), 78, "not a regular file"),
        ("a duplicate fail-safe output",
         file("f.toml", "[[modbus.fail_safe.output]]\nchannel = 1\nvalue = true\n"
              "[[modbus.fail_safe.output]]\nchannel = 1\nvalue = false\n"), 78, "given twice"),
    ]
    for name, path, code, text in rows:
        r = subprocess.run(command(QEVAD, "--check-config", path), capture_output=True, text=True,
                           env=d.env, timeout=seconds(30))
        assert r.returncode == code, (name, r.stdout, r.stderr)
        assert text in r.stdout + r.stderr, (name, r.stdout, r.stderr)
        if code == 0 or path == str(tmp_path):
            continue
        # Start refuses the same file, with the same exit code (not "cannot listen").
        d.config_path = path
        d.start(wait=False)
        assert d.wait() == code, name
        assert text in d.log_text(), name
        d.stop()


def test_unit_identifier_policy(daemon):
    d = daemon("QEVA-3140", "[modbus]\nunit_id = 5\n")
    with connect(d.port) as s:
        s.sendall(frame(READ_DI, unit=5) + frame(READ_DI, unit=6))
        assert receive_frame(s)[2][0] == 0x02
        assert tuple(receive_frame(s)[2]) == (0x82, 0x0B)


# ---- load ---------------------------------------------------------------------------------

# 32-bit holding register pairs of the QEVA-3120 a client may own: filters, pulse timing, counts.
SLOTS_3120 = "200:24,400:48,700:12"


def run_load(d, clients, requests, mix="mixed"):
    r = subprocess.run([LOAD, "127.0.0.1", str(d.port), str(clients), str(requests), mix, SLOTS_3120],
                       capture_output=True, text=True, timeout=seconds(600))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def slot_values(board):
    """The 3120's slot values in slot order, from the board state."""
    values = []
    for ch in range(12):
        low, high = map(int, board[f"digital.filter.{ch}"].split())
        values += [high, low]
    for ch in range(12):
        low_w, high_w, l2h, h2l = map(int, board[f"digital.pulse_timing.{ch}"].split())
        values += [high_w, low_w, h2l, l2h]
    for ch in range(12):
        values.append(int(board[f"digital.pulse_count.{ch}"].split()[1]))
    return values


def test_load_every_answer_right_nothing_lost(daemon):
    requests = int(os.environ.get("QEVAD_LOAD_REQUESTS", "2000"))
    d = daemon("QEVA-3120", WRITABLE + "[modbus]\nmax_connections = 80\n")
    result = run_load(d, 64, requests)
    print(f"\nload: 64 clients x {requests}: {result['per_second']:.0f} requests/s, "
          f"p50 {result['p50_us']:.0f} us, p99 {result['p99_us']:.0f} us")
    assert result["requests"] == 64 * requests, result
    assert (result["wrong"], result["errors"], result["exceptions"]) == (0, 0, {}), result
    assert result["writes"] == [(requests + 3) // 4] * 64
    assert slot_values(d.board())[:64] == result["writes"]


def test_slow_and_idle_peers_do_not_stop_a_healthy_client(daemon):
    d = daemon("QEVA-3120", WRITABLE + "[modbus]\nmax_connections = 300\nframe_timeout_ms = 60000\n")
    alone = run_load(d, 1, 2000, "fc2")
    idle = [connect(d.port) for _ in range(200)]
    stop = threading.Event()

    def trickle():
        with connect(d.port) as s:
            request = frame(READ_DI)
            while not stop.is_set():
                for i in range(len(request)):
                    if stop.wait(0.05):
                        return
                    s.sendall(request[i:i + 1])
                receive_frame(s)

    slow = threading.Thread(target=trickle)
    slow.start()
    try:
        # Measured once every peer has been accepted (200 idle, 1 slow, the one asking).
        wait_for(lambda: statistics(d)["open"] >= 202, 30)
        result = run_load(d, 1, 2000, "fc2")
    finally:
        stop.set()
        slow.join(timeout=seconds(10))
        for s in idle:
            s.close()
    print(f"\nhealthy client alone: p50 {alone['p50_us']:.0f} us, p99 {alone['p99_us']:.0f} us; beside 200 idle "
          f"and 1 trickling: p50 {result['p50_us']:.0f} us, p99 {result['p99_us']:.0f} us "
          f"({result['p99_us'] / alone['p99_us']:.2f} x)")
    assert (result["ok"], result["errors"], result["exceptions"]) == (2000, 0, {})


def test_driver_failures_mid_load_are_exception_4_for_exactly_those(daemon):
    d = daemon("QEVA-3120", WRITABLE + "[modbus]\nmax_connections = 80\n")
    load = subprocess.Popen([LOAD, "127.0.0.1", str(d.port), "16", "800", "mixed", SLOTS_3120],
                            stdout=subprocess.PIPE, text=True)
    wait_for(lambda: statistics(d)["requests"] >= 2000, 30)
    d.sim("fail", "0x1019", "-5")  # CNT_GetValue: the counter reads at input registers 100-101
    time.sleep(0.3)
    d.sim("fail", "--clear")
    out, _ = load.communicate(timeout=seconds(600))
    result = json.loads(out)
    assert result["wrong"] == 0 and result["errors"] == 0
    assert set(result["exceptions"]) == {"4:4"}, result["exceptions"]
    assert result["exceptions"]["4:4"] > 0
    assert statistics(d)["exceptions"][3] == result["exceptions"]["4:4"]
    assert "CNT_GetValue failed: status -5 (0xFFFFFFFB), exception 4" in d.log_text()
    assert d.read(4, 520, 2) == [0xFFFF, 0xFFFB]  # the last driver status, -5
    assert d.read(4, 100, 2) == [0, 0]  # and served again


# ---- the documented map --------------------------------------------------------------------

def test_docs_modbus_md_holds_the_map_of_every_model(daemon, tmp_path):
    docs = open(os.path.join(os.path.dirname(__file__), "../../docs/modbus.md")).read()
    for model in MODELS:
        d = daemon(model, start=False, name=model)
        r = subprocess.run(command(QEVAD, "--register-map"), capture_output=True, text=True, env=d.env, timeout=seconds(30))
        assert r.returncode == 0, r.stderr
        assert r.stdout in docs, f"docs/modbus.md lacks the map of {model} as qevad --register-map prints it"
