"""qevad as a Sparkplug B edge node, against a real Mosquitto broker on 127.0.0.1, every payload
decoded (and every command encoded) by Eclipse Tahu's sparkplug-payload (tests/sparkplug):
births with every point, data by alias on change, null with its quality for a failed read, the
device's death and rebirth, the NDEATH will's bdSeq after SIGKILL, rebirth on NCMD, writes only
when enabled, seq continuity, the primary host's STATE, and both modes on one connection."""
import base64
import json
import os
import signal
import subprocess
import time

import paho.mqtt.client as paho
import pytest

from conftest import MODELS
from mqtt_broker import (Subscriber, broker, publish, subscribers,  # noqa: F401 (fixtures)
                         wait_until)

TAHU = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sparkplug", "tahu.mjs")
POLL = "[board]\npoll_interval_ms = 50\n"
WRITES = "[mqtt.writes]\noutputs = true\ncounters = true\n"
GROUP = "plant"


def tahu(command, items):
    result = subprocess.run(["node", TAHU, command], input=json.dumps(items), capture_output=True,
                            text=True, timeout=60, check=True)
    return json.loads(result.stdout)


def encode(payload):
    return base64.b64decode(tahu("encode", [payload])[0])


class SparkplugSubscriber(Subscriber):
    """Keeps each message's bytes; decoded() gives Tahu's reading of them."""

    def _message(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, bytes(message.payload), bool(message.retain)))

    def decoded(self, kind=None):
        """[(topic, {"tahu": ..., "raw": ...})] of the messages so far (or of one kind)."""
        with self.lock:
            chosen = [m for m in self.messages if kind is None or m[0].split("/")[2] == kind]
        if not chosen:
            return []
        decoded = tahu("decode", [base64.b64encode(m[1]).decode() for m in chosen])
        return list(zip([m[0] for m in chosen], decoded))

    def count(self, kind):
        with self.lock:
            return sum(1 for m in self.messages if m[0].split("/")[2] == kind)


@pytest.fixture
def subscriber_class():
    return SparkplugSubscriber


def sparkplug(node, extra="", plain=False):
    return (f'[sparkplug]\nenabled = true\nplain_topics = {"true" if plain else "false"}\n'
            f'group_id = "{GROUP}"\nedge_node_id = "{node}"\ndevice_id = "io"\n' + extra)


def by_name(payload):
    return {m["name"]: m for m in payload["tahu"]["metrics"]}


def raw_value(metric):
    """The value a data metric (alias, no type) carries, from the field that is set."""
    if metric.get("isNull"):
        return None
    return metric[metric["value"]] if "value" in metric else None


def quality(metric):
    properties = metric.get("properties") or {}
    keys, values = properties.get("keys", []), properties.get("values", [])
    return dict(zip(keys, values)).get("Quality", {}).get("intValue", 192)


def births(s, count=1, seconds=20):
    """The count-th NBIRTH and DBIRTH, decoded."""
    assert s.wait_for(lambda s: s.count("NBIRTH") >= count and s.count("DBIRTH") >= count,
                      seconds), [m[0] for m in s.received()]
    return s.decoded("NBIRTH")[count - 1][1], s.decoded("DBIRTH")[count - 1][1]


def device_data(s):
    """{alias: [value, ...]} of every DDATA so far, in order, with the qualities beside."""
    values = {}
    for _, payload in s.decoded("DDATA"):
        for metric in payload["raw"]["metrics"]:
            values.setdefault(metric["alias"], []).append((raw_value(metric), quality(metric)))
    return values


def expected_device_metrics(model):
    inputs, outputs, analog = MODELS[model]
    names = {f"Digital Inputs/{n}" for n in range(inputs)}
    names |= {f"Digital Outputs/{n}" for n in range(outputs)}
    names |= {f"Counters/{n}/{part}" for n in range(inputs) for part in ("Value", "Running")}
    names |= {f"Latches/{n}" for n in range(inputs)}
    names |= {f"Analog Inputs/{n}/{part}" for n in range(analog)
              for part in ("Value", "Status", "Range", "Enabled")}
    return names


