"""Quotas hold: the MQTT 5 receive window is not widened by refused messages, and malformed shared
filters are refused."""

import struct

import paho.mqtt.client as mqtt
import pytest

from connect_raw import Raw, connect, mqtt_str, packet, prop_block, read_connack
from pubsub_helpers import Peer

WINDOW = 2


def v5_client(port, client_id):
    raw = Raw(port)
    raw.send(connect(client_id, version=5))
    assert read_connack(raw, v5=True)[1] == 0
    return raw


def publish(raw, qos, mid, topic="q/t", payload=b"m"):
    body = mqtt_str(topic) + struct.pack("!H", mid) + prop_block() + payload
    raw.send(packet(0x30 | (qos << 1), body))


def ack_reason(raw, mid):
    cmd, body = raw.read_packet()
    assert cmd in (0x40, 0x50), "expected PUBACK/PUBREC, got %02X" % cmd
    assert struct.unpack("!H", body[:2])[0] == mid
    return body[2] if len(body) > 2 else 0


def pubrel_unknown(raw, mid):
    """PUBREL for an id the broker holds nothing for; returns the PUBCOMP's id."""
    raw.send(packet(0x62, struct.pack("!H", mid)))
    cmd, body = raw.read_packet()
    assert cmd == 0x70
    return struct.unpack("!H", body[:2])[0]


# Each case: what is sent once the window of two unreleased QoS 2 messages is full, as steps of
# (qos, payload, topic) or ("pubrel", None, None). Nothing here may free a unit of the window: every
# later QoS 2 message must still be refused with 0x97.
CASES = {
    "more QoS 2": [(2, b"m", "q/t")] * 8,
    "refused large QoS 1 in between": [(1, b"x" * 64, "q/t"), (2, b"m", "q/t")] * 4,
    "refused large QoS 2 in between": [(2, b"x" * 64, "q/t"), (2, b"m", "q/t")] * 4,
    "control request QoS 1 in between": [(1, b"{}", "$CONTROL/none"), (2, b"m", "q/t")] * 4,
    "PUBREL for an unknown id in between": [("pubrel", None, None), (2, b"m", "q/t")] * 4,
}


def expected_reason(qos, payload, topic):
    if payload is not None and len(payload) > 32:
        return 0x95
    return 0 if topic.startswith("$CONTROL/") else 0x97


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_refused_messages_do_not_widen_the_receive_window(broker_factory, case):
    b = broker_factory(config=[f"broker_receive_maximum {WINDOW}", "max_message_payload 32"])
    raw = v5_client(b.port, "flooder")
    for mid in range(1, WINDOW + 1):
        publish(raw, 2, mid)
        assert ack_reason(raw, mid) == 0
    for i, (qos, payload, topic) in enumerate(CASES[case]):
        mid = WINDOW + 1 + i
        if qos == "pubrel":
            assert pubrel_unknown(raw, 1000 + i) == 1000 + i
            continue
        publish(raw, qos, mid, topic=topic, payload=payload)
        assert ack_reason(raw, mid) == expected_reason(qos, payload, topic), f"step {i}: {topic} QoS {qos}"
    # Releasing one message frees exactly one unit.
    raw.send(packet(0x62, struct.pack("!H", 1)))
    cmd, body = raw.read_packet()
    assert cmd == 0x70
    publish(raw, 2, 100)
    assert ack_reason(raw, 100) == 0
    publish(raw, 2, 101)
    assert ack_reason(raw, 101) == 0x97
    raw.close()


@pytest.mark.parametrize("version", [4, 5])
@pytest.mark.parametrize("filter_,refused", [
    ("$share/g/a", False),
    ("$share//a", True),  # empty share name
    ("$share/g", True),
    ("$share/g+/a", True),
])
def test_malformed_shared_filters_are_refused(broker, version, filter_, refused):
    raw = Raw(broker.port)
    raw.send(connect("sharer", version=version))
    assert read_connack(raw, v5=version == 5)[1] == 0
    body = struct.pack("!H", 1) + (prop_block() if version == 5 else b"") + mqtt_str(filter_) + b"\x01"
    raw.send(packet(0x82, body))
    if refused:
        assert raw.closed(5.0), f"{filter_} was accepted"
    else:
        cmd, ack = raw.read_packet()
        assert cmd == 0x90 and ack[-1] == 1
    raw.close()
