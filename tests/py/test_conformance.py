"""MQTT 3.1 / 3.1.1 / 5.0 behaviour as a client sees it, with paho and byte-exact peers: QoS 1/2
flows across reconnection, ordering, retain flags, overlapping and shared subscriptions, topic
aliases, message expiry, flow control, maximum packet size, sessions, wills, unsubscribe, large
payloads, many topics and invalid topics."""

import hashlib
import socket
import struct
import threading
import time
from collections import namedtuple

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

import connect_raw as cr
from pubsub_helpers import Peers

V31, V311, V5 = mqtt.MQTTv31, mqtt.MQTTv311, mqtt.MQTTv5
PUBACK, PUBREC, PUBREL, PUBCOMP = 0x40, 0x50, 0x62, 0x70

Pub = namedtuple("Pub", "qos dup retain topic mid props payload")


@pytest.fixture
def peers(broker):
    p = Peers(broker.port)
    yield p
    p.close()


def parse_publish(cmd, body, v5=False):
    assert cmd & 0xF0 == 0x30, "expected PUBLISH, got %02X" % cmd
    qos = (cmd >> 1) & 3
    n = struct.unpack("!H", body[:2])[0]
    topic = body[2:2 + n].decode()
    pos = 2 + n
    mid = 0
    if qos:
        mid = struct.unpack("!H", body[pos:pos + 2])[0]
        pos += 2
    props = {}
    if v5:
        props, pos = read_props_all(body, pos)
    return Pub(qos, bool(cmd & 8), bool(cmd & 1), topic, mid, props, bytes(body[pos:]))


def read_props_all(body, pos):
    """Like connect_raw.read_block, but keeps every Subscription Identifier (there may be several)."""
    props, end = cr.read_block(body, pos)
    ids = []
    mult, length, i = 1, 0, pos
    while True:
        b = body[i]
        i += 1
        length += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    j = i
    while j < i + length:
        ident = body[j]
        j += 1
        if ident == 11:
            v, m = 0, 1
            while True:
                b = body[j]
                j += 1
                v += (b & 0x7F) * m
                m *= 128
                if not b & 0x80:
                    break
            ids.append(v)
        elif ident in (1, 23, 25, 36, 37, 40, 41, 42):
            j += 1
        elif ident in (19, 33, 34, 35):
            j += 2
        elif ident in (2, 17, 24, 39):
            j += 4
        elif ident == 38:
            j += 2 + struct.unpack("!H", body[j:j + 2])[0]
            j += 2 + struct.unpack("!H", body[j:j + 2])[0]
        else:
            j += 2 + struct.unpack("!H", body[j:j + 2])[0]
    if ids:
        props[11] = ids
    return props, end


def publish_packet(topic, payload, qos=0, mid=0, dup=False, retain=False, v5=False, props=b""):
    if isinstance(topic, str):
        topic = topic.encode()
    body = struct.pack("!H", len(topic)) + topic
    if qos:
        body += struct.pack("!H", mid)
    if v5:
        body += cr.prop_block(props)
    return cr.packet(0x30 | (qos << 1) | (8 if dup else 0) | (1 if retain else 0), body + payload)


def ack(kind, mid):
    return cr.packet(kind, struct.pack("!H", mid))


def raw_client(port, client_id, version=4, clean=True, props=None, will=None, will_props=b""):
    raw = cr.Raw(port)
    name = "MQIsdp" if version == 3 else "MQTT"
    raw.send(cr.connect(client_id, proto_name=name, version=version, clean=clean, props=props, will=will,
                        will_props=will_props))
    present, rc, _ = cr.read_connack(raw, v5=version == 5)
    assert rc == 0
    return raw, present


def subscribe(raw, filters, v5=False, mid=1, props=b""):
    """SUBSCRIBE of [(filter, options)]; returns the reason codes of the SUBACK."""
    body = struct.pack("!H", mid) + (cr.prop_block(props) if v5 else b"")
    body += b"".join(cr.mqtt_str(f) + bytes([o]) for f, o in filters)
    raw.send(cr.packet(0x82, body))
    cmd, sub_ack = raw.read_packet()
    assert cmd == 0x90
    return list(sub_ack[3 if v5 else 2:])


def silence(raw, wait=0.4, complete=False):
    """Nothing more arrives; with `complete`, PUBRELs still due are answered first."""
    while True:
        try:
            cmd, body = raw.read_packet(wait)
        except (TimeoutError, OSError):
            return
        if not (complete and cmd == PUBREL):
            raise AssertionError("unexpected packet %02X %r" % (cmd, bytes(body)))
        raw.send(ack(PUBCOMP, struct.unpack("!H", body[:2])[0]))


def expect_ack(raw, kind, mid):
    cmd, body = raw.read_packet()
    assert cmd == kind and body[:2] == struct.pack("!H", mid), (hex(cmd), bytes(body))
    assert len(body) == 2 or body[2] < 0x80, "negative acknowledgement %r" % bytes(body)


def reader(raw, v5):
    """Reads PUBLISH packets, acknowledging each (QoS 2 handshakes completed); yields Pub."""
    while True:
        cmd, body = raw.read_packet()
        if cmd == PUBREL:
            raw.send(ack(PUBCOMP, struct.unpack("!H", body[:2])[0]))
            continue
        p = parse_publish(cmd, body, v5)
        if p.qos == 1:
            raw.send(ack(PUBACK, p.mid))
        elif p.qos == 2:
            raw.send(ack(PUBREC, p.mid))
        yield p


def v5_expiry(seconds):
    return cr.prop_u32(17, seconds)


# --- QoS 1/2 across disconnect and reconnect -------------------------------------------------------

@pytest.mark.parametrize("version", [4, 5])
@pytest.mark.parametrize("resend", [True, False])
def test_inbound_qos2_survives_reconnect_and_is_delivered_once(broker, peers, version, resend):
    sub = peers("sub")
    sub.subscribe("in2/t", 2)
    props = v5_expiry(60) if version == 5 else None
    raw, _ = raw_client(broker.port, "in2", version, clean=False, props=props)
    msg = publish_packet("in2/t", b"once", qos=2, mid=7, v5=version == 5)
    raw.send(msg)
    expect_ack(raw, PUBREC, 7)
    raw.close()  # no PUBREL: the broker keeps the message as waiting for release

    raw, present = raw_client(broker.port, "in2", version, clean=False, props=props)
    try:
        assert present == 1
        if resend:  # the client does not know whether PUBREC arrived and sends the message again
            raw.send(publish_packet("in2/t", b"once", qos=2, mid=7, dup=True, v5=version == 5))
            expect_ack(raw, PUBREC, 7)
        sub.expect_none(0.3)  # not before PUBREL
        raw.send(ack(PUBREL, 7))
        expect_ack(raw, PUBCOMP, 7)
        m = sub.get()
        assert (m.topic, m.payload, m.qos) == ("in2/t", b"once", 2)
        sub.expect_none()
    finally:
        raw.close()