@pytest.mark.parametrize("model", sorted(MODELS))
def test_births_name_every_point_and_data_come_by_alias_on_change(daemon, broker, subscribers,
                                                                   model):
    b = broker()
    s = subscribers(b, ["spBv1.0/#"])
    started = time.time() * 1000
    d = daemon(model, POLL + b.config("edge", "analog_deadband = 0.5\n") + sparkplug("edge"))
    nbirth, dbirth = births(s)
    # Stamped with the time of the birth, in ms since the epoch (a few seconds of slack).
    assert started - 5000 <= nbirth["tahu"]["timestamp"] <= time.time() * 1000 + 5000
    assert nbirth["tahu"]["timestamp"] <= dbirth["tahu"]["timestamp"]
    assert [t for t, _ in s.decoded()][:2] == [f"spBv1.0/{GROUP}/NBIRTH/edge",
                                               f"spBv1.0/{GROUP}/DBIRTH/edge/io"]
    node = by_name(nbirth)
    assert node["Node Control/Rebirth"]["value"] is False
    assert node["Node Control/Rebirth"]["type"] == "Boolean"
    assert node["bdSeq"]["type"] == "UInt64"
    assert node["Properties/Model"]["value"] == model
    assert nbirth["tahu"]["seq"] == 0 and dbirth["tahu"]["seq"] == 1
    device = by_name(dbirth)
    assert set(device) == expected_device_metrics(model)
    aliases = [m["alias"] for m in nbirth["tahu"]["metrics"] + dbirth["tahu"]["metrics"]]
    assert len(set(aliases)) == len(aliases)
    assert device["Digital Inputs/0"]["type"] == "Boolean"
    assert device["Counters/0/Value"]["type"] == "UInt32"
    inputs, _, analog = MODELS[model]
    if analog:
        value = device["Analog Inputs/0/Value"]
        assert value["type"] == "Float"
        assert value["properties"]["engUnit"]["value"] in ("V", "mV", "mA", "°C")
    assert not any(m[2] for m in s.received())  # Sparkplug messages are never retained

    d.sim("set", "di", "1", "1")
    d.sim("set", "counter", "0", "17")
    di1, counter0 = device["Digital Inputs/1"]["alias"], device["Counters/0/Value"]["alias"]
    assert s.wait_for(lambda s: (True, 192) in device_data(s).get(di1, []) and
                      (17, 192) in device_data(s).get(counter0, []))
    data = s.decoded("DDATA")
    for _, payload in data:
        assert all("name" not in m and "datatype" not in m for m in payload["raw"]["metrics"])
    if analog:
        a3 = device["Analog Inputs/3/Value"]["alias"]
        d.sim("set", "ai", "3", "0.25")  # within the deadband of 0.5: not published
        d.sim("set", "ai", "4", "-1.5")
        a4 = device["Analog Inputs/4/Value"]["alias"]
        assert s.wait_for(lambda s: device_data(s).get(a4, [])[-1:] == [(-1.5, 192)])
        assert a3 not in device_data(s)
    # Unchanged values are never sent again.
    before = s.count("DDATA")
    time.sleep(0.5)
    assert s.count("DDATA") == before


def test_a_failed_read_is_null_with_its_quality_and_a_dead_board_a_device_death(
        daemon, broker, subscribers):
    b = broker()
    s = subscribers(b, ["spBv1.0/#"])
    d = daemon("QEVA-3105", POLL + b.config("edge") + sparkplug("edge"))
    _, dbirth = births(s)
    device = by_name(dbirth)
    counter = device["Counters/2/Value"]["alias"]
    d.sim("set", "counter", "2", "777")
    assert s.wait_for(lambda s: device_data(s).get(counter, [])[-1:] == [(777, 192)])
    d.sim("fail", "CNT_GetValue", "-5")
    # Stale (500) with no value, never 777 as if current, nor 0.
    assert s.wait_for(lambda s: device_data(s).get(counter, [])[-1:] == [(None, 500)])
    d.sim("fail", "--clear")
    assert s.wait_for(lambda s: device_data(s).get(counter, [])[-1:] == [(777, 192)])

    # Nothing reads: the device dies; it is born again, whole, when the board answers.
    codes = [line.split()[-1] for line in d.sim("fail", "--list").splitlines() if line.strip()]
    for code in codes:
        d.sim("fail", code, "-5")
    assert s.wait_for(lambda s: s.count("DDEATH") == 1)
    d.sim("fail", "--clear")
    nbirth_count = s.count("NBIRTH")
    assert s.wait_for(lambda s: s.count("DBIRTH") == 2)
    assert s.count("NBIRTH") == nbirth_count  # the node stayed
    again = s.decoded("DBIRTH")[1][1]
    assert set(by_name(again)) == set(device)
    # The count, in the birth when the board's first answer had it, else in a DDATA after it.
    if by_name(again)["Counters/2/Value"]["value"] != 777:
        assert by_name(again)["Counters/2/Value"]["value"] is None
        assert s.wait_for(lambda s: device_data(s).get(counter, [])[-1:] == [(777, 192)])


