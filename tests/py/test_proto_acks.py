"""Acknowledgements, pings and outgoing PUBLISH encoding on the wire: a raw socket client checks the
exact packets the broker sends, paho clients publish the messages."""

import socket
import struct

import paho.mqtt.client as mqtt

from connect_raw import Raw, connect, mqtt_str, packet, prop_block, prop_u16, read_block, read_connack
from pubsub_helpers import TIMEOUT


def raw_client(port, client_id, version=4, props=b""):
    raw = Raw(port)
    raw.send(connect(client_id=client_id, version=version, props=props))
    _, reason, _ = read_connack(raw, v5=version == 5)
    assert reason == 0
    return raw


def raw_subscribe(raw, topic, qos, version=4, mid=1):
    body = struct.pack("!H", mid)
    if version == 5:
        body += prop_block()
    body += mqtt_str(topic) + bytes([qos])
    raw.send(packet(0x82, body))
    cmd, body = raw.read_packet()
    assert cmd == 0x90
    assert body[:2] == struct.pack("!H", mid)


def paho_publish(port, topic, payload, qos):
    c = mqtt.Client(client_id="pub-" + topic.replace("/", "-"))
    c.connect("127.0.0.1", port)
    c.loop_start()
    try:
        info = c.publish(topic, payload, qos=qos)
        info.wait_for_publish(TIMEOUT)
        assert info.is_published()
    finally:
        c.disconnect()
        c.loop_stop()


def parse_publish(cmd, body, version):
    """(topic, mid or None, properties, payload) of a PUBLISH."""
    assert cmd & 0xF0 == 0x30
    qos = (cmd >> 1) & 3
    n = struct.unpack("!H", body[:2])[0]
    topic = body[2:2 + n].decode()
    pos = 2 + n
    mid = None
    if qos:
        mid = struct.unpack("!H", body[pos:pos + 2])[0]
        pos += 2
    props = {}
    if version == 5:
        props, pos = read_block(body, pos)
    return topic, mid, props, body[pos:]


def test_pingreq_is_answered(broker):
    raw = raw_client(broker.port, "pinger")
    raw.send(bytes([0xC0, 0x00]))
    assert raw.read_packet() == (0xD0, b"")
    raw.close()


def test_malformed_pingreq_ends_the_connection(broker):
    raw = raw_client(broker.port, "bad-pinger")
    raw.send(bytes([0xC0, 0x01, 0x00]))
    assert raw.closed()


def test_unknown_identifiers_still_complete_the_flow(broker):
    raw = raw_client(broker.port, "stray-acks", version=5)
    raw.send(bytes([0x50, 0x02, 0x00, 0x07]))  # PUBREC for nothing we were sent
    assert raw.read_packet() == (0x62, b"\x00\x07")
    raw.send(bytes([0x62, 0x02, 0x00, 0x09]))  # PUBREL for nothing we published
    assert raw.read_packet() == (0x70, b"\x00\x09")
    raw.close()


def test_puback_with_a_pubcomp_reason_is_a_protocol_error(broker):
    raw = raw_client(broker.port, "bad-puback", version=5)
    raw.send(bytes([0x40, 0x03, 0x00, 0x05, 0x92]))
    try:
        cmd, body = raw.read_packet()
        assert cmd == 0xE0 and body[:1] == b"\x82"
    except (EOFError, ConnectionResetError):
        pass
    assert raw.closed()


def test_outgoing_qos2_flow(broker):
    raw = raw_client(broker.port, "q2-sub")
    raw_subscribe(raw, "q2/t", 2)
    for payload in (b"one", b"two"):
        paho_publish(broker.port, "q2/t", payload, 2)
        cmd, body = raw.read_packet()
        assert cmd & 0x06 == 0x04  # QoS 2
        topic, mid, _, got = parse_publish(cmd, body, 4)
        assert (topic, got) == ("q2/t", payload)
        raw.send(bytes([0x50, 0x02]) + struct.pack("!H", mid))
        assert raw.read_packet() == (0x62, struct.pack("!H", mid))
        raw.send(bytes([0x70, 0x02]) + struct.pack("!H", mid))
    raw.send(bytes([0xC0, 0x00]))  # nothing else is pending
    assert raw.read_packet() == (0xD0, b"")
    raw.close()


def test_outgoing_topic_aliases(broker):
    raw = raw_client(broker.port, "alias-sub", version=5, props=prop_u16(34, 2))
    raw_subscribe(raw, "al/#", 0, version=5)
    seen = []
    for topic in ("al/a", "al/a", "al/b", "al/c"):
        paho_publish(broker.port, topic, b"x", 0)
        cmd, body = raw.read_packet()
        t, _, props, _ = parse_publish(cmd, body, 5)
        seen.append((t, props.get(35)))
    # First use sends topic and alias, a known alias replaces the topic, the third topic finds the
    # table full and goes out plain.
    assert seen == [("al/a", 1), ("", 1), ("al/b", 2), ("al/c", None)]
    raw.close()


def test_mount_point_is_removed_on_the_way_out(broker_factory):
    b = broker_factory(listener_config="mount_point mp/")
    raw = raw_client(b.port, "mounted")
    raw_subscribe(raw, "m/t", 1)
    raw.send(packet(0x30, mqtt_str("m/t") + b"hi"))  # published by the same mounted client
    cmd, body = raw.read_packet()
    topic, mid, _, payload = parse_publish(cmd, body, 4)
    assert (topic, payload) == ("m/t", b"hi")
    raw.close()
