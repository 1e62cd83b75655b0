"""A hundred qevad daemons, each on a simulated board of its own, publishing to one Mosquitto
broker while every board's inputs change: each change reaches every subscriber exactly once, in
order per input, within a bound. Once with the plain topics, once as Sparkplug B edge nodes
(births on a host's rebirth request, data in seq order, a death per node at the stop). Prints
what it cost (the broker's message rate, qevad's CPU and memory per daemon): figures for
docs/performance.md, not goals."""
import base64
import json
import os
import resource
import subprocess
import statistics
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import MODELS, Daemon
from mqtt_broker import broker, publish, subscribers, Subscriber, wait_until  # noqa: F401 (fixtures)

DAEMONS = 100
SUBSCRIBERS = 2
CHANGES_PER_DAEMON = 4
DRIVEN_INPUTS = 2      # inputs 0 and 1 of every board, in turn: each input changes twice
POLL_MS = 100
# A round changes one input on every board; the next change of the same input is DRIVEN_INPUTS
# rounds later, so at least 8 polls apart and the poller sees every value.
ROUND_S = 4 * POLL_MS / 1000
WORKERS = 8            # kovrane-sim calls, starts and stops at a time
IDLE_S = 5             # the daemons' CPU with nothing changing, for comparison
CONNECT_BOUND_S = 90
SNAPSHOT_BOUND_S = 30
DELIVERY_BOUND_S = 60
SETTLE_S = 1.0         # after the last expected message: room for a duplicate to show
# mosquitto 2.0 leaves retained PUBLISH out of publish/messages/received (all that qevad sends):
# every packet received, the daemons' PUBLISH and the subscribers' PUBACK, is counted here.
SYS_TOPICS = ["$SYS/broker/messages/received", "$SYS/broker/publish/messages/sent"]
TICK = os.sysconf("SC_CLK_TCK")
TAHU = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sparkplug", "tahu.mjs")
GROUP = "plant"


def tahu(command, items):
    result = subprocess.run(["node", TAHU, command], input=json.dumps(items), capture_output=True,
                            text=True, timeout=120, check=True)
    return json.loads(result.stdout)


def kind(topic):
    """NBIRTH, DDATA... of a Sparkplug topic."""
    return topic.split("/")[2]


class TimedSubscriber(Subscriber):
    """Records (topic, payload bytes, retained, qos, arrival on the monotonic clock)."""

    def _message(self, client, userdata, message):
        arrival = time.monotonic()
        with self.lock:
            self.messages.append((message.topic, bytes(message.payload), bool(message.retain),
                                  message.qos, arrival))


class Fleet(list):
    start_s = None   # from the first start to the last daemon's port
    baseline = ()    # one daemon per model with the web panel instead: the same polling, no MQTT


def cpu_seconds(pid):
    """CPU time of every thread of a process: the scheduler's nanoseconds where the kernel keeps
    them (clock ticks of 10 ms are too coarse for a phase of a few seconds), else utime + stime."""
    try:
        total = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except FileNotFoundError:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def by_topic(messages):
    topics = {}
    for message in messages:
        topics.setdefault(message[0], []).append(message)
    return topics


def percentile(ordered, p):
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


@pytest.fixture(autouse=True)
def enough_file_descriptors():
    # The test holds a pipe and a log per daemon; the broker a socket per client.
    needed = 4 * DAEMONS + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed and (hard == resource.RLIM_INFINITY or hard >= needed):
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    assert resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= needed, "too few file descriptors"


@pytest.fixture
def hub(broker):
    # $SYS every second rather than every ten: the message rate over a phase of a few seconds.
    return broker(extra=["sys_interval 1"])


@pytest.fixture(params=["plain", "sparkplug"])
def mode(request):
    return request.param