def test_ndeath_will_after_sigkill_carries_the_births_bdseq_and_each_connection_a_new_one(
        daemon, broker, subscribers):
    # The host's session outlives a broker restart, and keeps what is published meanwhile.
    b = broker(extra=["queue_qos0_messages true"])
    s = subscribers(b, ["spBv1.0/#"], client_id="host", clean=False)
    d = daemon("QEVA-3140", POLL + b.config("edge") + sparkplug("edge"))
    nbirth, _ = births(s)
    first = by_name(nbirth)["bdSeq"]["value"]
    d.signal(signal.SIGKILL)
    d.wait()
    assert s.wait_for(lambda s: s.count("NDEATH") == 1)
    death = s.decoded("NDEATH")[0][1]["tahu"]
    assert [m["name"] for m in death["metrics"]] == ["bdSeq"]
    assert death["metrics"][0]["value"] == first
    assert "seq" not in death
    # The broker comes back after a loss: a new connection, a new bdSeq, births again.
    d2 = daemon("QEVA-3140", POLL + b.config("edge") + sparkplug("edge"), name="again")
    nbirth2, _ = births(s, 2)
    second = by_name(nbirth2)["bdSeq"]["value"]
    b.stop()
    b.start()
    nbirth3, _ = births(s, 3, seconds=30)
    third = by_name(nbirth3)["bdSeq"]["value"]
    assert third == (second + 1) % 256
    # A clean stop says NDEATH itself, with the bdSeq of the session.
    deaths = s.count("NDEATH")
    d2.stop()
    assert s.wait_for(lambda s: s.count("NDEATH") > deaths)
    assert s.decoded("NDEATH")[-1][1]["tahu"]["metrics"][0]["value"] == third


def test_rebirth_on_ncmd_and_retained_or_unknown_commands_are_ignored(daemon, broker,
                                                                      subscribers):
    b = broker()
    s = subscribers(b, ["spBv1.0/#"])
    d = daemon("QEVA-3140", POLL + b.config("edge") + WRITES + sparkplug("edge"))
    nbirth, _ = births(s)
    rebirth = encode({"timestamp": 1, "metrics": [
        {"name": "Node Control/Rebirth", "type": "Boolean", "value": True}]})
    publish(b, f"spBv1.0/{GROUP}/NCMD/edge", rebirth, retain=True)  # retained: not a command
    publish(b, f"spBv1.0/{GROUP}/NCMD/edge", b"\xff\xfe not protobuf")
    publish(b, f"spBv1.0/{GROUP}/DCMD/edge/io", encode({"timestamp": 1, "metrics": [
        {"name": "No Such Metric", "type": "Boolean", "value": True},
        {"name": "Digital Inputs/0", "type": "Boolean", "value": True}]}))
    time.sleep(0.5)
    assert s.count("NBIRTH") == 1
    publish(b, f"spBv1.0/{GROUP}/NCMD/edge", b"", retain=True)  # clears the retained one
    publish(b, f"spBv1.0/{GROUP}/NCMD/edge", rebirth)
    nbirth2, dbirth2 = births(s, 2)
    assert by_name(nbirth2)["bdSeq"]["value"] == by_name(nbirth)["bdSeq"]["value"]
    assert nbirth2["tahu"]["seq"] == 0 and dbirth2["tahu"]["seq"] == 1
    ignored = by_name(nbirth2)["Statistics/Ignored"]["value"]
    assert ignored >= 4, ignored  # retained, not protobuf, two metrics not taken


def from_node(s):
    """[(kind, payload)] of what the node published (no commands), decoded, in order."""
    kinds = ("NBIRTH", "DBIRTH", "NDATA", "DDATA", "DDEATH", "NDEATH")
    return [(t.split("/")[2], p) for t, p in s.decoded() if t.split("/")[2] in kinds]


def metric_values(payload):
    """{alias: value} of a data message's metrics."""
    return {m["alias"]: raw_value(m) for m in payload["raw"]["metrics"]}