@pytest.mark.parametrize("version", [3, 4, 5])
@pytest.mark.parametrize("qos", [1, 2])
def test_outbound_unacknowledged_publish_resent_with_dup(broker, peers, version, qos):
    v5 = version == 5
    props = v5_expiry(60) if v5 else None
    raw, _ = raw_client(broker.port, "out", version, clean=False, props=props)
    assert subscribe(raw, [("out/t", qos)], v5) == [qos]
    peers("pub").publish("out/t", b"payload", qos=qos)
    first = parse_publish(*raw.read_packet(), v5)
    assert (first.qos, first.dup, first.payload) == (qos, False, b"payload")
    raw.close()  # neither PUBACK nor PUBREC

    raw, present = raw_client(broker.port, "out", version, clean=False, props=props)
    try:
        assert present == 1 or version == 3  # MQTT 3.1 has no session-present flag
        again = parse_publish(*raw.read_packet(), v5)
        assert again == first._replace(dup=True)
        if qos == 1:
            raw.send(ack(PUBACK, again.mid))
        else:
            raw.send(ack(PUBREC, again.mid))
            expect_ack(raw, PUBREL, again.mid)
            raw.send(ack(PUBCOMP, again.mid))
        silence(raw)
    finally:
        raw.close()
    # A third connection finds nothing left to deliver.
    raw, _ = raw_client(broker.port, "out", version, clean=False, props=props)
    try:
        silence(raw)
    finally:
        raw.close()


@pytest.mark.parametrize("version,props", [(4, None), (5, v5_expiry(60) + cr.prop_u16(33, 3))])
def test_order_kept_across_reconnect_with_mixed_qos(broker, peers, version, props):
    v5 = version == 5
    raw, _ = raw_client(broker.port, "ord", version, clean=False, props=props)
    assert subscribe(raw, [("ord/t", 2)], v5) == [2]
    pub = peers("pub")
    for i in range(30):
        pub.publish("ord/t", b"%d" % i, qos=1 + i % 2)
    seen = [parse_publish(*raw.read_packet(), v5) for _ in range(3)]
    assert [int(p.payload) for p in seen] == [0, 1, 2]
    if v5:
        silence(raw)  # receive maximum 3: nothing more before an acknowledgement
    raw.close()
    for i in range(30, 60):
        pub.publish("ord/t", b"%d" % i, qos=1 + i % 2)

    raw, present = raw_client(broker.port, "ord", version, clean=False, props=props)
    try:
        assert present == 1
        got = []
        for p in reader(raw, v5):
            got.append(p)
            if len(got) == 60:
                break
        assert [int(p.payload) for p in got] == list(range(60))
        assert [p.qos for p in got] == [1 + i % 2 for i in range(60)]
        assert all(p.dup for p in got[:3])
        silence(raw, complete=True)
    finally:
        raw.close()


def test_qos2_send_quota_returns_only_at_pubcomp(broker, peers):
    raw, _ = raw_client(broker.port, "rm1", 5, props=cr.prop_u16(33, 1))
    try:
        assert subscribe(raw, [("rm1/t", 2)], True) == [2]
        pub = peers("pub")
        pub.publish("rm1/t", b"a", qos=2)
        pub.publish("rm1/t", b"b", qos=2)
        first = parse_publish(*raw.read_packet(), True)
        assert first.payload == b"a"
        raw.send(ack(PUBREC, first.mid))
        expect_ack(raw, PUBREL, first.mid)
        silence(raw)  # still one message in flight until PUBCOMP
        raw.send(ack(PUBCOMP, first.mid))
        assert parse_publish(*raw.read_packet(), True).payload == b"b"
    finally:
        raw.close()


# --- Retained messages and the retain flag -------------------------------------------------------

RETAIN_FLAGS = [
    # (protocol, subscription options, retain flag of a live delivery of a retained publish)
    (V31, None, False),
    (V311, None, False),
    (V5, SubscribeOptions(qos=2), False),
    (V5, SubscribeOptions(qos=2, retainAsPublished=True), True),
]


@pytest.mark.parametrize("protocol,options,live_flag", RETAIN_FLAGS)
def test_retain_flag_on_delivery(peers, protocol, options, live_flag):
    pub = peers("pub")
    pub.publish("rf/t", b"old", qos=1, retain=True)
    pub.publish("rf/t", b"kept", qos=1, retain=True)  # replaces the first one
    sub = peers("sub", protocol=protocol)
    sub.subscribe("rf/t", 2, options=options)
    m = sub.get()
    assert (m.payload, m.retain, m.qos) == (b"kept", 1, 1)  # QoS of the retained publish
    sub.expect_none(0.2)
    pub.publish("rf/t", b"live", qos=2, retain=True)
    m = sub.get()
    assert (m.payload, bool(m.retain), m.qos) == (b"live", live_flag, 2)
    pub.publish("rf/t", b"", qos=1, retain=True)  # clearing is delivered like any message
    assert sub.get().payload == b""
    late = peers("late", protocol=protocol)
    late.subscribe("rf/#", 1)
    late.expect_none(0.3)


# --- Overlapping subscriptions and subscription identifiers --------------------------------------

@pytest.mark.parametrize("protocol", [V31, V311])
@pytest.mark.parametrize("duplicates", [True, False])
def test_overlapping_subscriptions_v3(broker_factory, protocol, duplicates):
    """By default a copy per matching subscription at that subscription's QoS (so the highest QoS is
    among them); with duplicate_delivery off exactly one copy."""
    b = broker_factory(config="duplicate_delivery %s" % ("true" if duplicates else "false"))
    peers = Peers(b.port)
    try:
        sub = peers("sub", protocol=protocol)
        for f, q in [("ov/#", 1), ("ov/+", 2), ("+/x", 0), ("ov/x", 1)]:
            sub.subscribe(f, q)
        pub = peers("pub")
        for i in range(3):
            pub.publish("ov/x", b"%d" % i, qos=2)
        copies = 4 if duplicates else 1
        got = sub.drain(3 * copies)
        for i in range(3):
            qos = sorted(m.qos for m in got if m.payload == b"%d" % i)
            assert qos == ([0, 1, 1, 2] if duplicates else qos[:1]) and len(qos) == copies
        sub.expect_none()
    finally:
        peers.close()


def test_overlapping_subscriptions_v5_one_copy_each_with_its_identifier(peers):
    sub = peers("sub", protocol=V5)
    for ident, f, q in [(1, "ov5/#", 0), (2, "ov5/+", 1), (3, "+/x", 2)]:
        props = Properties(PacketTypes.SUBSCRIBE)
        props.SubscriptionIdentifier = ident
        sub.subscribe(f, q, props=props)
    sub.subscribe("ov5/x", 2)  # no identifier
    peers("pub", protocol=V5).publish("ov5/x", b"m", qos=2)
    got = sorted((getattr(m.properties, "SubscriptionIdentifier", [0])[0], m.qos) for m in sub.drain(4))
    assert got == [(0, 2), (1, 0), (2, 1), (3, 2)]
    sub.expect_none()