@pytest.fixture
def fleet(tmp_path, hub, mode):
    """The daemons, started and stopped in parallel (before the broker stops)."""
    daemons = Fleet()
    models = sorted(MODELS)
    poll = f"[board]\npoll_interval_ms = {POLL_MS}\n"
    everyone = []

    def make(number):
        device = f"dev{number:03d}"
        config = poll + hub.config(device, "republish_interval_ms = 0\n[mqtt.qos]\ndigital = 1\n")
        if mode == "sparkplug":
            config += (f'[sparkplug]\nenabled = true\nplain_topics = false\ngroup_id = "{GROUP}"\n'
                       f'edge_node_id = "{device}"\ndevice_id = "io"\n')
        d = Daemon(tmp_path, models[number % len(models)], config, name=f"qevad{number:03d}")
        d.device = device
        everyone.append(d)
        return d.start()

    def make_baseline(model):
        config = poll + '[http]\nenabled = true\nlisten = "127.0.0.1:0"\n'
        d = Daemon(tmp_path, model, config, name=f"qevad-panel-{model}")
        everyone.append(d)
        return d.start()

    try:
        starting = time.monotonic()
        with ThreadPoolExecutor(WORKERS) as pool:
            daemons.extend(pool.map(make, range(DAEMONS)))
        daemons.start_s = time.monotonic() - starting
        daemons.baseline = [make_baseline(model) for model in models]
        yield daemons
    finally:
        with ThreadPoolExecutor(WORKERS) as pool:
            list(pool.map(Daemon.stop, everyone))


@pytest.fixture
def subscriber_class():
    return TimedSubscriber


def topic_of(d, channel, mode):
    """Where a change of input `channel` of daemon `d` is published."""
    if mode == "plain":
        return f"qeva/{d.device}/di/{channel}"
    return f"spBv1.0/{GROUP}/DDATA/{d.device}/io"


def rebirths(hub, fleet):
    """What a Sparkplug host does on seeing nodes it has no births of: asks each for them."""
    rebirth = base64.b64decode(tahu("encode", [{"timestamp": 1, "metrics": [
        {"name": "Node Control/Rebirth", "type": "Boolean", "value": True}]}])[0])
    for d in fleet:
        publish(hub, f"spBv1.0/{GROUP}/NCMD/{d.device}", rebirth)


def sparkplug_births(watchers, fleet):
    """Per device, the aliases of its driven inputs and their values, from the DBIRTHs."""
    births = [m for m in watchers[0].received() if kind(m[0]) == "DBIRTH"]
    decoded = tahu("decode", [base64.b64encode(m[1]).decode() for m in births])
    inputs = {}
    for message, payload in zip(births, decoded):
        device = message[0].split("/")[3]
        metrics = {m["name"]: m for m in payload["tahu"]["metrics"]}
        inputs[device] = {metrics[f"Digital Inputs/{n}"]["alias"]: (n, int(metrics[f"Digital Inputs/{n}"]["value"]))
                          for n in range(DRIVEN_INPUTS)}
    return inputs


