"""qevad's MQTT publisher against a real Mosquitto broker on 127.0.0.1: the retained topics of
every model, changes once each (deadband honoured), the last will, writes only when enabled,
broker loss with catch-up in order, passwords and TLS."""
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import MODELS, Daemon
from mqtt_broker import (broker, publish, subscriber_class, subscribers,  # noqa: F401 (fixtures)
                         wait_until)

POLL = "[board]\npoll_interval_ms = 50\n"
WRITES = "[mqtt.writes]\noutputs = true\ncounters = true\n"


def connected(d, times=1):
    assert wait_until(lambda: d.log_text().count("mqtt: connected to") >= times, 20), d.log_text()


def expected_topics(model, device):
    inputs, outputs, analog = MODELS[model]
    base = f"qeva/{device}"
    topics = {f"{base}/{name}" for name in ("status", "info", "statistics")}
    for n in range(inputs):
        topics |= {f"{base}/di/{n}", f"{base}/counter/{n}", f"{base}/counter/{n}/counting",
                   f"{base}/alarm/{n}"}
    topics |= {f"{base}/do/{n}" for n in range(outputs)}
    topics |= {f"{base}/ai/{n}" for n in range(analog)}
    # Every point's quality beside it.
    topics |= {f"{topic}/quality" for topic in topics if topic.rsplit("/", 1)[-1] not in
               ("status", "info", "statistics")}
    return topics


@pytest.mark.parametrize("model", sorted(MODELS))
def test_retained_snapshot_then_each_change_once(daemon, broker, subscribers, model):
    b = broker()
    d = daemon(model, POLL + b.config("line4", "analog_deadband = 0.5\n"))
    connected(d)
    # Statistics come last after a connection: once they are there, so is everything before.
    early = subscribers(b, ["qeva/line4/di/1", "qeva/line4/counter/0", "qeva/line4/statistics"])
    assert early.wait_for(lambda s: s.payloads("qeva/line4/statistics"))
    d.sim("set", "di", "1", "1")
    d.sim("set", "counter", "0", "17")
    assert early.wait_for(lambda s: s.live("qeva/line4/di/1")[-1:] == ["1"] and
                          s.live("qeva/line4/counter/0")[-1:] == ["17"])
    topics = expected_topics(model, "line4")
    # A subscriber that comes later sees the whole board at once, from the broker's store.
    s = subscribers(b, ["qeva/line4/#"])
    assert s.wait_for(lambda s: {m[0] for m in s.received()} >= topics)
    assert wait_until(lambda: s.payloads("qeva/line4/counter/0")[-1:] == ["17"], 10)
    assert {m[0] for m in s.received()} == topics  # nothing for a family the model lacks
    assert all(retained for _, _, retained in s.received())
    latest = {topic: payload for topic, payload, _ in s.received()}
    assert latest["qeva/line4/status"] == "online"
    assert latest["qeva/line4/di/1"] == "1" and latest["qeva/line4/di/0"] == "0"
    info = json.loads(latest["qeva/line4/info"])
    inputs, outputs, analog = MODELS[model]
    assert (info["model"], info["digital_inputs"], info["digital_outputs"], info["analog_inputs"]) == \
        (model, inputs, outputs, analog)

    s.clear()
    d.sim("set", "di", "0", "1")
    d.sim("set", "alarm", "2")
    changes = [("qeva/line4/di/0", "1"), ("qeva/line4/alarm/2", "1")]
    if analog:
        d.sim("set", "ai", "3", "0.25")   # within the deadband of 0.5: not published
        d.sim("set", "ai", "4", "-1.5")
        changes.append(("qeva/line4/ai/4", json.dumps({"status": "valid", "unit": "mV", "value": -1.5},
                                                      separators=(",", ":"), sort_keys=True)))
    assert s.wait_for(lambda s: len(s.received()) >= len(changes))
    # Several polls later still exactly these, once each, delivered live (not from the store).
    assert not wait_until(lambda: len(s.received()) > len(changes), 0.5)
    assert sorted((t, p) for t, p, _ in s.received()) == sorted(changes)
    assert not any(retained for _, _, retained in s.received())
    if analog:
        d.sim("set", "ai", "3", "0.75")   # now 0.75 from the last published 0: beyond it
        assert s.wait_for(lambda s: len(s.payloads("qeva/line4/ai/3")) == 1)
        assert json.loads(s.payloads("qeva/line4/ai/3")[0])["value"] == 0.75


