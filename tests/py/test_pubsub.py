"""Publish/subscribe end to end with independent clients: QoS levels, fan-out, wildcards,
subscription options, subscription identifiers, $CONTROL and unsubscribe on a mount point."""

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

import connect_raw
from pubsub_helpers import Peers

V5 = mqtt.MQTTv5
V311 = mqtt.MQTTv311


@pytest.fixture
def peers(broker):
    p = Peers(broker.port)
    yield p
    p.close()


@pytest.mark.parametrize("protocol", [V311, V5])
@pytest.mark.parametrize("pub_qos,sub_qos", [(0, 0), (1, 1), (2, 2), (2, 1), (1, 0), (0, 2)])
def test_qos_delivery_and_downgrade(peers, protocol, pub_qos, sub_qos):
    sub = peers("sub", protocol=protocol)
    pub = peers("pub", protocol=protocol)
    assert sub.subscribe("q/t", sub_qos) == [sub_qos]
    pub.publish("q/t", b"hello", qos=pub_qos)
    m = sub.get()
    assert (m.topic, m.payload, m.qos) == ("q/t", b"hello", min(pub_qos, sub_qos))
    sub.expect_none(0.3)  # exactly once


def test_many_subscribers_each_get_one_copy(peers):
    subs = [peers("s%d" % i, protocol=V5) for i in range(10)]
    for s in subs:
        s.subscribe("fan/+", 2)
    pub = peers("pub", protocol=V5)
    for i in range(5):
        pub.publish("fan/x", b"m%d" % i, qos=2)
    for s in subs:
        assert [m.payload for m in s.drain(5)] == [b"m%d" % i for i in range(5)]
        s.expect_none(0.2)


MATCHES = [
    ("sport/#", "sport", True),
    ("sport/+", "sport", False),
    ("sport/+", "sport/tennis", True),
    ("+/+", "/finance", True),
    ("#", "$SYS/broker/x", False),
    ("+/broker/x", "$SYS/broker/x", False),
    ("a/b/#", "a/b/c/d", True),
    ("a/+/c", "a/b/c", True),
    ("a/+/c", "a/b/d", False),
]


@pytest.mark.parametrize("filt,topic,match", MATCHES)
def test_wildcard_matching(peers, filt, topic, match):
    sub = peers("sub")
    sub.subscribe(filt, 1)
    pub = peers("pub")
    pub.publish(topic, b"x", qos=1)
    if match:
        assert sub.get().topic == topic
    else:
        sub.expect_none()


def test_no_local_and_retain_as_published(peers):
    me = peers("me", protocol=V5)
    me.subscribe("nl", options=SubscribeOptions(qos=1, noLocal=True))
    other = peers("other", protocol=V5)
    other.subscribe("nl", options=SubscribeOptions(qos=1, retainAsPublished=True))
    plain = peers("plain", protocol=V5)
    plain.subscribe("nl", 1)
    me.publish("nl", b"x", qos=1, retain=True)
    assert other.get().retain
    assert not plain.get().retain
    me.expect_none()
    me.publish("nl", b"", qos=1, retain=True)  # clear the retained message again


def test_subscription_identifier(peers):
    sub = peers("sub", protocol=V5)
    props = Properties(PacketTypes.SUBSCRIBE)
    props.SubscriptionIdentifier = 42
    sub.subscribe("sid/#", 1, props=props)
    peers("pub", protocol=V5).publish("sid/a", b"x", qos=1)
    m = sub.get()
    assert m.properties.SubscriptionIdentifier == [42]


@pytest.mark.parametrize("version,want", [(5, b"\x00\x07\x10"), (4, b"\x00\x07")])
def test_qos1_without_subscribers_puback(broker, version, want):
    raw = connect_raw.Raw(broker.port)
    try:
        raw.send(connect_raw.connect("raw", version=version))
        connect_raw.read_connack(raw, v5=version == 5)
        body = connect_raw.mqtt_str("nobody/listens") + b"\x00\x07" + (b"\x00" if version == 5 else b"") + b"x"
        raw.send(connect_raw.packet(0x32, body))
        cmd, ack = raw.read_packet()
        assert (cmd, ack) == (0x40, want)
    finally:
        raw.close()


def test_qos2_retransmission_before_pubrel_is_delivered_once(broker, peers):
    sub = peers("sub")
    sub.subscribe("dup/t", 2)
    raw = connect_raw.Raw(broker.port)
    try:
        raw.send(connect_raw.connect("raw", version=4))
        connect_raw.read_connack(raw)
        body = connect_raw.mqtt_str("dup/t") + b"\x00\x09" + b"payload"
        raw.send(connect_raw.packet(0x34, body))
        assert raw.read_packet() == (0x50, b"\x00\x09")
        for _ in range(3):  # normal retransmissions with DUP: PUBREC again, connection kept
            raw.send(connect_raw.packet(0x3C, body))
            assert raw.read_packet() == (0x50, b"\x00\x09")
        sub.expect_none(0.3)  # nothing before PUBREL
        raw.send(connect_raw.packet(0x62, b"\x00\x09"))
        assert raw.read_packet() == (0x70, b"\x00\x09")
        assert sub.get().payload == b"payload"
        sub.expect_none()
    finally:
        raw.close()


