"""QoS flows with byte-exact peers: receive maximum, offline queueing and its limits, resending
with DUP and PUBREL on resume, the client's maximum packet size and the drop notice."""

import struct
import time

import pytest

import connect_raw as cr
from pubsub_helpers import Peers


def publish_body(topic, mid, payload, v5=False, props=b""):
    return cr.mqtt_str(topic) + struct.pack("!H", mid) + (cr.prop_block(props) if v5 else b"") + payload


def parse_publish(cmd, body, v5=False):
    """(qos, dup, topic, mid, payload) of a PUBLISH packet."""
    assert cmd & 0xF0 == 0x30, "expected PUBLISH, got %02X" % cmd
    qos = (cmd >> 1) & 3
    n = struct.unpack("!H", body[:2])[0]
    topic = body[2:2 + n].decode()
    pos = 2 + n
    mid = 0
    if qos:
        mid = struct.unpack("!H", body[pos:pos + 2])[0]
        pos += 2
    if v5:
        _, pos = cr.read_block(body, pos)
    return qos, bool(cmd & 0x08), topic, mid, body[pos:]


def raw_client(port, client_id, version=4, clean=True, props=None):
    raw = cr.Raw(port)
    raw.send(cr.connect(client_id, version=version, clean=clean, props=props))
    present, rc, _ = cr.read_connack(raw, v5=version == 5)
    assert rc == 0
    return raw, present


def expect_silence(raw, wait=0.5):
    try:
        cmd, body = raw.read_packet(wait)
    except Exception:
        return
    raise AssertionError("unexpected packet %02X %r" % (cmd, body))


@pytest.fixture
def peers(broker):
    p = Peers(broker.port)
    yield p
    p.close()


def test_receive_maximum_is_respected(broker, peers):
    raw, _ = raw_client(broker.port, "slow", version=5, props=cr.prop_u16(33, 2))
    try:
        cr.subscribe(raw, "rm/t", qos=1, v5=True)
        pub = peers("pub")
        for i in range(5):
            pub.publish("rm/t", b"%d" % i, qos=1)
        got = [parse_publish(*raw.read_packet(), v5=True) for _ in range(2)]
        assert [g[4] for g in got] == [b"0", b"1"]
        expect_silence(raw)  # never more than two unacknowledged
        for i in range(3):
            raw.send(cr.packet(0x40, struct.pack("!H", got[0][3])))
            nxt = parse_publish(*raw.read_packet(), v5=True)
            assert nxt[4] == b"%d" % (i + 2)
            got = [got[1], nxt]
            expect_silence(raw, 0.2)
    finally:
        raw.close()


def test_offline_queueing_and_dup_on_resume(broker, peers):
    raw, present = raw_client(broker.port, "off", clean=False)
    assert present == 0
    cr.subscribe(raw, "off/t", qos=1)
    pub = peers("pub")
    pub.publish("off/t", b"first", qos=1)
    qos, dup, topic, mid, payload = parse_publish(*raw.read_packet())
    assert (qos, dup, payload) == (1, False, b"first")
    raw.close()  # no PUBACK
    time.sleep(0.2)
    pub.publish("off/t", b"second", qos=1)
    pub.publish("off/t", b"third", qos=0)  # QoS 0 is not queued for offline clients

    raw, present = raw_client(broker.port, "off", clean=False)
    try:
        assert present == 1
        again = parse_publish(*raw.read_packet())
        assert again[:2] == (1, True) and again[4] == b"first" and again[3] == mid
        nxt = parse_publish(*raw.read_packet())
        assert nxt[4] == b"second" and not nxt[1]
        for m in (again[3], nxt[3]):
            raw.send(cr.packet(0x40, struct.pack("!H", m)))
        expect_silence(raw)
    finally:
        raw.close()


def test_pubrel_resent_on_resume(broker, peers):
    raw, _ = raw_client(broker.port, "q2", clean=False)
    cr.subscribe(raw, "q2/t", qos=2)
    peers("pub").publish("q2/t", b"x", qos=2)
    qos, dup, topic, mid, payload = parse_publish(*raw.read_packet())
    assert qos == 2
    raw.send(cr.packet(0x50, struct.pack("!H", mid)))
    assert raw.read_packet() == (0x62, struct.pack("!H", mid))
    raw.close()  # no PUBCOMP

    raw, present = raw_client(broker.port, "q2", clean=False)
    try:
        assert raw.read_packet() == (0x62, struct.pack("!H", mid))
        raw.send(cr.packet(0x70, struct.pack("!H", mid)))
        expect_silence(raw)
    finally:
        raw.close()


def test_queue_limit_and_drop_notice(broker_factory):
    b = broker_factory(config="queued_message_limit 2")
    peers = Peers(b.port)
    try:
        raw, _ = raw_client(b.port, "lim", clean=False)
        cr.subscribe(raw, "lim/t", qos=1)
        raw.close()
        time.sleep(0.2)
        pub = peers("pub")
        for i in range(6):
            pub.publish("lim/t", b"%d" % i, qos=1)
        assert b.wait_for_log("Outgoing messages are being dropped for client lim.")
        assert b.log().count("Outgoing messages are being dropped for client lim.") == 1

        raw, _ = raw_client(b.port, "lim", clean=False)
        try:
            got = []
            for _ in range(2):
                qos, dup, topic, mid, payload = parse_publish(*raw.read_packet())
                got.append(payload)
                raw.send(cr.packet(0x40, struct.pack("!H", mid)))
            assert got == [b"0", b"1"]
            expect_silence(raw)
        finally:
            raw.close()
    finally:
        peers.close()


def test_oversize_message_is_skipped_for_small_clients(broker, peers):
    raw, _ = raw_client(broker.port, "small", version=5, props=cr.prop_u32(39, 40))
    try:
        cr.subscribe(raw, "big/t", qos=1, v5=True)
        pub = peers("pub")
        pub.publish("big/t", b"x" * 100, qos=1)
        pub.publish("big/t", b"ok", qos=1)
        qos, dup, topic, mid, payload = parse_publish(*raw.read_packet(), v5=True)
        assert payload == b"ok"
    finally:
        raw.close()


def test_qos_upgrade(broker_factory):
    b = broker_factory(config="qos_upgrade true")
    peers = Peers(b.port)
    try:
        sub = peers("sub")
        sub.subscribe("up", 1)
        peers("pub").publish("up", b"x", qos=0)
        assert sub.get().qos == 1
    finally:
        peers.close()


def test_receive_maximum_exceeded_by_client(broker_factory):
    """A client that sends more unacknowledged QoS 2 messages than announced is refused (0x97)."""
    b = broker_factory(config="broker_receive_maximum 1")
    raw, _ = raw_client(b.port, "flood", version=5)
    try:
        raw.send(cr.packet(0x34, publish_body("f", 1, b"a", v5=True)))
        assert raw.read_packet() == (0x50, b"\x00\x01")
        raw.send(cr.packet(0x34, publish_body("f", 2, b"b", v5=True)))
        cmd, body = raw.read_packet()
        assert cmd == 0x50 and body[:3] == b"\x00\x02\x97"
    finally:
        raw.close()