def test_subscription_identifier_replaced_and_sent_with_retained(broker, peers):
    peers("pub").publish("sid2/t", b"r", qos=1, retain=True)
    raw, _ = raw_client(broker.port, "sid2", 5)
    try:
        for ident, want in [(5, [5]), (300, [300]), (None, None)]:
            props = b"\x0b" + cr.varint(ident) if ident else b""
            assert subscribe(raw, [("sid2/#", 1)], True, props=props) == [1]
            p = parse_publish(*raw.read_packet(), True)  # the retained message, on every subscribe
            assert (p.retain, p.props.get(11)) == (True, want)
            raw.send(ack(PUBACK, p.mid))
    finally:
        raw.close()
    peers("pub2").publish("sid2/t", b"", qos=1, retain=True)


# --- Topic aliases from the client ---------------------------------------------------------------

def test_topic_alias_from_client(broker, peers):
    sub = peers("sub")
    sub.subscribe("ta/#", 1)
    raw, _ = raw_client(broker.port, "alias", 5, clean=False, props=v5_expiry(60))
    alias = lambda n: cr.prop_u16(35, n)
    steps = [("ta/x", 1, "ta/x"), ("", 1, "ta/x"), ("ta/y", 1, "ta/y"), ("", 1, "ta/y"), ("ta/z", 10, "ta/z"),
             ("", 10, "ta/z")]
    try:
        for mid, (topic, n, want) in enumerate(steps, 1):
            raw.send(publish_packet(topic, b"%d" % mid, qos=1, mid=mid, v5=True, props=alias(n)))
            expect_ack(raw, PUBACK, mid)
            m = sub.get()
            assert (m.topic, m.payload) == (want, b"%d" % mid)
    finally:
        raw.close()
    # Aliases belong to the network connection, not to the session.
    raw, present = raw_client(broker.port, "alias", 5, clean=False, props=v5_expiry(60))
    try:
        assert present == 1
        raw.send(publish_packet("", b"x", qos=1, mid=1, v5=True, props=alias(1)))
        cmd, body = raw.read_packet()
        assert (cmd, body[:1]) == (0xE0, b"\x82")
        assert raw.closed()
    finally:
        raw.close()
    sub.expect_none()


PUBLISH_REFUSALS = [
    # (topic, PUBLISH properties, DISCONNECT reason)
    ("t", cr.prop_u16(35, 0), 0x82),    # a zero alias fails the property check itself
    ("t", cr.prop_u16(35, 11), 0x94),   # listener default maximum is 10
    ("", cr.prop_u16(35, 2), 0x82),     # never defined
    ("", b"", 0x81),                    # empty topic without alias: an invalid topic name
    ("t", b"\x0b\x01", 0x82),           # Subscription Identifier is for the broker to send
    ("t", b"\x01\x02", 0x82),           # Payload Format Indicator must be 0 or 1
    ("t", cr.prop_u16(35, 1) * 2, 0x82),  # duplicate property
]


@pytest.mark.parametrize("topic,props,reason", PUBLISH_REFUSALS)
def test_publish_refusals_v5(broker, peers, topic, props, reason):
    sub = peers("sub")
    sub.subscribe("#", 1)
    raw, _ = raw_client(broker.port, "bad-alias", 5)
    try:
        raw.send(publish_packet(topic, b"x", qos=1, mid=1, v5=True, props=props))
        cmd, body = raw.read_packet()
        assert (cmd, body[:1]) == (0xE0, bytes([reason]))
        assert raw.closed()
    finally:
        raw.close()
    sub.expect_none(0.3)


# --- Message expiry, maximum packet size ---------------------------------------------------------

def test_message_expiry_while_queued(broker, peers):
    raw, _ = raw_client(broker.port, "exp", 5, clean=False, props=v5_expiry(60))
    assert subscribe(raw, [("exp/t", 1)], True) == [1]
    raw.send(b"\xe0\x00")
    assert raw.closed()
    raw.close()
    pub = peers("pub", protocol=V5)
    for payload, interval in [(b"short", 1), (b"long", 100), (b"none", None)]:
        props = None
        if interval:
            props = Properties(PacketTypes.PUBLISH)
            props.MessageExpiryInterval = interval
        pub.publish("exp/t", payload, qos=1, props=props)
    time.sleep(2.2)
    raw, present = raw_client(broker.port, "exp", 5, clean=False, props=v5_expiry(60))
    try:
        assert present == 1
        got = [parse_publish(*raw.read_packet(), True) for _ in range(2)]
        assert [p.payload for p in got] == [b"long", b"none"]
        assert 90 <= got[0].props[2] <= 98 and 2 not in got[1].props
        for p in got:
            raw.send(ack(PUBACK, p.mid))
        silence(raw)
    finally:
        raw.close()


@pytest.mark.parametrize("qos", [0, 1, 2])
def test_maximum_packet_size_boundary(broker, peers, qos):
    limit = 64
    topic = "mps/t"
    overhead = 1 + 1 + 2 + len(topic) + (2 if qos else 0) + 1  # header, length, topic, mid, empty props
    raw, _ = raw_client(broker.port, "mps", 5, props=cr.prop_u32(39, limit))
    try:
        assert subscribe(raw, [(topic, qos)], True) == [qos]
        pub = peers("pub")
        exact = b"e" * (limit - overhead)
        for payload in [exact, exact + b"o", b"after"]:
            pub.publish(topic, payload, qos=qos)
        got = []
        for p in reader(raw, True):
            got.append(p.payload)
            if len(got) == 2:
                break
        assert got == [exact, b"after"]  # the one-byte-too-large message is dropped, not cut
        silence(raw, complete=True)
    finally:
        raw.close()


# --- Sessions, wills, keepalive ------------------------------------------------------------------

SESSIONS = [
    # (version, clean on first connect, session expiry (v5), session present and queued delivery)
    (4, True, None, False),
    (4, False, None, True),
    (3, False, None, True),
    (5, True, None, False),   # no Session Expiry Interval: the session ends with the connection
    (5, True, 0, False),
    (5, True, 60, True),
    (5, False, 60, True),
]


@pytest.mark.parametrize("version,clean,expiry,kept", SESSIONS)
def test_session_kept_or_dropped(broker, peers, version, clean, expiry, kept):
    props = v5_expiry(expiry) if expiry is not None else None
    raw, _ = raw_client(broker.port, "sess", version, clean=clean, props=props)
    subscribe(raw, [("sess/t", 1)], version == 5)
    raw.send(b"\xe0\x00")
    assert raw.closed()
    raw.close()
    peers("pub").publish("sess/t", b"while-away", qos=1)
    raw, present = raw_client(broker.port, "sess", version, clean=False, props=props)
    try:
        if version != 3:
            assert present == int(kept)
        if kept:
            p = parse_publish(*raw.read_packet(), version == 5)
            assert p.payload == b"while-away"
            raw.send(ack(PUBACK, p.mid))
        silence(raw)
    finally:
        raw.close()


