"""Secure Modbus (Modbus/TCP Security) in qevad: Modbus frames in mutual TLS, what a client may
do decided by the role in its certificate. Independent peers: pymodbus's TLS client, openssl
s_client and Python's ssl module; certificates made by make-certificates.sh. Run by the mbaps
job (scripts/jobs/mbaps.sh)."""
import asyncio
import json
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import textwrap
import time

import pytest
from pymodbus.client import AsyncModbusTlsClient
from pymodbus.framer.socket_framer import ModbusSocketFramer

from conftest import QEVAD, TLS_LOAD, closed_by_peer, connect, frame, receive_frame
from launch import TIME_FACTOR, command, seconds
from test_daemon import SLOTS_3120, slot_values

MAKE_CERTIFICATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-certificates.sh")
ROLES = """[roles]
viewer = ["read"]
operator = ["read", "write_outputs", "write_counters"]
engineer = ["read", "write_outputs", "write_counters", "write_configuration"]
"""
READ_COILS = b"\x01\x00\x00\x00\x04"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A CA, two server certificates and a client certificate for every case."""
    d = str(tmp_path_factory.mktemp("certificates"))

    def make(*args):
        subprocess.run([MAKE_CERTIFICATES, *args], cwd=d, check=True, capture_output=True, timeout=60)

    make("ca")
    make("server", "server")
    make("server", "server2")
    for role in ("operator", "viewer", "engineer", "intruder"):  # intruder: not in the table
        make("client", role, role)
    make("client", "norole")
    make("client", "expired", "operator", "--dates", "20200101000000Z", "20210101000000Z")
    make("client", "future", "operator", "--dates", "20990101000000Z", "20991231000000Z")
    make("client", "noeku", "operator", "--no-eku")
    make("client", "badrole", "-", "--role-der", "1f0c026f70")  # a long-form tag: not DER
    make("ca", "other")
    make("client", "stranger", "operator", "--ca", "other")
    return d


def secure_config(certs, mbaps="", more="", server=None):
    server = server or f"{certs}/server"
    return (f'[tls]\ncertificate_file = "{server}.crt"\nkey_file = "{server}.key"\n'
            f'ca_file = "{certs}/ca.crt"\n{ROLES}[mbaps]\nenabled = true\nlisten = "127.0.0.1:0"\n'
            f"{mbaps}{more}")


def client_context(certs, name, maximum=None):
    context = ssl.create_default_context(cafile=f"{certs}/ca.crt")
    if name:
        context.load_cert_chain(f"{certs}/{name}.crt", f"{certs}/{name}.key")
    if maximum:
        context.maximum_version = maximum
    return context


def pymodbus(port, context, steps):
    """Runs the coroutine function `steps(client)` on one pymodbus TLS session, bounded.
    pymodbus 3.0's TLS framer leaves out the MBAP header that Modbus/TCP Security keeps, and
    its synchronous client loses bytes that TLS buffers: the socket framer on the asyncio client."""
    async def run():
        client = AsyncModbusTlsClient("127.0.0.1", port=port, framer=ModbusSocketFramer,
                                      sslctx=context, server_hostname="127.0.0.1", timeout=seconds(5))
        await asyncio.wait_for(client.connect(), seconds(10))
        assert client.connected
        try:
            return await asyncio.wait_for(steps(client), seconds(60))
        finally:
            closing = client.close()
            if asyncio.iscoroutine(closing):
                await closing
    return asyncio.run(run())


def wait_for_log(d, text, limit=10):
    deadline = time.monotonic() + seconds(limit)
    while time.monotonic() < deadline:
        if text in d.log_text():
            return
        time.sleep(0.05)
    raise AssertionError(f"no '{text}' in the log:\n{d.log_text()}")


class TlsSession:
    """A Modbus session over Python's ssl module."""

    def __init__(self, port, context):
        raw = socket.create_connection(("127.0.0.1", port), timeout=seconds(5))
        self.s = context.wrap_socket(raw, server_hostname="127.0.0.1")

    def ask(self, pdu, transaction=1):
        self.s.sendall(frame(pdu, transaction))
        return receive_frame(self.s)

    def close(self):
        self.s.close()