def test_hundred_daemons_every_change_once_per_subscriber(hub, fleet, subscribers, mode):
    waiting = time.monotonic()
    assert wait_until(lambda: all("mqtt: connected to" in d.log_text() for d in fleet),
                      CONNECT_BOUND_S, step=0.25), \
        "not connected: " + ", ".join(d.device for d in fleet if "mqtt: connected to" not in d.log_text())
    connect_s = time.monotonic() - waiting

    births = {}  # Sparkplug: per watcher, what came before the changes
    if mode == "plain":
        # The snapshot first: every input of every board, once each.
        all_inputs = {f"qeva/{d.device}/di/{n}" for d in fleet for n in range(MODELS[d.model][0])}
        watchers = [subscribers(hub, ["qeva/+/di/+"], qos=1) for _ in range(SUBSCRIBERS)]
        system = subscribers(hub, SYS_TOPICS, qos=0)
        for s in watchers:
            assert s.wait_for(lambda s: {m[0] for m in s.received()} >= all_inputs, SNAPSHOT_BOUND_S), \
                f"snapshot incomplete: {len(all_inputs - {m[0] for m in s.received()})} inputs missing"
        time.sleep(SETTLE_S)
        for s in watchers:
            snapshot = by_topic(s.received())
            assert set(snapshot) == all_inputs
            assert [topic for topic, ms in snapshot.items() if len(ms) != 1] == []
        value = {topic: int(ms[0][1]) for topic, ms in by_topic(watchers[0].received()).items()}
    else:
        # A host that joins late: births on its request, once per node, NBIRTH before DBIRTH.
        watchers = [subscribers(hub, [f"spBv1.0/{GROUP}/#"], qos=1) for _ in range(SUBSCRIBERS)]
        system = subscribers(hub, SYS_TOPICS, qos=0)
        rebirths(hub, fleet)
        nodes = {d.device for d in fleet}
        for s in watchers:
            assert s.wait_for(lambda s: {m[0].split("/")[3] for m in s.received()
                                         if kind(m[0]) == "DBIRTH"} >= nodes, SNAPSHOT_BOUND_S)
        time.sleep(SETTLE_S)
        for s in watchers:
            # A node that connected just as the watchers subscribed may be seen born twice (or
            # its own DBIRTH, then the births asked for): those asked for come last, in order.
            per_node = {}
            for m in s.received():
                if kind(m[0]) != "NCMD":
                    per_node.setdefault(m[0].split("/")[3], []).append(m)
            assert set(per_node) == nodes
            for node, messages in per_node.items():
                kinds = [kind(m[0]) for m in messages]
                assert kinds[-2:] == ["NBIRTH", "DBIRTH"] and len(kinds) <= 4, (node, kinds)
                assert set(kinds) == {"NBIRTH", "DBIRTH"}, (node, kinds)
            births[id(s)] = [m for messages in per_node.values() for m in messages[-2:]]
        aliases = sparkplug_births(watchers, fleet)
        value = {(d.device, channel): initial for d in fleet
                 for channel, initial in aliases[d.device].values()}
    for s in watchers:
        s.clear()

    idle = fleet + fleet.baseline
    idle_before = [cpu_seconds(d.process.pid) for d in idle]
    time.sleep(IDLE_S)
    idle_rate = [(cpu_seconds(d.process.pid) - before) * 1000 / IDLE_S
                 for d, before in zip(idle, idle_before)]

    # The change phase: rounds of one input on every board, through kovrane-sim in parallel.
    expected = {}    # topic -> payloads in order
    changed_at = {}  # topic -> when each change was on the board
    broker_cpu_before = cpu_seconds(hub.process.pid)
    cpu_before = [cpu_seconds(d.process.pid) for d in fleet]
    phase_start = time.monotonic()

    def change(d, channel):
        topic = topic_of(d, channel, mode)
        key = topic if mode == "plain" else (d.device, channel)
        value[key] ^= 1
        d.sim("set", "di", str(channel), str(value[key]))
        expected.setdefault(topic, []).append(str(value[key]) if mode == "plain" else (channel, value[key]))
        changed_at.setdefault(topic, []).append(time.monotonic())

    def caught_up(topics):
        """Every change so far on these topics has reached every subscriber (or more have)."""
        for s in watchers:
            counts = Counter(m[0] for m in s.received())
            if any(counts[topic] < len(expected.get(topic, ())) for topic in topics):
                return False
        return True

    with ThreadPoolExecutor(WORKERS) as pool:
        for round_number in range(CHANGES_PER_DAEMON):
            round_start = time.monotonic()
            channel = round_number % DRIVEN_INPUTS
            # The poller samples: on a loaded machine its polls come late, and a value that
            # came and went between two of them is never seen. The publisher is under test.
            inputs = [topic_of(d, channel, mode) for d in fleet]
            if not wait_until(lambda: caught_up(inputs), DELIVERY_BOUND_S, step=0.02):
                break  # lost: the check below says which
            list(pool.map(lambda d: change(d, channel), fleet))
            time.sleep(max(0.0, round_start + ROUND_S - time.monotonic()))
    last_change = max(max(times) for times in changed_at.values())
    total = sum(len(payloads) for payloads in expected.values())

    wait_until(lambda: caught_up(expected), DELIVERY_BOUND_S, step=0.02)
    delivered = max((m[4] for s in watchers for m in s.received()), default=time.monotonic())
    phase_s = time.monotonic() - phase_start
    phase_rate = [(cpu_seconds(d.process.pid) - before) * 1000 / phase_s
                  for d, before in zip(fleet, cpu_before)]
    broker_cpu_rate = (cpu_seconds(hub.process.pid) - broker_cpu_before) * 1000 / phase_s
    time.sleep(SETTLE_S)

    # Exactly once per subscriber, in order per input, live (not from the store), at QoS 1
    # (Sparkplug's data: QoS 0, as it must be); Sparkplug's in seq order from the births on.
    for number, s in enumerate(watchers):
        if mode == "plain":
            got = {topic: [m[1].decode() for m in ms] for topic, ms in by_topic(s.received()).items()}
        else:
            got = {}
            data = [m for m in s.received() if kind(m[0]) == "DDATA"]
            decoded = tahu("decode", [base64.b64encode(m[1]).decode() for m in data])
            seqs = {}
            born = tahu("decode", [base64.b64encode(m[1]).decode() for m in births[id(s)]])
            for m, payload in zip(births[id(s)] + data, born + decoded):
                seqs.setdefault(m[0].split("/")[3], []).append(payload["tahu"]["seq"])
            out_of_order = {n: q for n, q in seqs.items()
                            if q != [k % 256 for k in range(q[0], q[0] + len(q))] or q[0] != 0}
            assert out_of_order == {}, f"subscriber {number}: seq out of order: {dict(list(out_of_order.items())[:3])}"
            for m, payload in zip(data, decoded):
                inputs = aliases[m[0].split("/")[3]]
                changes = [(inputs[metric["alias"]][0], int(metric["booleanValue"]))
                           for metric in payload["raw"]["metrics"] if metric["alias"] in inputs]
                got.setdefault(m[0], []).extend(changes)
        wrong = {t: (expected.get(t), got.get(t)) for t in set(expected) | set(got)
                 if expected.get(t) != got.get(t)}
        assert wrong == {}, (f"subscriber {number}: {len(wrong)} of {len(expected)} inputs wrong "
                             f"(expected, got), e.g. {dict(sorted(wrong.items())[:5])}")
        qos = 1 if mode == "plain" else 0
        assert [m for m in s.received() if m[2] or m[3] != qos] == []
    assert total == DAEMONS * CHANGES_PER_DAEMON
    # A reconnect would have published every value again.
    assert [d.device for d in fleet if d.log_text().count("mqtt: connected to") != 1] == []

    # ---- figures, printed --------------------------------------------------------------------
    rss = sorted(rss_mib(d.process.pid) for d in fleet)
    broker_rss = rss_mib(hub.process.pid)
    time.sleep(2.5)  # the broker's counters as of the end of the phase

    def broker_count(topic):
        # A counter is sent only when it has changed: its value at a time is the sample before.
        points = [(m[4], int(m[1])) for m in system.received(topic)]
        start = [v for t, v in points if t <= phase_start][-1:] or [0]
        end = [v for t, v in points if t > delivered][:1] or [points[-1][1] if points else 0]
        return end[0] - start[0]

    delivery_s = delivered - phase_start
    latencies = sorted(1000 * (m[4] - changed_at[topic][k]) for s in watchers
                       for topic, ms in by_topic(s.received()).items() for k, m in enumerate(ms))
    observed = []
    for s in watchers:
        arrivals = [m[4] for m in s.received()]
        observed.append(len(arrivals) / max(1e-9, max(arrivals) - min(arrivals)))
    idle_with = idle_rate[:len(fleet)]

    def by_model(rates, daemons):
        return {m: statistics.fmean(r for r, d in zip(rates, daemons) if d.model == m) for m in sorted(MODELS)}

    with_mqtt, with_panel = by_model(idle_with, fleet), by_model(idle_rate[len(fleet):], fleet.baseline)
    models = ", ".join(f"{sum(d.model == m for d in fleet)} {m}" for m in sorted(MODELS))
    received, sent = broker_count(SYS_TOPICS[0]), broker_count(SYS_TOPICS[1])
    watched = "qeva/+/di/+ at QoS 1" if mode == "plain" else f"spBv1.0/{GROUP}/# (Sparkplug B)"
    print(f"\nqevad MQTT scale, {mode}: {DAEMONS} daemons ({models}), {SUBSCRIBERS} subscribers on "
          f"{watched}, poll {POLL_MS} ms, {len(os.sched_getaffinity(0))} CPUs")
    print(f"  started in {fleet.start_s:.1f} s ({WORKERS} at a time), all connected {connect_s:.1f} s later")
    print(f"  {total} changes ({CHANGES_PER_DAEMON} per daemon) in {last_change - phase_start:.2f} s, "
          f"the last delivered {1000 * (delivered - last_change):.0f} ms after the last change: "
          f"{SUBSCRIBERS} x {total}, each once, in order")
    print(f"  {'per daemon':<36}{'mean':>9}{'p50':>9}{'p99':>9}{'max':>9}")
    for name, values in [("change -> subscriber (ms)", latencies),
                         ("CPU idle (ms/s)", sorted(idle_with)),
                         ("CPU in the change phase (ms/s)", sorted(phase_rate)),
                         ("RSS (MiB)", rss)]:
        print(f"  {name:<36}{statistics.fmean(values):>9.1f}{percentile(values, 50):>9.1f}"
              f"{percentile(values, 99):>9.1f}{values[-1]:>9.1f}")
    print("  CPU idle by model, MQTT / the web panel instead (ms/s): " +
          ", ".join(f"{m} {with_mqtt[m]:.1f} / {with_panel[m]:.1f}" for m in sorted(MODELS)))
    print(f"  all daemons' CPU in the phase per change: {sum(phase_rate) * phase_s / total:.1f} ms")
    print(f"  broker in the phase ({delivery_s:.2f} s): {received} packets received ({received / delivery_s:.0f}/s), "
          f"{sent} PUBLISH sent ({sent / delivery_s:.0f}/s); CPU {broker_cpu_rate:.1f} ms/s, RSS {broker_rss:.1f} MiB")
    print("  subscribers observed " + ", ".join(f"{r:.0f}/s" for r in observed) + " (first to last message)")