WILLS = [
    # (version, how the connection ends, will published)
    (3, "close", True),
    (4, "close", True),
    (5, "close", True),
    (3, "disconnect", False),
    (4, "disconnect", False),
    (5, "disconnect", False),
    (4, "protocol-error", True),
    (5, "protocol-error", True),
]


@pytest.mark.parametrize("version,ending,published", WILLS)
def test_will_on_abnormal_end_only(broker, peers, version, ending, published):
    watcher = peers("watch", protocol=V5)
    watcher.subscribe("will/#", 2)
    raw, _ = raw_client(broker.port, "mortal", version, will=("will/t", "gone", 1, False))
    if ending == "disconnect":
        raw.send(b"\xe0\x00")
    elif ending == "protocol-error":
        raw.send(b"\xf0\x00")  # reserved packet type
    if ending != "close":
        assert raw.closed()
    raw.close()
    peers("marker").publish("will/marker", b"m", qos=1)
    topics = []
    while "will/marker" not in topics:
        topics.append(watcher.get().topic)
    if published:  # the will may arrive before or after the marker
        if "will/t" not in topics:
            m = watcher.get()
            assert (m.topic, m.payload, m.qos) == ("will/t", b"gone", 1)
    else:
        assert topics == ["will/marker"]
        watcher.expect_none(0.3)


# --- Unsubscribe ---------------------------------------------------------------------------------

@pytest.mark.parametrize("version", [4, 5])
def test_unsubscribe_takes_effect_before_the_next_packet(broker, version):
    v5 = version == 5
    raw, _ = raw_client(broker.port, "unsub", version)
    try:
        assert subscribe(raw, [("us/#", 1), ("us/a", 1)], v5) == [1, 1]
        unsub = cr.packet(0xA2, b"\x00\x02" + (b"\x00" if v5 else b"") + cr.mqtt_str("us/#"))
        # UNSUBSCRIBE and the client's own PUBLISHes in one write: the broker handles them in order.
        raw.send(unsub + publish_packet("us/b", b"b", qos=1, mid=10, v5=v5)
                 + publish_packet("us/a", b"a", qos=1, mid=11, v5=v5))
        kinds = []
        deliveries = []
        while len(kinds) < 4:
            cmd, body = raw.read_packet()
            kinds.append(cmd & 0xF0)
            if cmd & 0xF0 == 0x30:
                p = parse_publish(cmd, body, v5)
                deliveries.append((p.topic, p.payload))
                raw.send(ack(PUBACK, p.mid))
        assert kinds[0] == 0xB0
        assert deliveries == [("us/a", b"a")]  # us/b had only the removed subscription
        assert kinds.count(0x40) == 2
        silence(raw)
    finally:
        raw.close()


# --- Shared subscriptions ------------------------------------------------------------------------

def test_shared_groups_each_deliver_once_at_member_qos(peers):
    a = peers("a", protocol=V5)
    b = peers("b", protocol=V5)
    h = peers("h", protocol=V5)
    a.subscribe("$share/g/sh/#", 0)
    b.subscribe("$share/g/sh/#", 2)
    h.subscribe("$share/h/sh/+", 1)
    pub = peers("pub", protocol=V5)
    for i in range(6):
        pub.publish("sh/x", b"%d" % i, qos=2)
    got_a = a.drain(3)
    got_b = b.drain(3)
    assert sorted(int(m.payload) for m in got_a + got_b) == list(range(6))
    assert {m.qos for m in got_a} == {0} and {m.qos for m in got_b} == {2}
    got_h = h.drain(6)
    assert [int(m.payload) for m in got_h] == list(range(6)) and {m.qos for m in got_h} == {1}
    for p in (a, b, h):
        p.expect_none(0.2)


# --- Large payloads, many topics and levels ------------------------------------------------------

@pytest.mark.parametrize("protocol,size,qos", [
    (V311, 1 << 20, 0), (V311, 1 << 20, 1), (V5, 1 << 20, 2), (V311, 10 << 20, 2), (V5, 10 << 20, 1)])