def s_client(port, certs, name, *options, send=frame(READ_COILS), answer_size=10):
    """openssl s_client with `name`'s certificate: sends `send`, returns what came back (at most
    `answer_size` bytes, within 5 seconds) and its error output."""
    command = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", f"{certs}/ca.crt",
               "-quiet", *options]
    if name:
        command += ["-cert", f"{certs}/{name}.crt", "-key", f"{certs}/{name}.key"]
    p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    received = b""
    try:
        p.stdin.write(send)
        p.stdin.flush()
        deadline = time.monotonic() + seconds(5)
        while len(received) < answer_size and time.monotonic() < deadline:
            ready, _, _ = select.select([p.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(p.stdout.fileno(), answer_size - len(received))
                if not chunk:
                    break
                received += chunk
    finally:
        p.kill()
        _, errors = p.communicate(timeout=seconds(10))
    return received, errors.decode(errors="replace")


def exception_code(response):
    return response.exception_code if response.isError() else None


# ---- roles ---------------------------------------------------------------------------------

def test_roles_decide_what_each_client_may_do(daemon, certs):
    d = daemon("QEVA-3105", secure_config(certs))
    port = d.read_mbaps_port()

    async def operator(c):
        assert (await c.read_coils(0, 4, slave=1)).bits[:4] == [False] * 4
        assert not (await c.write_coil(1, True, slave=1)).isError()
        assert not (await c.write_coil(100, True, slave=1)).isError()  # counter 0 runs
        after = (await c.read_coils(0, 4, slave=1)).bits[:4]
        setting = await c.write_register(0, 5, slave=1)  # configuration: not the operator's
        return after, exception_code(setting)
    assert pymodbus(port, client_context(certs, "operator"), operator) == ([False, True, False, False], 1)
    board = d.board()
    assert (board["digital.outputs"], board["digital.input_configs"].split()[0]) == ("2", "0")

    async def viewer(c):
        coils = (await c.read_coils(0, 4, slave=1)).bits[:4]
        inputs = (await c.read_input_registers(0, 2, slave=1)).registers
        refused = [exception_code(await c.write_coil(2, True, slave=1)),
                   exception_code(await c.write_coils(0, [True] * 4, slave=1)),
                   exception_code(await c.write_coil(9000, True, slave=1))]
        return coils, len(inputs), refused
    assert pymodbus(port, client_context(certs, "viewer"), viewer) == ([False, True, False, False], 2, [1, 1, 1])

    async def engineer(c):
        assert not (await c.write_register(0, 5, slave=1)).isError()
        return (await c.read_holding_registers(0, 1, slave=1)).registers
    assert pymodbus(port, client_context(certs, "engineer"), engineer) == [5]

    # No role, a role the table does not name, a role that is not DER: the default, none.
    async def nobody(c):
        return [exception_code(await c.read_coils(0, 1, slave=1)),
                exception_code(await c.write_coil(0, True, slave=1))]
    for name in ("norole", "intruder", "badrole"):
        assert pymodbus(port, client_context(certs, name), nobody) == [1, 1], name
    assert d.board()["digital.outputs"] == "2"

    log = d.log_text()
    assert "write by mbaps 127.0.0.1:" in log and " role operator: output 1" in log, log
    assert " role viewer: function 5 needs write_outputs (exception 1)" in log, log
    assert " role viewer: function 15 needs write_outputs (exception 1)" in log, log
    assert " role operator: function 6 needs write_configuration (exception 1)" in log, log
    assert " role none: function 1 needs read (exception 1)" in log, log
    assert "no role taken from its certificate: the role extension is not in DER form" in log, log


def test_default_role_and_the_plain_listener_off(daemon, certs):
    config = secure_config(certs, more="[modbus]\nenabled = false\n")
    d = daemon("QEVA-3105", config.replace("[roles]\n", '[roles]\ndefault = "viewer"\n'), start=False)
    d.start(wait=False)
    port = d.read_mbaps_port()

    async def reads(c):
        return (await c.read_coils(0, 1, slave=1)).bits[:1], exception_code(await c.write_coil(0, True, slave=1))
    assert pymodbus(port, client_context(certs, "norole"), reads) == ([False], 1)
    assert "serving QEVA-3105, mbaps 127.0.0.1:" in d.log_text()
    assert "modbus: listening" not in d.log_text()


# ---- the handshake -------------------------------------------------------------------------

REFUSED = [
    # case, certificate, s_client options, the reason logged
    ("no certificate", None, [], "peer did not return a certificate"),
    ("another CA", "stranger", [], "unable to get local issuer certificate"),
    ("expired", "expired", [], "certificate has expired"),
    ("not yet valid", "future", [], "certificate is not yet valid"),
    ("no clientAuth usage", "noeku", [], "no clientAuth extended key usage"),
    ("TLS 1.1", "operator", ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], "unsupported protocol"),
]


def test_refused_in_the_handshake_with_the_reason(daemon, certs):
    d = daemon("QEVA-3105", secure_config(certs))
    port = d.read_mbaps_port()
    answer, errors = s_client(port, certs, "operator")
    assert answer == b"\x00\x01\x00\x00\x00\x04\x01\x01\x01\x00", errors  # the right one is served
    for case, name, options, reason in REFUSED:
        answer, errors = s_client(port, certs, name, *options)
        assert answer == b"", case
        wait_for_log(d, f"in the handshake: {reason}")
    # Plain Modbus on the TLS port: no answer, the connection closed.
    s = connect(port)
    s.sendall(frame(READ_COILS))
    assert closed_by_peer(s)
    s.close()
    wait_for_log(d, "in the handshake: wrong version number")
    lines = [line for line in d.log_text().splitlines() if "in the handshake:" in line]
    assert len(lines) == len(REFUSED) + 1, lines
    assert all(line.startswith("<5>mbaps: refused 127.0.0.1:") for line in lines), lines


# ---- reload --------------------------------------------------------------------------------

def peer_subject(port, certs):
    session = TlsSession(port, client_context(certs, "viewer"))
    subject = dict(item[0] for item in session.s.getpeercert()["subject"])["commonName"]
    session.close()
    return subject


def test_sighup_takes_new_certificates_and_keeps_sessions(daemon, certs, tmp_path):
    live = str(tmp_path / "live")
    for suffix in (".crt", ".key"):
        shutil.copy(f"{certs}/server{suffix}", live + suffix)
    d = daemon("QEVA-3105", secure_config(certs, server=live))
    port = d.read_mbaps_port()
    session = TlsSession(port, client_context(certs, "operator"))
    assert session.ask(READ_COILS, 1) is not None
    assert peer_subject(port, certs) == "server"

    assert session.ask(b"\x05\x00\x01\xff\x00", 2)[2] == b"\x05\x00\x01\xff\x00"
    for suffix in (".crt", ".key"):
        shutil.copy(f"{certs}/server2{suffix}", live + suffix)
    # The new roles table applies to the open session at once: the operator may only read.
    d.write_config(secure_config(certs, server=live).replace(
        'operator = ["read", "write_outputs", "write_counters"]', 'operator = ["read"]'))
    d.signal(signal.SIGHUP)
    wait_for_log(d, "mbaps: certificates reloaded")
    assert session.ask(READ_COILS, 3)[0] == 3  # the session stays up
    assert session.ask(b"\x05\x00\x01\x00\x00", 4)[2] == b"\x85\x01"
    assert peer_subject(port, certs) == "server2"

    shutil.copy(f"{certs}/viewer.key", live + ".key")  # not the certificate's key
    d.signal(signal.SIGHUP)
    wait_for_log(d, "is not the key of")
    assert "(keeping the running configuration)" in d.log_text()
    assert session.ask(READ_COILS, 5)[0] == 5
    assert peer_subject(port, certs) == "server2"
    session.close()


def test_bad_certificate_files_refused_at_start_and_by_check_config(daemon, certs, tmp_path):
    key = str(tmp_path / "open.key")
    shutil.copy(f"{certs}/server.key", key)
    os.chmod(key, 0o644)
    d = daemon("QEVA-3105", secure_config(certs).replace(f"{certs}/server.key", key), start=False)
    check = subprocess.run(command(QEVAD, "--check-config", d.config_path), capture_output=True,
                           text=True, timeout=seconds(30), env=d.env)
    assert check.returncode == 78
    assert f"tls.key_file: '{key}' is open to others (mode 0644)" in check.stderr
    d.start(wait=False)
    assert d.wait() == 78
    assert "is open to others" in d.log_text()


# ---- limits --------------------------------------------------------------------------------

def test_split_pipelined_and_abandoned_frames_over_tls(daemon, certs):
    d = daemon("QEVA-3105", secure_config(certs))
    port = d.read_mbaps_port()
    context = client_context(certs, "viewer")
    session = TlsSession(port, context)
    request = frame(READ_COILS, transaction=7)
    for i in range(len(request)):  # one byte per record
        session.s.sendall(request[i:i + 1])
        time.sleep(0.01)
    assert session.ask(READ_COILS, 8)[0] == 7 and receive_frame(session.s)[0] == 8
    # twenty frames in one record, then twenty records sent before any answer is read
    session.s.sendall(b"".join(frame(READ_COILS, transaction=t) for t in range(1, 21)))
    for t in range(21, 41):
        session.s.sendall(frame(READ_COILS, transaction=t))
    assert [receive_frame(session.s)[0] for _ in range(40)] == list(range(1, 41))
    # A client gone with hundreds of answers still to write (its end shut, then reset: the
    # writes after that fail with EPIPE) costs only its connection.
    for _ in range(3):
        gone = TlsSession(port, context)
        gone.s.sendall(b"".join(frame(READ_COILS, transaction=t) for t in range(500)))
        assert receive_frame(gone.s)[0] == 0
        gone.s.shutdown(socket.SHUT_WR)
        gone.close()
    wait_for_log(d, "closed: write failed")
    assert session.ask(READ_COILS, 99)[0] == 99
    assert s_client(port, certs, "viewer")[0][:2] == b"\x00\x01"
    session.close()


def test_handshake_slowloris_past_the_cap_does_not_starve_plain_clients(daemon, certs):
    timeout_ms = int(1500 * TIME_FACTOR)
    d = daemon("QEVA-3105", secure_config(certs, f"max_connections = 4\nhandshake_timeout_ms = {timeout_ms}\n"))
    port = d.read_mbaps_port()
    slow = [connect(port) for _ in range(10)]
    slow[0].sendall(b"\x16\x03\x01\x02\x00")  # the start of a ClientHello, never the rest
    plain = connect(d.port, timeout=2.0)
    for transaction in range(1, 21):
        plain.sendall(frame(READ_COILS, transaction))
        assert receive_frame(plain)[0] == transaction
    wait_for_log(d, "connections open (mbaps.max_connections)")
    assert d.log_text().count("4 connections open (mbaps.max_connections)") == 6
    # The four in the handshake are dropped at its time-out, and a good client gets in.
    assert all(closed_by_peer(s, 10) for s in slow)
    assert d.log_text().count(f"in the handshake: no handshake within {timeout_ms} ms") == 4
    answer, errors = s_client(port, certs, "viewer")
    assert answer[:2] == b"\x00\x01", errors
    plain.sendall(frame(READ_COILS, 99))
    assert receive_frame(plain)[0] == 99
    for s in slow + [plain]:
        s.close()


def test_load_over_tls_every_write_counted(daemon, certs):
    requests = int(os.environ.get("QEVAD_LOAD_REQUESTS", "2000")) // 4
    d = daemon("QEVA-3120", secure_config(certs, "max_connections = 40\n"))
    port = d.read_mbaps_port()
    r = subprocess.run([TLS_LOAD, "127.0.0.1", str(port), "16", str(requests), "mixed",
                        SLOTS_3120, f"{certs}/engineer", f"{certs}/ca.crt"],
                       capture_output=True, text=True, timeout=seconds(600))
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    print(f"\nmbaps load: 16 clients x {requests}: {result['per_second']:.0f} requests/s, "
          f"p50 {result['p50_us']:.0f} us, p99 {result['p99_us']:.0f} us, {result['version']}")
    assert result["requests"] == 16 * requests
    assert (result["wrong"], result["errors"], result["exceptions"]) == (0, 0, {})
    assert (result["sessions"], result["resumed"]) == (16, 16)
    assert result["writes"] == [(requests + 3) // 4] * 16
    assert slot_values(d.board())[:16] == result["writes"]


# ---- the walk-through of docs/security.md --------------------------------------------------

def walk_through_blocks():
    """The sh, toml and python blocks of docs/security.md's walk-through, in order."""
    path = os.path.join(os.path.dirname(MAKE_CERTIFICATES), "..", "..", "docs", "security.md")
    text = open(path).read()
    section = text.split("## From nothing to a role-restricted client", 1)[1].split("\n## ", 1)[0]
    blocks, language, lines = [], None, []
    for line in section.splitlines():
        stripped = line.strip()
        if language is None and stripped.startswith("```"):
            language, lines = stripped[3:], []
        elif language is not None and stripped == "```":
            blocks.append((language, textwrap.dedent("\n".join(lines)) + "\n"))
            language = None
        elif language is not None:
            lines.append(line)
    return blocks


def test_docs_walk_through_works_as_written(daemon, tmp_path):
    blocks = walk_through_blocks()
    assert [language for language, _ in blocks] == ["sh", "sh", "sh", "console", "toml", "python"]
    for language, code in blocks:
        if language == "sh":
            r = subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=tmp_path,
                               capture_output=True, text=True, timeout=seconds(60))
            assert r.returncode == 0, code + r.stderr
    assert "TLS Web Client Authentication" in r.stdout and "..operator" in r.stdout, r.stdout
    config = dict(blocks)["toml"].replace("/etc/qevad/tls/", f"{tmp_path}/").replace(
        "127.0.0.1:802", "127.0.0.1:0")
    d = daemon("QEVA-3105", config)
    port = d.read_mbaps_port()
    client = dict(blocks)["python"].replace("port=802", f"port={port}")
    r = subprocess.run(["/usr/bin/python3", "-c", client], cwd=tmp_path, capture_output=True,
                       text=True, timeout=seconds(60))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["outputs: [False, True, False, False]",
                                     "setting: Exception Response(134, 6, IllegalFunction)"]
