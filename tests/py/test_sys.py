"""$SYS tree: the broker publishes its metrics, uptime and loads as retained messages."""

import socket
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import wait_until
from pubsub_helpers import Peers

SYS = "$SYS/broker/"


class SysWatcher:
    """Subscribes to $SYS/# and keeps the latest payload of every topic."""

    def __init__(self, port, client_id="sys-watch"):
        self.values = {}
        self.lock = threading.Lock()
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311, clean_session=True)
        self.c.on_message = self._on_message
        self.subscribed = threading.Event()
        self.c.on_subscribe = lambda *a: self.subscribed.set()
        self.c.connect("127.0.0.1", port, keepalive=60)
        self.c.loop_start()
        self.c.subscribe("$SYS/#", 0)
        assert self.subscribed.wait(5), "no SUBACK for $SYS/#"

    def _on_message(self, c, u, m):
        with self.lock:
            self.values[m.topic] = m.payload.decode()

    def get(self, name):
        with self.lock:
            return self.values.get(SYS + name)

    def num(self, name):
        v = self.get(name)
        return None if v is None else float(v)

    def wait_for(self, name, predicate, timeout=6.0):
        ok = wait_until(lambda: self.get(name) is not None and predicate(self.num(name)), timeout)
        assert ok, "%s never satisfied the check; last value %r" % (name, self.get(name))

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


@pytest.fixture
def peers_for():
    made = []

    def make(port):
        p = Peers(port)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def test_first_tree_after_start(broker_factory):
    # An interval so long that only the tree published at start-up is ever seen.
    b = broker_factory(config="sys_interval_seconds 2147483647")
    w = SysWatcher(b.port)
    try:
        assert wait_until(lambda: w.get("load/connections/15min") is not None, 5)
        assert w.get("version") == "corvelane version 2.1.4"
        assert w.get("uptime") in ("0 seconds", "1 seconds")
        # Every metric that is not rise-only starts at 0 and is published once.
        for name in ("clients/total", "clients/connected", "clients/active", "clients/disconnected",
                     "clients/inactive", "clients/expired", "messages/received", "messages/sent",
                     "bytes/received", "bytes/sent", "publish/messages/received", "publish/messages/sent",
                     "publish/messages/dropped", "publish/bytes/received", "publish/bytes/sent",
                     "subscriptions/count", "shared_subscriptions/count",
                     "packet/out/count", "packet/out/bytes", "connections/socket/count"):
            assert w.get(name) == "0", name
        # The allocator's figure: a running broker always holds some memory.
        assert w.num("heap/current") > 0
        assert w.num("heap/maximum") >= w.num("heap/current")
        # Rise-only metrics appear only once they grow past their start.
        assert w.get("clients/maximum") is None
        loads = [t for t in w.values if t.startswith(SYS + "load/")]
        assert len(loads) == 27
        assert all(w.values[t] == "0.00" for t in loads)
        for name in ("messages/received", "messages/sent", "publish/dropped", "publish/received", "publish/sent",
                     "bytes/received", "bytes/sent", "sockets", "connections"):
            for period in ("1min", "5min", "15min"):
                assert w.get("load/%s/%s" % (name, period)) == "0.00"
    finally:
        w.stop()


def test_counters_follow_traffic(broker_factory, peers_for):
    b = broker_factory(config="sys_interval_seconds 1")
    w = SysWatcher(b.port)
    peers = peers_for(b.port)
    try:
        sub = peers("sub")
        sub.subscribe("traffic/#", 1)
        pub = peers("pub")
        for i in range(5):
            pub.publish("traffic/x", b"0123456789", qos=1)
        pub.publish("traffic/kept", b"r", qos=0, retain=True)
        sub.drain(6)

        w.wait_for("publish/messages/received", lambda v: v >= 6)
        w.wait_for("publish/bytes/received", lambda v: v >= 51)
        w.wait_for("clients/connected", lambda v: v == 3)
        w.wait_for("clients/total", lambda v: v == 3)
        w.wait_for("clients/maximum", lambda v: v == 3)
        w.wait_for("subscriptions/count", lambda v: v == 2)
        w.wait_for("retained messages/count", lambda v: v >= 1)
        w.wait_for("load/publish/received/1min", lambda v: v > 0)
        # The watcher and the subscriber both received what was sent.
        w.wait_for("publish/messages/sent", lambda v: v >= 6)
        w.wait_for("bytes/sent", lambda v: v > 0)
        w.wait_for("messages/received", lambda v: v >= 6)
        first = w.get("uptime")
        assert first.endswith(" seconds")
        assert wait_until(lambda: w.get("uptime") != first, 4), "uptime was not republished"

        pub.stop()
        w.wait_for("clients/connected", lambda v: v == 2)
        w.wait_for("clients/total", lambda v: v == 2)
        w.wait_for("clients/maximum", lambda v: v == 3)  # rise-only keeps the peak
    finally:
        w.stop()


def test_disconnected_sessions(broker_factory, peers_for):
    b = broker_factory(config="sys_interval_seconds 1")
    w = SysWatcher(b.port)
    peers = peers_for(b.port)
    raw = socket.create_connection(("127.0.0.1", b.port))
    try:
        # A persistent session that goes offline, and a connection that never sends CONNECT.
        gone = peers("offline", clean=False)
        gone.subscribe("keep/#", 1)
        gone.stop()
        w.wait_for("clients/total", lambda v: v == 2)
        w.wait_for("clients/disconnected", lambda v: v == 1)
        assert w.get("clients/inactive") == w.get("clients/disconnected")
        # The pending connection is counted as connected, never as a negative disconnected count.
        w.wait_for("clients/connected", lambda v: v == 2)
        assert w.num("clients/disconnected") == 1
    finally:
        raw.close()
        w.stop()


def test_sockets_and_drops_are_counted(broker_factory, peers_for):
    b = broker_factory(config=["sys_interval_seconds 1", "queued_message_limit 5"])
    w = SysWatcher(b.port)
    peers = peers_for(b.port)
    try:
        # An offline session with room for 5 queued messages is sent 20.
        gone = peers("offline", clean=False)
        gone.subscribe("d/#", 1)
        gone.stop()
        w.wait_for("clients/disconnected", lambda v: v == 1)
        pub = peers("pub")
        for i in range(20):
            pub.publish("d/x", b"%d" % i, qos=1)
        assert b.wait_for_log("Outgoing messages are being dropped for client offline")
        w.wait_for("publish/messages/dropped", lambda v: v == 15)
        w.wait_for("load/publish/dropped/1min", lambda v: v > 0)
        # Watcher, the offline session's connection and the publisher: three sockets accepted.
        w.wait_for("connections/socket/count", lambda v: v >= 3)
        w.wait_for("load/sockets/1min", lambda v: v > 0)
        w.wait_for("heap/current", lambda v: v > 0)
    finally:
        w.stop()


def test_interval_zero_publishes_nothing(broker_factory):
    b = broker_factory(config="sys_interval_seconds 0")
    w = SysWatcher(b.port)
    try:
        time.sleep(1.5)
        assert w.values == {}
    finally:
        w.stop()


def test_sys_not_matched_by_hash(broker_factory, peers_for):
    b = broker_factory(config="sys_interval_seconds 1")
    peers = peers_for(b.port)
    everything = peers("all")
    everything.subscribe("#", 0)
    w = SysWatcher(b.port)
    try:
        assert wait_until(lambda: w.get("uptime") is not None, 5)
        everything.expect_none(1.5)
    finally:
        w.stop()