def test_last_will_on_sigkill_and_offline_on_a_clean_stop(daemon, broker, subscribers):
    b = broker()
    killed = daemon("QEVA-3140", POLL + b.config("killed"), name="killed")
    stopped = daemon("QEVA-3120", POLL + b.config("stopped"), name="stopped")
    connected(killed)
    connected(stopped)
    s = subscribers(b, ["qeva/+/status"])
    assert s.wait_for(lambda s: len(s.received()) == 2)
    assert {m[1] for m in s.received()} == {"online"}
    killed.signal(signal.SIGKILL)
    killed.wait()
    stopped.stop()
    assert s.wait_for(lambda s: s.payloads("qeva/killed/status")[-1:] == ["offline"] and
                      s.payloads("qeva/stopped/status")[-1:] == ["offline"])
    # Retained: a subscriber that comes afterwards sees both offline.
    late = subscribers(b, ["qeva/+/status"])
    assert late.wait_for(lambda s: len(s.received()) == 2)
    assert {m[1] for m in late.received()} == {"offline"}


def test_reload_moves_the_topics_and_a_stop_does_not_wait_for_a_missing_broker(
        daemon, broker, subscribers):
    b = broker()
    d = daemon("QEVA-3140", POLL + b.config("before"))
    connected(d)
    s = subscribers(b, ["qeva/+/status", "qeva/+/di/0"])
    assert s.wait_for(lambda s: s.payloads("qeva/before/status") == ["online"])
    d.write_config(POLL + b.config("after"))
    d.signal(signal.SIGHUP)
    assert s.wait_for(lambda s: s.payloads("qeva/before/status")[-1:] == ["offline"] and
                      s.payloads("qeva/after/status")[-1:] == ["online"] and
                      s.payloads("qeva/after/di/0") == ["0"])
    b.stop()
    assert wait_until(lambda: "mqtt: lost the broker" in d.log_text(), 10)
    d.signal(signal.SIGTERM)
    assert d.wait(5) == 0


def test_writes_only_when_enabled_answered_by_the_read_back(daemon, broker, subscribers):
    b = broker()
    publish(b, "qeva/open/do/3/set", "1", retain=True)  # left over from some earlier time
    closed = daemon("QEVA-3105", POLL + b.config("closed"), name="closed")
    open_ = daemon("QEVA-3105", POLL + b.config("open", WRITES), name="open")
    connected(closed)
    connected(open_)
    for d in (closed, open_):
        d.sim("set", "counter", "1", "99")
        d.sim("set", "alarm", "0")
    s = subscribers(b, ["qeva/+/do/+", "qeva/+/counter/+", "qeva/+/counter/+/counting",
                        "qeva/+/alarm/+"])
    assert s.wait_for(lambda s: all(s.payloads(f"qeva/{device}/{point}")[-1:] == [value]
                                    for device in ("closed", "open")
                                    for point, value in (("counter/1", "99"), ("alarm/0", "1"))))
    s.clear()

    for device in ("closed", "open"):
        publish(b, f"qeva/{device}/do/2/set", "1")
        publish(b, f"qeva/{device}/counter/1/set", "clear")
        publish(b, f"qeva/{device}/counter/3/set", "start")
        publish(b, f"qeva/{device}/alarm/0/set", "clear")
    answers = [("qeva/open/do/2", "1"), ("qeva/open/counter/1", "0"),
               ("qeva/open/counter/3/counting", "1"), ("qeva/open/alarm/0", "0")]
    assert s.wait_for(lambda s: len(s.received()) >= len(answers))
    assert [(t, p) for t, p, _ in s.received()] == answers

    board = open_.board()
    assert board["digital.outputs"] == "4"
    assert board["digital.counter.1"] == "0 0"  # run flag, value
    assert board["digital.counter.3"] == "1 0"
    assert board["digital.latches"].split()[0] == "0"
    board = closed.board()
    assert board["digital.outputs"] == "0" and board["digital.latches"].split()[0] == "1"
    assert board["digital.counter.1"] == "0 99" and board["digital.counter.3"] == "0 0"
    assert "writes to outputs are off" in closed.log_text()
    assert "writes to counters and alarms are off" in closed.log_text()

    # Anything else is logged and ignored, the board untouched; so is the retained command.
    ignored = [("do/2/set", "2", "payload '2' is not 1 or 0"),
               ("do/4/set", "1", "no channel '4' (the QEVA-3105 has 4)"),
               ("do/02/set", "0", "no channel '02'"),
               ("counter/0/set", "reset", "is not start, stop or clear"),
               ("alarm/0/set", "start", "payload 'start' is not clear"),
               ("do/x/set", "1", "no channel 'x'"),
               ("ai/0/set", "1", "no family 'ai' takes writes"),
               ("do/2/set", "\x00\x1b[2J" * 20, "payload '?")]
    for suffix, payload, _ in ignored:
        publish(b, f"qeva/open/{suffix}", payload)
    for _, _, reason in ignored:
        assert wait_until(lambda: reason in open_.log_text(), 10), reason
    assert wait_until(lambda: "a retained message is not a command" in open_.log_text(), 10)
    assert open_.board()["digital.outputs"] == "4"
    assert "\x1b" not in open_.log_text()

    # A flood of them is not a flood of log lines.
    for n in range(30):
        publish(b, "qeva/open/do/1/set", f"flood {n}")
    publish(b, "qeva/open/do/1/set", "1")  # taken after every one of them
    assert s.wait_for(lambda s: ("qeva/open/do/1", "1") in [(t, p) for t, p, _ in s.received()])
    assert open_.log_text().count("ignored a message on") == 20