def test_message_expiry_is_counted_down(peers):
    sub = peers("sub", protocol=V5, clean=False, session_expiry=60)
    sub.subscribe("exp", 1)
    sub.stop()
    pub = peers("pub", protocol=V5)
    props = Properties(PacketTypes.PUBLISH)
    props.MessageExpiryInterval = 30
    pub.publish("exp", b"x", qos=1, props=props)
    import time
    time.sleep(1.2)
    sub = peers("sub", protocol=V5, clean=False, session_expiry=60)
    m = sub.get()
    assert m.payload == b"x"
    assert 1 <= m.properties.MessageExpiryInterval < 30


def test_control_topics_never_reach_subscribers(peers):
    sub = peers("sub", protocol=V5)
    sub.subscribe("#", 1)
    # The request topics themselves; the endpoints' replies go to ".../response", which is allowed.
    sub.subscribe("$CONTROL/broker/v1", 1)
    sub.subscribe("$CONTROL/other", 1)
    pub = peers("pub", protocol=V5)
    pub.publish("$CONTROL/broker/v1", b'{"commands":[]}', qos=1)  # still acknowledged
    pub.publish("$CONTROL/other", b"x", qos=2)
    sub.expect_none()


def test_unsubscribe_on_mount_point_listener(broker_factory):
    b = broker_factory(listener_config="mount_point mnt/")
    peers = Peers(b.port)
    try:
        sub = peers("sub", protocol=V5)
        pub = peers("pub", protocol=V5)
        sub.subscribe("t", 1)
        pub.publish("t", b"1", qos=1)
        assert sub.get().topic == "t"  # the mount point is stripped on the way out
        assert sub.unsubscribe("t") == [0]
        pub.publish("t", b"2", qos=1)
        sub.expect_none()
        assert sub.unsubscribe("t") == [17]  # nothing left to remove
    finally:
        peers.close()


def test_unsuback_codes_v5(peers):
    sub = peers("sub", protocol=V5)
    sub.subscribe("u/1", 0)
    assert sub.unsubscribe(["u/1", "u/2"]) == [0, 17]


SUBSCRIBE_REFUSALS = [
    # (version, filter, options byte, expected log line or None)
    (5, "t", 0x30, None),  # retain handling 3
    (5, "t", 0x40, None),  # reserved bits
    (5, "t", 0x03, "Invalid QoS in subscription command from"),
    (4, "t", 0x04, "Invalid QoS in subscription command from"),
    (4, "", 0x00, "Empty subscription string from"),
    (4, "a/#/b", 0x00, "Invalid subscription string from"),
    (4, "$share/g/t", 0x04, r"\$share subscription with no-local set"),
]


@pytest.mark.parametrize("version,filt,options,line", SUBSCRIBE_REFUSALS)
def test_subscribe_refusals_end_the_connection(broker, version, filt, options, line):
    raw = connect_raw.Raw(broker.port)
    try:
        raw.send(connect_raw.connect("raw", version=version))
        connect_raw.read_connack(raw, v5=version == 5)
        body = b"\x00\x01" + (b"\x00" if version == 5 else b"") + connect_raw.mqtt_str(filt) + bytes([options])
        raw.send(connect_raw.packet(0x82, body))
        assert raw.closed()
        if line:
            assert broker.wait_for_log(line)
    finally:
        raw.close()


def test_subscription_identifier_zero_is_a_protocol_error(broker):
    raw = connect_raw.Raw(broker.port)
    try:
        raw.send(connect_raw.connect("raw", version=5))
        connect_raw.read_connack(raw, v5=True)
        body = b"\x00\x01" + connect_raw.prop_block(b"\x0b\x00") + connect_raw.mqtt_str("t") + b"\x01"
        raw.send(connect_raw.packet(0x82, body))
        cmd, reason = raw.read_packet()
        assert (cmd, reason[:1]) == (0xE0, b"\x82")
    finally:
        raw.close()


def test_suback_codes_per_version(broker):
    for version, want in [(4, b"\x00\x01\x00\x01\x02"), (5, b"\x00\x01\x00\x00\x01\x02")]:
        raw = connect_raw.Raw(broker.port)
        try:
            raw.send(connect_raw.connect("raw%d" % version, version=version))
            connect_raw.read_connack(raw, v5=version == 5)
            filters = b"".join(connect_raw.mqtt_str("s/%d" % q) + bytes([q]) for q in range(3))
            raw.send(connect_raw.packet(0x82, b"\x00\x01" + (b"\x00" if version == 5 else b"") + filters))
            assert raw.read_packet() == (0x90, want)
        finally:
            raw.close()


def test_endless_qos2_retransmission_is_refused(broker):
    raw = connect_raw.Raw(broker.port)
    try:
        raw.send(connect_raw.connect("raw", version=4))
        connect_raw.read_connack(raw)
        body = connect_raw.mqtt_str("dup/t") + b"\x00\x05" + b"p"
        raw.send(connect_raw.packet(0x34, body) + connect_raw.packet(0x3C, body) * 300)
        assert raw.closed(10)
        assert broker.wait_for_log(r"PUBLISH with dup = 255\.")
    finally:
        raw.close()