@pytest.mark.parametrize("writes", [False, True])
def test_device_commands_write_only_when_enabled_and_are_answered(daemon, broker, subscribers,
                                                                  writes):
    b = broker()
    s = subscribers(b, ["spBv1.0/#"])
    d = daemon("QEVA-3140", POLL + b.config("edge") + (WRITES if writes else "") +
               sparkplug("edge"))
    nbirth, dbirth = births(s)
    node, device = by_name(nbirth), by_name(dbirth)
    d.sim("set", "counter", "1", "42")
    d.sim("set", "alarm", "2")
    alias = {name: device[name]["alias"] for name in (
        "Digital Outputs/3", "Counters/1/Value", "Counters/0/Running", "Latches/2")}
    assert s.wait_for(lambda s: device_data(s).get(alias["Counters/1/Value"], [])[-1:] == [(42, 192)]
                      and device_data(s).get(alias["Latches/2"], [])[-1:] == [(True, 192)])
    assert device["Digital Outputs/3"]["value"] is False
    assert device["Counters/0/Running"]["value"] is False
    before = d.board()
    publish(b, f"spBv1.0/{GROUP}/DCMD/edge/io", encode({"timestamp": 1, "metrics": [
        {"alias": alias["Digital Outputs/3"], "type": "Boolean", "value": True},
        {"name": "Counters/1/Value", "type": "UInt32", "value": 0},
        {"name": "Counters/0/Running", "type": "Boolean", "value": True},
        {"name": "Latches/2", "type": "Boolean", "value": False}]}))
    # The answer, then the node's NDATA with the figure that moved: nothing in between.
    assert s.wait_for(lambda s: s.count("NDATA") == 1)
    messages = from_node(s)
    at = [kind for kind, _ in messages].index("NDATA")
    answer, ndata = messages[at - 1], messages[at][1]
    assert answer[0] == "DDATA"
    if writes:
        expected = {"Digital Outputs/3": True, "Counters/1/Value": 0, "Counters/0/Running": True,
                    "Latches/2": False}
    else:  # refused by the core: the values as they stand, so that a host's control snaps back
        expected = {"Digital Outputs/3": False, "Counters/1/Value": 42,
                    "Counters/0/Running": False, "Latches/2": True}
    assert metric_values(answer[1]) == {alias[name]: v for name, v in expected.items()}
    assert ndata["tahu"]["seq"] == (answer[1]["tahu"]["seq"] + 1) % 256
    assert ndata["tahu"]["timestamp"] >= nbirth["tahu"]["timestamp"]
    assert all("name" not in m and "datatype" not in m for m in ndata["raw"]["metrics"])
    figure = "Statistics/Commands" if writes else "Statistics/Refused"
    assert metric_values(ndata) == {node[figure]["alias"]: 4}
    log = d.log_text()
    if writes:
        assert d.board() != before
        origin = f"sparkplug 127.0.0.1:{b.port} client qevad-edge"
        for line in ("output 3 = 1, reads back 1", "counter_clear 1, reads back 0",
                     "counting 0 = 1, reads back 1", "latch_clear 2, reads back 0"):
            assert f"<6>write by {origin}: {line}\n" in log, log
    else:
        assert "writes are off" in log, log
        assert "write by" not in log
        assert d.board() == before


def test_seq_counts_every_message_over_300_and_wraps(daemon, broker, subscribers):
    b = broker()
    s = subscribers(b, ["spBv1.0/#"])
    d = daemon("QEVA-3140", POLL + b.config("edge") + WRITES + sparkplug("edge"))
    _, dbirth = births(s)
    output = by_name(dbirth)["Digital Outputs/0"]["alias"]
    commands = [encode({"timestamp": 1, "metrics": [
        {"alias": output, "type": "Boolean", "value": n % 2 == 0}]}) for n in range(2)]
    client = paho.Client()
    client.connect("127.0.0.1", b.port, keepalive=30)
    client.loop_start()
    try:
        for n in range(300):
            client.publish(f"spBv1.0/{GROUP}/DCMD/edge/io", commands[n % 2], qos=1).wait_for_publish(10)
    finally:
        client.disconnect()
        client.loop_stop()
    kinds = ("NBIRTH", "DBIRTH", "NDATA", "DDATA", "DDEATH")
    assert s.wait_for(lambda s: sum(s.count(kind) for kind in kinds) >= 302, 60)
    seqs = [p["tahu"]["seq"] for kind, p in from_node(s) if kind in kinds]
    assert seqs[0] == 0
    assert all(b == (a + 1) % 256 for a, b in zip(seqs, seqs[1:])), seqs
    assert len(seqs) >= 302 and max(seqs) == 255