@pytest.mark.parametrize("queue_limit, kept", [(100, [1, 0, 1, 0]), (2, [1, 0])])
def test_broker_restart_reconnects_and_catches_up_in_order(daemon, broker, subscribers,
                                                           queue_limit, kept):
    b = broker()
    d = daemon("QEVA-3140", POLL + b.config("line1", f"queue_limit = {queue_limit}\n"
                                                     "[mqtt.qos]\ndigital = 1\n"))
    connected(d)
    # A session the broker keeps across its restart, so nothing depends on who reconnects first.
    s = subscribers(b, ["qeva/line1/di/0", "qeva/line1/statistics"], client_id="historian",
                    clean=False)
    assert s.wait_for(lambda s: s.payloads("qeva/line1/di/0")[-1:] == ["0"] and
                      s.payloads("qeva/line1/statistics"))
    s.clear()

    b.stop()
    assert wait_until(lambda: "mqtt: lost the broker" in d.log_text(), 10)
    for value in (1, 0, 1, 0):
        d.sim("set", "di", "0", str(value))
        assert wait_until(lambda: d.read(2, 0, 1) == [value], 5)
        time.sleep(0.25)  # several polls
    assert d.read(2, 0, 1) == [0]  # Modbus served all along
    b.start()
    connected(d, 2)
    # The kept changes in order, then the whole board again (di/0 is 0 now).
    assert s.wait_for(lambda s: len(s.live("qeva/line1/di/0")) >= len(kept) + 1, 20), \
        (s.received(), d.log_text(), b.log_text())
    assert s.live("qeva/line1/di/0") == [str(v) for v in kept] + ["0"]
    statistics = json.loads(s.live("qeva/line1/statistics")[-1])
    assert statistics["dropped"] == 4 - len(kept) and statistics["connections"] == 2
    assert f"sending {len(kept)} changes kept meanwhile" in d.log_text()


