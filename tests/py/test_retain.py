"""Retained messages end to end: set, replace, clear, wildcard delivery, retain handling and
expiry."""

import time

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

from pubsub_helpers import Peers

V5 = mqtt.MQTTv5


@pytest.fixture
def peers(broker):
    p = Peers(broker.port)
    yield p
    p.close()


def test_set_replace_and_clear(peers):
    pub = peers("pub")
    pub.publish("r/t", b"one", qos=1, retain=True)
    pub.publish("r/t", b"two", qos=1, retain=True)
    a = peers("a")
    a.subscribe("r/t", 1)
    m = a.get()
    assert (m.payload, bool(m.retain)) == (b"two", True)
    a.expect_none(0.3)

    pub.publish("r/t", b"", qos=1, retain=True)
    b = peers("b")
    b.subscribe("r/t", 1)
    b.expect_none()


def test_wildcard_delivery(peers):
    pub = peers("pub")
    for t in ["w", "w/a", "w/a/b", "w/c", "x", "$SYS/fake"]:
        pub.publish(t, t.encode(), qos=1, retain=True)
    cases = [("w/#", {"w", "w/a", "w/a/b", "w/c"}), ("w/+", {"w/a", "w/c"}), ("#", {"w", "w/a", "w/a/b", "w/c", "x"})]
    for i, (filt, want) in enumerate(cases):
        s = peers("s%d" % i)
        s.subscribe(filt, 1)
        got = {m.topic for m in s.drain(len(want))}
        assert got == want, filt
        s.expect_none(0.3)


def test_retain_handling_options(peers):
    pub = peers("pub", protocol=V5)
    pub.publish("rh", b"v", qos=1, retain=True)
    sub = peers("sub", protocol=V5)
    # 0: always, also on re-subscription.
    sub.subscribe("rh", options=SubscribeOptions(qos=1, retainHandling=0))
    assert sub.get().payload == b"v"
    sub.subscribe("rh", options=SubscribeOptions(qos=1, retainHandling=0))
    assert sub.get().payload == b"v"
    # 1: only for a new subscription.
    sub.subscribe("rh", options=SubscribeOptions(qos=1, retainHandling=1))
    sub.expect_none()
    other = peers("other", protocol=V5)
    other.subscribe("rh", options=SubscribeOptions(qos=1, retainHandling=1))
    assert other.get().payload == b"v"
    # 2: never.
    third = peers("third", protocol=V5)
    third.subscribe("rh", options=SubscribeOptions(qos=1, retainHandling=2))
    third.expect_none()


def test_shared_subscription_gets_no_retained(peers):
    peers("pub", protocol=V5).publish("sh/r", b"v", qos=1, retain=True)
    s = peers("s", protocol=V5)
    s.subscribe("$share/g/sh/r", 1)
    s.expect_none()


def test_retained_message_expires(peers):
    pub = peers("pub", protocol=V5)
    props = Properties(PacketTypes.PUBLISH)
    props.MessageExpiryInterval = 1
    pub.publish("ex/t", b"short", qos=1, retain=True, props=props)
    pub.publish("ex/keep", b"long", qos=1, retain=True)
    time.sleep(2.2)
    s = peers("s", protocol=V5)
    s.subscribe("ex/#", 1)
    assert s.get().topic == "ex/keep"
    s.expect_none()


def test_retained_arrive_after_suback(broker):
    """Retained messages follow the SUBACK, never precede it."""
    import connect_raw
    peers = Peers(broker.port)
    try:
        peers("pub").publish("order/t", b"v", qos=1, retain=True)
    finally:
        peers.close()
    raw = connect_raw.Raw(broker.port)
    try:
        raw.send(connect_raw.connect("raw", version=4))
        connect_raw.read_connack(raw)
        raw.send(connect_raw.packet(0x82, b"\x00\x01" + connect_raw.mqtt_str("order/t") + b"\x01"))
        assert raw.read_packet()[0] == 0x90
        cmd, body = raw.read_packet()
        assert cmd == 0x33  # QoS 1, retain
        assert body.startswith(connect_raw.mqtt_str("order/t"))
    finally:
        raw.close()


def test_retain_not_available(broker_factory):
    """A retained PUBLISH to a broker without retained messages ends an MQTT 5 connection with 0x9A."""
    import connect_raw
    b = broker_factory(config="retain_available false")
    raw = connect_raw.Raw(b.port)
    try:
        raw.send(connect_raw.connect("raw", version=5))
        connect_raw.read_connack(raw, v5=True)
        raw.send(connect_raw.packet(0x33, connect_raw.mqtt_str("na") + b"\x00\x01\x00x"))
        cmd, body = raw.read_packet()
        assert cmd == 0xE0 and body[0] == 0x9A
        assert raw.closed()
    finally:
        raw.close()