def test_primary_host_state_gates_births_and_its_offline_ends_the_session(daemon, broker,
                                                                          subscribers):
    b = broker()
    s = subscribers(b, ["spBv1.0/#"])
    d = daemon("QEVA-3140", POLL + b.config("edge") +
               sparkplug("edge", 'primary_host_id = "scada"\n'))
    assert wait_until(lambda: "mqtt: connected to" in d.log_text(), 20)
    time.sleep(0.5)
    assert s.count("NBIRTH") == 0

    def state(online, timestamp):
        publish(b, "spBv1.0/STATE/scada",
                json.dumps({"online": online, "timestamp": timestamp}).encode(), retain=True)
    state(True, 1000)
    nbirth, _ = births(s)
    first = by_name(nbirth)["bdSeq"]["value"]
    state(False, 500)  # older than the last: ignored
    time.sleep(0.5)
    assert s.count("NDEATH") == 0
    state(False, 2000)
    assert s.wait_for(lambda s: s.count("NDEATH") == 1)
    assert s.decoded("NDEATH")[0][1]["tahu"]["metrics"][0]["value"] == first
    # Reconnected, it waits again: the retained offline keeps it from birth.
    assert wait_until(lambda: d.log_text().count("mqtt: connected to") >= 2, 30), d.log_text()
    time.sleep(0.5)
    assert s.count("NBIRTH") == 1
    # It left with its NDEATH acknowledged, so the broker had no will to add as a second one.
    assert not s.wait_for(lambda s: s.count("NDEATH") > 1, 1)
    state(True, 3000)
    nbirth2, _ = births(s, 2)
    assert by_name(nbirth2)["bdSeq"]["value"] == (first + 1) % 256


def test_commands_before_the_births_are_ignored_counted_and_logged(daemon, broker, subscribers):
    b = broker(extra=["log_type subscribe"])
    s = subscribers(b, ["spBv1.0/#"])
    d = daemon("QEVA-3140", POLL + b.config("edge") + WRITES +
               sparkplug("edge", 'primary_host_id = "scada"\n'))
    # Its last subscription, made before any birth could be.
    assert wait_until(lambda: "spBv1.0/STATE/scada" in b.log_text(), 20), b.log_text()
    before = d.board()
    publish(b, f"spBv1.0/{GROUP}/DCMD/edge/io", encode({"timestamp": 1, "metrics": [
        {"name": "Digital Outputs/3", "type": "Boolean", "value": True}]}))
    publish(b, f"spBv1.0/{GROUP}/NCMD/edge", encode({"timestamp": 1, "metrics": [
        {"name": "Node Control/Rebirth", "type": "Boolean", "value": True}]}))
    why = "the node is not born (its births wait for the primary host scada)"
    assert wait_until(lambda: d.log_text().count(why) == 2, 10), d.log_text()
    log = d.log_text()
    for kind, node in (("DCMD", "edge/io"), ("NCMD", "edge")):
        assert f"<4>sparkplug: ignored a message on spBv1.0/{GROUP}/{kind}/{node}: {why}\n" in log
    assert s.count("NBIRTH") == 0
    publish(b, "spBv1.0/STATE/scada", json.dumps({"online": True, "timestamp": 1}).encode(),
            retain=True)
    nbirth, dbirth = births(s)
    assert by_name(nbirth)["Statistics/Ignored"]["value"] == 2
    assert by_name(dbirth)["Digital Outputs/3"]["value"] is False
    assert d.board() == before
    assert "write by" not in d.log_text()


def test_both_modes_on_one_connection(daemon, broker, subscribers):
    b = broker()
    s = subscribers(b, ["spBv1.0/#", "qeva/both/#"])
    d = daemon("QEVA-3140", POLL + b.config("both") + sparkplug("both", plain=True))
    births(s)
    assert s.wait_for(lambda s: any(m[0] == "qeva/both/status" and m[1] == b"online"
                                    for m in s.received()))
    d.sim("set", "di", "2", "1")
    assert s.wait_for(lambda s: any(m[0] == "qeva/both/di/2" and m[1] == b"1"
                                    for m in s.received()) and s.count("DDATA") >= 1)
    assert d.log_text().count("mqtt: connected to") == 1


def test_a_reload_ends_the_session_with_ndeath_and_the_next_bdseq_follows(daemon, broker,
                                                                          subscribers):
    b = broker()
    s = subscribers(b, ["spBv1.0/#"])
    d = daemon("QEVA-3140", POLL + b.config("edge") + sparkplug("edge"))
    nbirth, _ = births(s)
    first = by_name(nbirth)["bdSeq"]["value"]
    d.write_config(POLL + b.config("edge", "analog_deadband = 0.25\n") + sparkplug("edge"))
    d.signal(signal.SIGHUP)
    nbirth2, _ = births(s, 2)
    assert s.count("NDEATH") == 1
    assert s.decoded("NDEATH")[0][1]["tahu"]["metrics"][0]["value"] == first
    assert by_name(nbirth2)["bdSeq"]["value"] == (first + 1) % 256