def make_ca(directory):
    """A test CA and a server certificate for 127.0.0.1, made with openssl."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60, cwd=directory)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=qevad test CA",
        "-keyout", "ca.key", "-out", "ca.crt")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
        "-out", "server.csr")
    with open(os.path.join(directory, "san.ext"), "w") as out:
        out.write("subjectAltName = IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "san.ext", "-out", "server.crt")
    return {name: os.path.join(directory, f"{file}") for name, file in
            (("ca", "ca.crt"), ("cert", "server.crt"), ("key", "server.key"))}


def test_password_and_tls(daemon, broker, subscribers, tmp_path):
    tls = make_ca(str(tmp_path))
    b = broker(users={"plant": "s3cret", "reader": "r3ader"}, tls=tls)

    def password_file(name, text, mode=0o600):
        path = tmp_path / name
        path.write_text(text + "\n")
        path.chmod(mode)
        return path

    good = password_file("good", "s3cret")
    wrong = password_file("wrong", "guess")
    open_to_all = password_file("open", "s3cret", 0o644)
    login = 'username = "plant"\npassword_file = "{}"\n'
    secure = daemon("QEVA-3140", POLL + b.config("secure", login.format(good), port=b.tls_port) +
                    f'[mqtt.tls]\nenabled = true\nca_file = "{tls["ca"]}"\n', name="secure")
    refused = daemon("QEVA-3140", POLL + b.config("refused", login.format(wrong)), name="refused")
    connected(secure)
    assert wait_until(lambda: "(attempt 3)" in refused.log_text(), 30)
    assert "not authorised (check [mqtt] username and password_file)" in refused.log_text()
    assert refused.log_text().count("<3>mqtt:") == 1  # an error once, not at every retry
    assert "guess" not in refused.log_text() and "s3cret" not in secure.log_text()

    s = subscribers(b, ["qeva/+/status"], login=("reader", "r3ader"))
    assert s.wait_for(lambda s: s.payloads("qeva/secure/status") == ["online"])
    assert s.payloads("qeva/refused/status") == []

    # A password file every user can read is refused before anything connects.
    loose = Daemon(tmp_path, "QEVA-3140", POLL + b.config("loose", login.format(open_to_all)), name="loose")
    loose.start(wait=False)
    assert loose.wait() == 78
    assert "is open to every user" in loose.log_text()
    loose.stop()


def test_reload_that_keeps_the_topics_says_no_offline_and_a_bad_one_keeps_the_client(
        daemon, broker, subscribers, tmp_path):
    b = broker()
    d = daemon("QEVA-3140", POLL + b.config("line"))
    connected(d)
    s = subscribers(b, ["qeva/line/status", "qeva/line/di/+"])
    assert s.wait_for(lambda s: s.payloads("qeva/line/status") == ["online"])
    cases = [  # (the new [mqtt] extra, reconnects)
        ("analog_deadband = 0.25\n" + WRITES, True),
        (f'[mqtt.tls]\nenabled = true\nca_file = "{tmp_path}/missing-ca.pem"\n', False),
    ]
    for extra, applied in cases:
        before = d.log_text().count("mqtt: connected to")
        d.write_config(POLL + b.config("line", extra))
        d.signal(signal.SIGHUP)
        if applied:
            connected(d, before + 1)
        else:
            assert wait_until(lambda: "keeping the running configuration" in d.log_text(), 10)
        # Toggled from the board's own value, and that value awaited: a reconnection
        # republishes the value from before, which must not count as the answer.
        value = "0" if int(d.board()["digital.inputs"]) >> 3 & 1 else "1"
        d.sim("set", "di", "3", value)
        assert s.wait_for(lambda s: value in s.live("qeva/line/di/3")), extra
        s.clear()
    assert "offline" not in "".join(s.payloads("qeva/line/status"))
    assert d.log_text().count("mqtt: connected to") == 2


def test_a_retained_set_is_ignored_when_it_comes_live_and_failed_reads_mark_the_quality(
        daemon, broker, subscribers):
    b = broker()
    d = daemon("QEVA-3105", POLL + b.config("q", WRITES))
    connected(d)
    s = subscribers(b, ["qeva/q/counter/2", "qeva/q/counter/2/quality", "qeva/q/ai/1",
                        "qeva/q/ai/1/quality", "qeva/q/statistics"])
    assert s.wait_for(lambda s: s.payloads("qeva/q/counter/2/quality")[-1:] == ["current"])
    publish(b, "qeva/q/do/3/set", "1", retain=True)
    assert wait_until(lambda: "a retained message is not a command" in d.log_text(), 10)
    publish(b, "qeva/q/do/3/set", "", retain=True)
    assert d.board()["digital.outputs"] == "0"

    d.sim("set", "counter", "2", "777")
    assert s.wait_for(lambda s: s.payloads("qeva/q/counter/2")[-1:] == ["777"])
    d.sim("fail", "CNT_GetValue", "-5")
    d.sim("fail", "AI_GetFloatValues", "-5")
    d.sim("fail", "AI_GetFloatValue", "-5")
    assert s.wait_for(lambda s: s.payloads("qeva/q/counter/2/quality")[-1:] == ["stale"] and
                      s.payloads("qeva/q/ai/1/quality")[-1:] in (["stale"], ["failed"]))
    # The count stays as the last good one, marked; the analog value is withdrawn.
    assert s.payloads("qeva/q/counter/2")[-1:] == ["777"]
    assert json.loads(s.payloads("qeva/q/ai/1")[-1])["value"] is None
    # A later subscriber sees the quality from the broker's store.
    late = subscribers(b, ["qeva/q/counter/2/quality"])
    assert late.wait_for(lambda s: s.payloads("qeva/q/counter/2/quality") == ["stale"])
    d.sim("fail", "--clear")
    assert s.wait_for(lambda s: s.payloads("qeva/q/counter/2/quality")[-1:] == ["current"])
    # Nothing is published twice while nothing changes.
    s.clear()
    time.sleep(0.5)
    assert [m for m in s.received() if m[0] != "qeva/q/statistics"] == []
