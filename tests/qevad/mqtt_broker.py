"""A Mosquitto broker and subscribers for the MQTT tests, on 127.0.0.1 only.

Broker starts Debian's mosquitto with a configuration of its own in a test directory (a free
port, persistence in that directory, optional password file and TLS listener) and stops it by
its process id. Subscriber is a paho client that records every message it gets. Every wait is
bounded.
"""
import os
import pwd
import signal
import socket
import subprocess
import threading
import time

import paho.mqtt.client as paho
import pytest

from launch import seconds as platform_seconds

MOSQUITTO = "/usr/sbin/mosquitto"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, seconds, step=0.05):
    """True once predicate() is true; False when `seconds` (times QEVAD_TIME_FACTOR) pass first."""
    deadline = time.monotonic() + platform_seconds(seconds)
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Broker:
    def __init__(self, directory, users=None, tls=None, name="broker", extra=()):
        """users: {name: password} (anonymous clients are then refused); tls: a dict with the
        ca, cert and key files of a second listener on tls_port; extra: more lines of
        mosquitto.conf."""
        self.directory = str(directory)
        self.name = name
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        self.process = None
        os.makedirs(os.path.join(self.directory, name), exist_ok=True)
        # Started as root, mosquitto would become the user "mosquitto", who cannot write here.
        lines = [f"user {pwd.getpwuid(os.getuid()).pw_name}",
                 "per_listener_settings false",
                 "persistence true",
                 f"persistence_location {self.path('')}",
                 f"log_dest file {self.path('mosquitto.log')}",
                 "log_type error", "log_type warning", "log_type notice",
                 "max_queued_messages 1000000",
                 *extra,
                 f"listener {self.port} 127.0.0.1"]
        if tls:
            lines += [f"listener {self.tls_port} 127.0.0.1",
                      f"cafile {tls['ca']}", f"certfile {tls['cert']}", f"keyfile {tls['key']}"]
        if users:
            passwords = self.path("passwords")
            open(passwords, "w").close()
            for user, password in users.items():
                subprocess.run(["mosquitto_passwd", "-b", passwords, user, password],
                               check=True, capture_output=True, timeout=30)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        else:
            lines += ["allow_anonymous true"]
        with open(self.path("mosquitto.conf"), "w") as out:
            out.write("\n".join(lines) + "\n")

    def path(self, name):
        return os.path.join(self.directory, self.name, name)

    def start(self):
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.path("mosquitto.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                return self.process.poll() is not None
        assert wait_until(listening, 20), "mosquitto did not start listening"
        assert self.process.poll() is None, f"mosquitto exited; log:\n{self.log_text()}"
        return self

    def stop(self):
        """SIGTERM (the broker saves its retained messages and sessions), then wait."""
        if self.process is not None and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.process = None

    def log_text(self):
        try:
            with open(self.path("mosquitto.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def config(self, device, extra="", port=None):
        """qevad's [mqtt] section for this broker (no writes, the default QoS)."""
        return (f'[mqtt]\nenabled = true\nhost = "127.0.0.1"\nport = {port or self.port}\n'
                f'device = "{device}"\nclient_id = "qevad-{device}"\nreconnect_max_s = 2\n' + extra)


class Subscriber:
    """Records (topic, payload text, retained) for `topics`, from connect on."""

    def __init__(self, broker, topics, client_id="", clean=True, qos=1, port=None, login=None):
        self.messages = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        self.client = paho.Client(client_id=client_id, clean_session=clean)
        self.client.on_message = self._message
        self.client.reconnect_delay_set(1, 2)  # follows a restarted broker quickly
        if login:
            self.client.username_pw_set(*login)
        self.client.on_subscribe = lambda *args: self.subscribed.set()
        self.topics = [(topic, qos) for topic in topics]
        self.client.on_connect = lambda client, *args: client.subscribe(self.topics)
        self.client.connect("127.0.0.1", port or broker.port, keepalive=30)
        self.client.loop_start()
        assert self.subscribed.wait(10), "the subscriber did not get its subscription"

    def _message(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, message.payload.decode(), bool(message.retain)))

    def received(self, topic=None):
        with self.lock:
            return [m for m in self.messages if topic is None or m[0] == topic]

    def payloads(self, topic):
        return [m[1] for m in self.received(topic)]

    def live(self, topic):
        """The payloads sent as they were published, not from the broker's retained store."""
        return [m[1] for m in self.received(topic) if not m[2]]

    def wait_for(self, predicate, seconds=10):
        return wait_until(lambda: predicate(self), seconds)

    def clear(self):
        with self.lock:
            self.messages.clear()

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def publish(broker, topic, payload, retain=False, port=None):
    """One message, QoS 1, from a client of its own."""
    client = paho.Client()
    client.connect("127.0.0.1", port or broker.port, keepalive=30)
    client.loop_start()
    try:
        info = client.publish(topic, payload, qos=1, retain=retain)
        info.wait_for_publish(timeout=10)
        assert info.is_published(), f"could not publish on {topic}"
    finally:
        client.disconnect()
        client.loop_stop()


# ---- fixtures: import them into a test module to use them -----------------------------------

@pytest.fixture
def broker(tmp_path):
    made = []

    def make(**options):
        b = Broker(tmp_path, name=f"broker{len(made)}", **options).start()
        made.append(b)
        return b

    yield make
    for b in made:
        b.stop()


@pytest.fixture
def subscriber_class():
    """Override it in a test module for subscribers that record more."""
    return Subscriber


@pytest.fixture
def subscribers(subscriber_class):
    made = []

    def make(*args, **options):
        s = subscriber_class(*args, **options)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()