def test_hundred_daemons_stopping_together_each_say_offline_once(hub, fleet, subscribers, mode):
    assert wait_until(lambda: all("mqtt: connected to" in d.log_text() for d in fleet),
                      CONNECT_BOUND_S, step=0.25)
    if mode == "sparkplug":
        # Each edge node says NDEATH once, itself (a will as well would be a second one).
        watcher = subscribers(hub, [f"spBv1.0/{GROUP}/+/+"], qos=1)
        rebirths(hub, fleet)
        assert watcher.wait_for(lambda s: sum(kind(m[0]) == "NBIRTH" for m in s.received()) == DAEMONS,
                                SNAPSHOT_BOUND_S)
        watcher.clear()
        with ThreadPoolExecutor(DAEMONS) as pool:
            list(pool.map(Daemon.stop, fleet))
        watcher.wait_for(lambda s: len(s.received()) >= DAEMONS, DELIVERY_BOUND_S)
        time.sleep(SETTLE_S)
        deaths = Counter(m[0] for m in watcher.received() if kind(m[0]) == "NDEATH")
        assert len(deaths) == DAEMONS and set(deaths.values()) == {1}
        return
    watcher = subscribers(hub, ["qeva/+/status"], qos=1)
    assert watcher.wait_for(lambda s: len(s.received()) == DAEMONS, SNAPSHOT_BOUND_S)
    assert {m[1] for m in watcher.received()} == {b"online"}
    watcher.clear()
    with ThreadPoolExecutor(DAEMONS) as pool:  # all at once, as at a plant's shutdown
        list(pool.map(Daemon.stop, fleet))
    watcher.wait_for(lambda s: len(s.received()) >= DAEMONS, DELIVERY_BOUND_S)
    time.sleep(SETTLE_S)
    # A clean stop says "offline" itself and sends DISCONNECT, so the broker keeps the last will:
    # a second "offline" is the will of a connection that was dropped instead.
    offline = Counter(m[0] for m in watcher.received() if m[1] == b"offline")
    assert {m[1] for m in watcher.received()} == {b"offline"}
    assert len(offline) == DAEMONS
    twice = sorted(topic for topic, count in offline.items() if count != 1)
    log = hub.log_text()
    # "closed its connection" at EOF (less start()'s probe), "disconnected due to ..." at a reset
    dropped = log.count("closed its connection") - 1 + log.count("disconnected due to")
    assert twice == [], (f"{len(twice)} daemons said offline more than once, e.g. {twice[:3]}; "
                         f"the broker saw {dropped} connections closed without DISCONNECT")