def test_large_payload_intact(peers, protocol, size, qos):
    sub = peers("sub", protocol=protocol)
    sub.subscribe("big/t", qos)
    pub = peers("pub", protocol=protocol)
    payload = hashlib.sha256(b"seed").digest() * (size // 32) + bytes(range(256))[:size % 32]
    info = pub.c.publish("big/t", payload, qos=qos)
    info.wait_for_publish(30)
    m = sub.get(timeout=30)
    assert len(m.payload) == size and hashlib.sha256(m.payload).digest() == hashlib.sha256(payload).digest()
    assert m.qos == qos
    sub.expect_none(0.2)


def test_many_filters_in_one_subscribe_and_deep_topics(broker):
    raw, _ = raw_client(broker.port, "many", 4)
    try:
        filters = [("m/%d/x" % i, 1) for i in range(1000)]
        deep = "/".join("l%d" % i for i in range(201))  # 200 separators: the most a topic may have
        filters += [(deep, 1), ("d/" + "/".join("+" * 1 for _ in range(199)), 1), ("d/#", 0)]
        assert subscribe(raw, filters) == [1] * 1000 + [1, 1, 0]
        pubc = cr.Raw(broker.port)
        pubc.send(cr.connect("many-pub", version=4))
        cr.read_connack(pubc)
        pubc.send(b"".join(publish_packet("m/%d/x" % i, b"%d" % i) for i in range(1000)))
        pubc.send(publish_packet(deep, b"deep") + publish_packet("d/" + "/".join("v" * 199), b"wide", qos=1, mid=1))
        got = []
        for p in reader(raw, False):
            got.append((p.topic, p.payload))
            if len(got) == 1003:
                break
        assert got[:1000] == [("m/%d/x" % i, b"%d" % i) for i in range(1000)]
        assert got[1000:] == [(deep, b"deep")] + [("d/" + "/".join("v" * 199), b"wide")] * 2  # two filters
        silence(raw, complete=True)
        pubc.close()
    finally:
        raw.close()


# --- Invalid topics end the connection -----------------------------------------------------------

BAD_TOPICS = [
    b"\xc0\xaf",       # overlong encoding
    b"a/\xed\xa0\x80",  # UTF-16 surrogate
    b"a\x00b",          # U+0000
    b"\xff/x",          # never valid in UTF-8
    b"a/\xe2\x82",      # truncated sequence
    b"a/+",             # wildcards are for filters only
    b"#",
    b"/".join([b"x"] * 202),  # 201 separators: one level too many
]


@pytest.mark.parametrize("version", [4, 5])
@pytest.mark.parametrize("topic", BAD_TOPICS)
def test_invalid_publish_topic_disconnects(broker, peers, version, topic):
    watcher = peers("watch")
    watcher.subscribe("#", 1)
    raw, _ = raw_client(broker.port, "bad-topic", version)
    try:
        raw.send(publish_packet(topic, b"x", qos=1, mid=1, v5=version == 5))
        assert raw.closed()
    finally:
        raw.close()
    watcher.expect_none(0.3)
    # The broker is still serving.
    peers("after").publish("ok", b"y", qos=1)
    assert watcher.get().topic == "ok"


@pytest.mark.parametrize("topic", [b"\xc0\xaf", b"a/\xed\xa0\x80", b"a\x00b", b"a/\xe2\x82", b"/".join([b"+"] * 202)])
def test_invalid_subscribe_filter_disconnects(broker, topic):
    raw, _ = raw_client(broker.port, "bad-filter", 4)
    try:
        raw.send(cr.packet(0x82, b"\x00\x01" + struct.pack("!H", len(topic)) + topic + b"\x01"))
        assert raw.closed()
    finally:
        raw.close()


# --- Packet identifiers and acknowledgements ------------------------------------------------------

@pytest.mark.parametrize("version", [4, 5])
def test_packet_identifiers_and_late_acknowledgements(broker, peers, version):
    """Each direction has its own identifiers; a finished QoS 2 identifier may be reused at once;
    acknowledgements of unknown identifiers are still answered."""
    v5 = version == 5
    sub = peers("sub")
    sub.subscribe("pid/#", 2)
    raw, _ = raw_client(broker.port, "pid", version)
    try:
        assert subscribe(raw, [("pid/in", 1)], v5) == [1]
        peers("pub").publish("pid/in", b"to-client", qos=1)
        out = parse_publish(*raw.read_packet(), v5)
        # The client publishes with the same identifier the broker is waiting on.
        raw.send(publish_packet("pid/a", b"one", qos=1, mid=out.mid, v5=v5))
        expect_ack(raw, PUBACK, out.mid)
        raw.send(ack(PUBACK, out.mid))
        for payload in (b"q2", b"q2", b"other"):  # identifier 9 reused after each completed flow
            raw.send(publish_packet("pid/b", payload, qos=2, mid=9, v5=v5))
            expect_ack(raw, PUBREC, 9)
            raw.send(ack(PUBREL, 9))
            expect_ack(raw, PUBCOMP, 9)
        raw.send(ack(PUBREL, 77))  # unknown: PUBCOMP all the same
        cmd, body = raw.read_packet()
        assert cmd == PUBCOMP and body[:2] == b"\x00\x4d"
        raw.send(ack(PUBREC, 78))  # unknown: PUBREL all the same
        cmd, body = raw.read_packet()
        assert cmd == PUBREL and body[:2] == b"\x00\x4e"
        got = [(m.topic, m.payload) for m in sub.drain(5)]
        assert sorted(got) == sorted([("pid/in", b"to-client"), ("pid/a", b"one"), ("pid/b", b"q2"),
                                      ("pid/b", b"q2"), ("pid/b", b"other")])
        sub.expect_none(0.3)
        silence(raw)
    finally:
        raw.close()


@pytest.mark.parametrize("version", [4, 5])
def test_take_over_keeps_qos2_flows(broker, peers, version):
    v5 = version == 5
    props = v5_expiry(60) if v5 else None
    sub = peers("sub")
    sub.subscribe("to/in", 2)
    old, _ = raw_client(broker.port, "twin", version, clean=False, props=props)
    assert subscribe(old, [("to/out", 2)], v5) == [2]
    old.send(publish_packet("to/in", b"up", qos=2, mid=3, v5=v5))
    expect_ack(old, PUBREC, 3)
    peers("pub").publish("to/out", b"down", qos=2)
    first = parse_publish(*old.read_packet(), v5)
    old.send(ack(PUBREC, first.mid))
    expect_ack(old, PUBREL, first.mid)
    new, present = raw_client(broker.port, "twin", version, clean=False, props=props)  # the old one is still open
    try:
        assert present == 1
        assert old.closed()
        expect_ack(new, PUBREL, first.mid)  # outgoing flow resumed at PUBREL, not PUBLISH
        new.send(ack(PUBCOMP, first.mid))
        new.send(ack(PUBREL, 3))
        expect_ack(new, PUBCOMP, 3)
        m = sub.get()
        assert (m.topic, m.payload) == ("to/in", b"up")
        sub.expect_none(0.3)
        silence(new)
    finally:
        old.close()
        new.close()


# --- v5 properties pass through unchanged ---------------------------------------------------------

def test_v5_message_properties_pass_through(broker, peers):
    raw_sub, _ = raw_client(broker.port, "props", 5)
    try:
        assert subscribe(raw_sub, [("pp/#", 1)], True) == [1]
        pub, _ = raw_client(broker.port, "props-pub", 5)
        props = (b"\x01\x01" + cr.prop_str(3, "text/plain; charset=utf-8") + cr.prop_str(8, "pp/reply")
                 + b"\x09\x00\x03\x00\xff\x01"
                 + b"".join(b"\x26" + cr.mqtt_str("k%d" % i) + cr.mqtt_str("v%d" % (9 - i)) for i in range(5))
                 + b"\x26" + cr.mqtt_str("k0") + cr.mqtt_str("again"))
        payload = "héllo ✓".encode()
        pub.send(publish_packet("pp/t", payload, qos=1, mid=1, v5=True, props=props, retain=True))
        expect_ack(pub, PUBACK, 1)
        for when in ("live", "retained"):
            if when == "retained":
                assert subscribe(raw_sub, [("pp/t", 1)], True, mid=2) == [1]
            cmd, body = raw_sub.read_packet()
            p = parse_publish(cmd, body, True)
            assert p.payload == payload and p.retain == (when == "retained")
            # The property block: the publisher's properties, in its order, byte for byte.
            start = 2 + len("pp/t") + 2
            block, end = cr.read_block(body, start)
            raw_block = bytes(body[start:end])
            assert props in raw_block, when
            raw_sub.send(ack(PUBACK, p.mid))
        pub.send(publish_packet("pp/t", b"", qos=1, mid=2, v5=True, retain=True))
        expect_ack(pub, PUBACK, 2)
        pub.close()
    finally:
        raw_sub.close()


# --- Wills and session expiry in MQTT 5 ----------------------------------------------------------

WILL_TIMING = [
    # (session expiry, will delay, expiry changed by DISCONNECT, seconds by which the will is out)
    (0, 30, None, 1.0),     # the session ends at once, and the will with it
    (1, 30, None, 4.0),     # the session ends after a second
    (60, 1, None, 4.0),     # plain will delay
    (60, 30, 0, None),      # DISCONNECT 0x04 with expiry 0: will now
]


@pytest.mark.parametrize("expiry,delay,at_disconnect,within", WILL_TIMING)
def test_will_delay_ends_with_the_session(broker, peers, expiry, delay, at_disconnect, within):
    watcher = peers("watch")
    watcher.subscribe("wd/#", 1)
    raw, _ = raw_client(broker.port, "wd", 5, props=v5_expiry(expiry), will=("wd/will", "gone", 1, False),
                        will_props=cr.prop_u32(24, delay))
    if at_disconnect is not None:
        raw.send(cr.packet(0xE0, b"\x04" + cr.prop_block(cr.prop_u32(17, at_disconnect))))
        assert raw.closed()
        within = 1.0
    raw.close()
    m = watcher.get(timeout=within)
    assert (m.topic, m.payload) == ("wd/will", b"gone")


@pytest.mark.parametrize("first,at_disconnect,present", [(60, 0, 0), (60, 30, 1), (0, None, 0)])
def test_disconnect_changes_session_expiry(broker, first, at_disconnect, present):
    raw, _ = raw_client(broker.port, "chg", 5, props=v5_expiry(first))
    subscribe(raw, [("chg", 1)], True)
    props = cr.prop_block(cr.prop_u32(17, at_disconnect)) if at_disconnect is not None else cr.prop_block()
    raw.send(cr.packet(0xE0, b"\x00" + props))
    assert raw.closed()
    raw.close()
    raw, got = raw_client(broker.port, "chg", 5, clean=False, props=v5_expiry(60))
    raw.close()
    assert got == present


# --- Ordering under load --------------------------------------------------------------------------

@pytest.mark.parametrize("pub_version", [4, 5])
@pytest.mark.parametrize("qos", [1, 2])
def test_burst_order_per_topic(broker, qos, pub_version):
    """A pipelined burst from one publisher reaches a slow, flow-controlled subscriber in order and
    complete. The MQTT 5 publisher keeps to the broker's Receive Maximum; MQTT 3.1.1 has none."""
    n = 500
    sub, _ = raw_client(broker.port, "burst-sub", 5, props=cr.prop_u16(33, 7))
    pubc = cr.Raw(broker.port)
    try:
        pubc.send(cr.connect("burst-pub", version=pub_version))
        _, rc, connack = cr.read_connack(pubc, v5=pub_version == 5)
        window = connack.get(33, 65535) if pub_version == 5 else n
        assert subscribe(sub, [("burst/a", qos), ("burst/b", qos)], True) == [qos, qos]
        refused = []

        def publisher():  # keeps at most `window` messages unacknowledged
            sent = done = 0
            while done < n:
                batch = b""
                while sent < n and sent - done < window:
                    batch += publish_packet("burst/%s" % "ab"[sent % 2], b"%d" % sent, qos=qos, mid=sent + 1,
                                            v5=pub_version == 5)
                    sent += 1
                if batch:
                    pubc.send(batch)
                cmd, body = pubc.read_packet(10)
                if len(body) > 2 and body[2] >= 0x80:
                    refused.append(cmd)
                if cmd == PUBREC:
                    pubc.send(ack(PUBREL, struct.unpack("!H", body[:2])[0]))
                else:
                    done += 1

        thread = threading.Thread(target=publisher, daemon=True)
        thread.start()
        got = []
        for p in reader(sub, True):
            got.append((p.topic, int(p.payload)))
            if len(got) == n:
                break
        thread.join(10)
        assert not refused
        for t in ("burst/a", "burst/b"):
            seq = [v for topic, v in got if topic == t]
            assert seq == list(range("ab".index(t[-1]), n, 2))
        silence(sub, complete=True)
    finally:
        sub.close()
        pubc.close()


def test_v311_publisher_past_the_incoming_window_loses_nothing(broker_factory):
    """MQTT 3.1.1 has no Receive Maximum: past the broker's window a QoS 2 PUBREC is only delayed,
    and a QoS 1 message still goes through."""
    b = broker_factory(config="broker_receive_maximum 2")
    peers = Peers(b.port)
    try:
        sub = peers("sub")
        sub.subscribe("win/#", 2)
        raw, _ = raw_client(b.port, "win", 4)
        raw.send(b"".join(publish_packet("win/2", b"%d" % m, qos=2, mid=m) for m in (1, 2, 3)))
        expect_ack(raw, PUBREC, 1)
        expect_ack(raw, PUBREC, 2)
        silence(raw)  # the third waits for room
        raw.send(publish_packet("win/1", b"q1", qos=1, mid=9))
        expect_ack(raw, PUBACK, 9)
        assert sub.get().payload == b"q1"
        raw.send(ack(PUBREL, 1))
        assert {raw.read_packet() for _ in range(2)} == {(PUBCOMP, b"\x00\x01"), (PUBREC, b"\x00\x03")}
        for m in (2, 3):
            raw.send(ack(PUBREL, m))
            expect_ack(raw, PUBCOMP, m)
        assert sorted(m.payload for m in sub.drain(3)) == [b"1", b"2", b"3"]
        sub.expect_none(0.3)
        raw.close()
    finally:
        peers.close()


@pytest.mark.parametrize("queue_limit", ["queued_message_limit 5", "queued_byte_limit 40"])
def test_v311_qos2_past_a_full_incoming_queue_is_held_not_dropped(broker_factory, queue_limit):
    """Past both the incoming window and the incoming queue, an MQTT 3.1.1 QoS 2 message (which
    cannot be refused) waits for its PUBREC; every message acknowledged is delivered."""
    n = 60
    b = broker_factory(config=queue_limit)
    peers = Peers(b.port)
    raw = None
    try:
        # A subscriber with room for everything in flight, so only the incoming side is tested.
        room = Properties(PacketTypes.CONNECT)
        room.ReceiveMaximum = 65535
        sub = peers("sub", protocol=V5, connect_props=room)
        sub.subscribe("held/#", 1)
        raw, _ = raw_client(b.port, "pub311", 4)
        raw.send(b"".join(publish_packet("held/t", b"%d" % m, qos=2, mid=m) for m in range(1, n + 1)))
        pubrecs, pubcomps = [], set()
        while len(pubcomps) < n:
            cmd, body = raw.read_packet(10)
            if cmd == PUBREC:
                pubrecs.append(body)
                raw.send(ack(PUBREL, struct.unpack("!H", body[:2])[0]))
            else:
                assert cmd == PUBCOMP
                pubcomps.add(struct.unpack("!H", body[:2])[0])
        assert sorted(pubrecs) == sorted(struct.pack("!H", m) for m in range(1, n + 1))
        assert sorted(int(m.payload) for m in sub.drain(n)) == list(range(1, n + 1))
        sub.expect_none(0.2)
        assert "being dropped" not in b.log()
    finally:
        if raw:
            raw.close()
        peers.close()


# --- One message, many different subscribers ------------------------------------------------------

def test_fan_out_gives_each_subscriber_its_own_encoding(broker, peers):
    """The same stored message sent to subscribers that differ in version, QoS, options,
    identifiers and aliases: each packet is right for its receiver."""
    subs = {
        # name: (version, connect props, filter, options, subscription identifier)
        "v31": (3, None, "fo/t", 1, None),
        "v311-q0": (4, None, "fo/#", 0, None),
        "v311-q2": (4, None, "fo/t", 2, None),
        "v5-a": (5, None, "fo/t", 2, None),
        "v5-b": (5, None, "fo/t", 2, None),
        "v5-sid": (5, None, "fo/+", 1, 7),
        "v5-sid-big": (5, None, "+/t", 2, 200000),
        "v5-rap": (5, None, "fo/t", 0x08 | 2, None),
        "v5-alias": (5, cr.prop_u16(34, 3), "fo/t", 1, None),
    }
    raws = {}
    try:
        for name, (version, props, filt, opts, sid) in subs.items():
            raw, _ = raw_client(broker.port, name, version, props=props)
            sprops = b"\x0b" + cr.varint(sid) if sid else b""
            assert subscribe(raw, [(filt, opts)], version == 5, props=sprops) == [opts & 3]
            raws[name] = raw
        pub = peers("pub", protocol=V5)
        mprops = Properties(PacketTypes.PUBLISH)
        mprops.ContentType = "x/y"
        mprops.UserProperty = [("a", "1")]
        for round_ in range(2):
            pub.publish("fo/t", b"body%d" % round_, qos=2, retain=True, props=mprops)
            for name, raw in raws.items():
                version, props, filt, opts, sid = subs[name]
                v5 = version == 5
                p = next(reader(raw, v5))
                assert p.payload == b"body%d" % round_ and p.qos == min(opts & 3, 2), name
                assert p.retain == bool(opts & 0x08) and not p.dup, name
                if name == "v5-alias":
                    assert p.props.get(35) == 1 and p.topic == ("fo/t" if round_ == 0 else ""), name
                else:
                    assert p.topic == "fo/t" and 35 not in p.props, name
                if v5:
                    assert (p.props.get(3), p.props.get(11)) == ("x/y", [sid] if sid else None), name
                else:
                    assert p.props == {}
        for name, raw in raws.items():
            silence(raw, 0.1, complete=True)
        pub.publish("fo/t", b"", qos=1, retain=True)
    finally:
        for raw in raws.values():
            raw.close()


def test_broker_topic_aliases_are_per_connection(broker, peers):
    props = v5_expiry(60) + cr.prop_u16(34, 2)
    raw, _ = raw_client(broker.port, "alias-in", 5, clean=False, props=props)
    assert subscribe(raw, [("al/#", 1)], True) == [1]
    pub = peers("pub")
    expected = []
    for t in ["al/1", "al/2", "al/3", "al/1", "al/3", "al/2"]:
        pub.publish(t, t.encode(), qos=1)
    known = {}
    for _ in range(6):
        p = next(reader(raw, True))
        alias = p.props.get(35)
        if p.topic:
            if alias:
                known[alias] = p.topic
            topic = p.topic
        else:
            topic = known[alias]
        expected.append((topic, p.payload))
    assert expected == [(t, t.encode()) for t in ["al/1", "al/2", "al/3", "al/1", "al/3", "al/2"]]
    assert set(known) <= {1, 2}
    raw.close()
    pub.publish("al/1", b"again", qos=1)  # queued for the session
    raw, present = raw_client(broker.port, "alias-in", 5, clean=False, props=props)
    try:
        assert present == 1
        p = next(reader(raw, True))
        assert (p.topic, p.payload) == ("al/1", b"again")  # a new connection knows no alias yet
    finally:
        raw.close()


# --- Smaller rules ---------------------------------------------------------------------------------

def test_dup_and_flags_are_set_per_hop(broker, peers):
    """DUP from the publisher is not passed on; an empty payload and non-ASCII levels arrive intact."""
    raw_sub, _ = raw_client(broker.port, "flags", 4)
    pubc, _ = raw_client(broker.port, "flags-pub", 4)
    try:
        assert subscribe(raw_sub, [("fl/+/é", 1), ("fl/#", 0)], False) == [1, 0]
        pubc.send(publish_packet("fl/ü/é", b"x", qos=1, mid=5, dup=True))
        expect_ack(pubc, PUBACK, 5)
        pubc.send(publish_packet("fl/ü/é", b"", qos=1, mid=6))
        expect_ack(pubc, PUBACK, 6)
        got = [next(reader(raw_sub, False)) for _ in range(4)]
        assert sorted((p.topic, p.payload, p.qos, p.dup) for p in got) == sorted(
            [("fl/ü/é", b"x", 1, False), ("fl/ü/é", b"x", 0, False), ("fl/ü/é", b"", 1, False),
             ("fl/ü/é", b"", 0, False)])
    finally:
        raw_sub.close()
        pubc.close()


def test_qos0_is_not_held_back_by_the_receive_maximum(broker, peers):
    raw, _ = raw_client(broker.port, "rm-q0", 5, props=cr.prop_u16(33, 1))
    try:
        assert subscribe(raw, [("rq/t", 1)], True) == [1]
        pub = peers("pub")
        pub.publish("rq/t", b"held", qos=1)
        first = parse_publish(*raw.read_packet(), True)
        assert first.qos == 1
        pub.publish("rq/t", b"waits", qos=1)
        for i in range(3):
            pub.publish("rq/t", b"q0-%d" % i, qos=0)
        assert [parse_publish(*raw.read_packet(), True).payload for _ in range(3)] == [b"q0-0", b"q0-1", b"q0-2"]
        raw.send(ack(PUBACK, first.mid))
        assert parse_publish(*raw.read_packet(), True).payload == b"waits"
    finally:
        raw.close()


def test_retained_and_queued_copies_outlive_replacement(broker, peers):
    """A message queued for an offline client stays intact when the retained value it came from is
    replaced and cleared."""
    raw, _ = raw_client(broker.port, "keep", 4, clean=False)
    assert subscribe(raw, [("rk/t", 1)]) == [1]
    raw.close()
    pub = peers("pub")
    for payload in (b"first" * 100, b"second", b""):
        pub.publish("rk/t", payload, qos=1, retain=True)
    raw, present = raw_client(broker.port, "keep", 4, clean=False)
    try:
        got = [next(reader(raw, False)) for _ in range(3)]
        assert [(p.payload, p.retain) for p in got] == [(b"first" * 100, False), (b"second", False), (b"", False)]
    finally:
        raw.close()


def test_maximum_packet_size_applies_to_retained_and_queued(broker, peers):
    pub = peers("pub")
    pub.publish("mr/big", b"x" * 200, qos=1, retain=True)
    pub.publish("mr/small", b"s", qos=1, retain=True)
    props = cr.prop_u32(39, 100) + v5_expiry(60)
    raw, _ = raw_client(broker.port, "mr", 5, clean=False, props=props)
    try:
        assert subscribe(raw, [("mr/#", 1)], True) == [1]
        p = next(reader(raw, True))
        assert (p.topic, p.payload) == ("mr/small", b"s")
        silence(raw)
        raw.close()
        pub.publish("mr/q", b"y" * 200, qos=1)
        pub.publish("mr/q", b"fits", qos=1)
        raw, _ = raw_client(broker.port, "mr", 5, clean=False, props=props)
        p = next(reader(raw, True))
        assert (p.topic, p.payload) == ("mr/q", b"fits")
        silence(raw)
    finally:
        raw.close()
    pub.publish("mr/big", b"", qos=1, retain=True)
    pub.publish("mr/small", b"", qos=1, retain=True)


def test_large_message_to_slow_and_fast_readers(broker, peers):
    """Partial writes to a slow reader (small receive buffer, late reads) do not disturb what it or
    the fast readers receive."""
    size = 4 << 20
    payload = bytes((i * 7 + (i >> 12)) & 0xFF for i in range(size))
    digest = hashlib.sha256(payload).digest()
    raws = [raw_client(broker.port, "big%d" % i, v)[0] for i, v in enumerate((4, 5))]
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
    sock.settimeout(5)
    sock.connect(("127.0.0.1", broker.port))
    slow = cr.Raw.__new__(cr.Raw)
    slow.sock, slow.buf = sock, b""
    raws.append(slow)
    try:
        slow.send(cr.connect("big-slow", version=4))
        cr.read_connack(slow)
        for i, raw in enumerate(raws):
            assert subscribe(raw, [("lg/t", 1)], i == 1) == [1]
        pub = peers("pub")
        for _ in range(2):
            pub.c.publish("lg/t", payload, qos=1)
        for i in (0, 1):
            for _ in range(2):
                p = next(reader(raws[i], i == 1))
                assert hashlib.sha256(p.payload).digest() == digest
        time.sleep(0.5)
        for _ in range(2):
            p = next(reader(slow, False))
            assert hashlib.sha256(p.payload).digest() == digest
    finally:
        for raw in raws:
            raw.close()


# --- Take-over, QoS limits, retained wills -------------------------------------------------------

@pytest.mark.parametrize("version", [4, 5])
def test_take_over_closes_the_old_connection(broker, version):
    old, _ = raw_client(broker.port, "dup-id", version)
    new, _ = raw_client(broker.port, "dup-id", version)
    try:
        if version == 5:
            cmd, body = old.read_packet()
            assert (cmd, body[:1]) == (0xE0, b"\x8e")  # session taken over
        assert old.closed()
        assert subscribe(new, [("x", 0)], version == 5) == [0]
    finally:
        old.close()
        new.close()


@pytest.mark.parametrize("version", [4, 5])
def test_listener_max_qos(broker_factory, version):
    b = broker_factory(listener_config="max_qos 1")
    v5 = version == 5
    raw, _ = raw_client(b.port, "mq", version)
    try:
        assert subscribe(raw, [("mq/t", 2)], v5) == [1]
        raw.send(publish_packet("mq/t", b"ok", qos=1, mid=1, v5=v5))
        got = {raw.read_packet()[0] & 0xF0 for _ in range(2)}  # PUBACK and our own delivery
        assert got == {0x40, 0x30}
        raw.send(ack(PUBACK, 1))
        raw.send(publish_packet("mq/t", b"no", qos=2, mid=2, v5=v5))
        if v5:
            cmd, body = raw.read_packet()
            assert (cmd, body[:1]) == (0xE0, b"\x9b")  # QoS not supported
        assert raw.closed()
    finally:
        raw.close()


def test_retained_will(broker, peers):
    raw, _ = raw_client(broker.port, "rw", 4, will=("rw/will", "offline", 2, True))
    raw.close()
    assert broker.wait_for_log("Client rw closed its connection")
    late = peers("late")
    late.subscribe("rw/#", 2)
    m = late.get()
    assert (m.topic, m.payload, m.qos, m.retain) == ("rw/will", b"offline", 2, 1)
    peers("clear").publish("rw/will", b"", qos=1, retain=True)


def test_resume_with_smaller_receive_maximum(broker, peers):
    """Messages left unacknowledged on the old connection are resent only as far as the new
    connection's Receive Maximum allows; the rest follow in order as acknowledgements come."""
    raw, _ = raw_client(broker.port, "rmx", 5, clean=False, props=v5_expiry(60) + cr.prop_u16(33, 5))
    assert subscribe(raw, [("rmx/t", 2)], True) == [2]
    pub = peers("pub")
    for i in range(8):
        pub.publish("rmx/t", b"%d" % i, qos=1 + i % 2)
    first = [parse_publish(*raw.read_packet(), True) for _ in range(5)]
    raw.send(ack(PUBREC, first[1].mid))  # message 1 is at PUBREL when the connection drops
    expect_ack(raw, PUBREL, first[1].mid)
    raw.close()

    raw, _ = raw_client(broker.port, "rmx", 5, clean=False, props=v5_expiry(60) + cr.prop_u16(33, 2))
    try:
        got = []
        inflight = [first[1]]  # PUBLISHes not yet completed by PUBACK / PUBCOMP
        while len(got) < 7 or inflight:
            try:
                cmd, body = raw.read_packet(0.3)
            except (TimeoutError, OSError):
                assert inflight, "stalled after %r" % [p.payload for p in got]
                q = inflight[0]  # acknowledge the oldest once the broker has gone quiet
                raw.send(ack(PUBACK if q.qos == 1 else PUBREC, q.mid))
                if q.qos == 1:
                    inflight.pop(0)
                continue
            if cmd == PUBREL:
                mid = struct.unpack("!H", body[:2])[0]
                raw.send(ack(PUBCOMP, mid))
                inflight = [q for q in inflight if q.mid != mid]
                continue
            p = parse_publish(cmd, body, True)
            got.append(p)
            inflight.append(p)
            assert len(inflight) <= 2, "more unacknowledged PUBLISHes than the Receive Maximum"
        assert [int(p.payload) for p in got] == [0, 2, 3, 4, 5, 6, 7]
        assert [p.dup for p in got] == [True] * 4 + [False] * 3
        silence(raw, complete=True)
    finally:
        raw.close()


@pytest.mark.parametrize("version", [4, 5])
def test_clean_start_discards_an_existing_session(broker, peers, version):
    props = v5_expiry(60) if version == 5 else None
    raw, _ = raw_client(broker.port, "fresh", version, clean=False, props=props)
    assert subscribe(raw, [("fr/t", 1)], version == 5) == [1]
    raw.close()
    peers("pub").publish("fr/t", b"stale", qos=1)
    raw, present = raw_client(broker.port, "fresh", version, clean=True, props=props)
    try:
        assert present == 0
        silence(raw)  # neither the queued message nor the subscription survived
        peers("pub2").publish("fr/t", b"new", qos=1)
        silence(raw)
    finally:
        raw.close()


def test_v5_shared_and_plain_subscriptions_of_one_client(peers):
    c = peers("both", protocol=V5)
    c.subscribe("$share/g/sp/t", 1)
    c.subscribe("sp/#", options=SubscribeOptions(qos=1, noLocal=True))
    c.publish("sp/t", b"own", qos=1)  # no-local applies to the plain subscription only
    m = c.get()
    assert m.payload == b"own"
    c.expect_none(0.3)
    peers("other", protocol=V5).publish("sp/t", b"theirs", qos=1)
    assert [m.payload for m in c.drain(2)] == [b"theirs", b"theirs"]
    c.expect_none(0.3)
