"""The broker's packet reader on the wire: first-packet rule, remaining-length and size limits, and
packets split across or coalesced within reads."""

import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import paho_client
from connect_raw import Raw, Subscriber, connect, mqtt_str, packet, read_connack


def test_first_packet_must_be_connect(broker_factory):
    b = broker_factory(config="log_type all")
    raw = Raw(b.port)
    raw.send(packet(0x20, b"\x00\x00"))
    assert raw.closed()
    assert b.wait_for_log(r"Protocol error from 127\.0\.0\.1:\d+: First packet not CONNECT \(20\)\.")
    raw.close()


def test_connect_split_byte_by_byte_and_coalesced_pings(broker):
    raw = Raw(broker.port)
    for byte in connect(client_id="split"):
        raw.send(bytes([byte]))
        time.sleep(0.002)
    assert read_connack(raw)[1] == 0
    # Three PINGREQs in one write: all answered.
    raw.send(b"\xC0\x00" * 3)
    for _ in range(3):
        assert raw.read_packet()[0] == 0xD0
    raw.close()


def test_fifth_remaining_length_byte_closes_the_connection(broker):
    raw = Raw(broker.port)
    raw.send(connect(client_id="len5"))
    assert read_connack(raw)[1] == 0
    raw.send(b"\x30\xFF\xFF\xFF\xFF\x01")
    assert raw.closed()
    raw.close()


@pytest.mark.parametrize("version, data", [
    (4, b"\xE0\x80\x00"),          # once a normal DISCONNECT that discarded the will
    (4, b"\xC0\x80\x00"),          # once answered with PINGRESP
    (4, b"\x30\x85\x00\x00\x01txy"),  # PUBLISH, 5 in two bytes
    (5, b"\xE0\x81\x00\x00"),      # once read as reason 0
    (5, b"\xC0\x80\x00"),
    (5, b"\xC0\x80\x80\x00"),
    (5, b"\x30\x86\x80\x00\x00\x01t\x00xy"),
], ids=["v4-disconnect", "v4-pingreq", "v4-publish", "v5-disconnect", "v5-pingreq", "v5-pingreq-3", "v5-publish"])
def test_longer_than_needed_remaining_length_is_malformed(broker, version, data):
    """Only the shortest encoding of the remaining length is accepted: the connection is closed
    as for any malformed packet (MQTT 5: DISCONNECT 0x81) and the will goes out."""
    watcher = Subscriber(broker.port, "rl/will")
    raw = Raw(broker.port)
    raw.send(connect(client_id="longlen", version=version, will=("rl/will", "bye", 1, False)))
    assert read_connack(raw, v5=version == 5)[1] == 0
    raw.send(data)
    if version == 5:
        cmd, body = raw.read_packet()
        assert (cmd, body[:1]) == (0xE0, b"\x81")
    assert raw.closed()
    assert raw.buf == b""  # no PINGRESP, no PUBACK
    raw.close()
    assert watcher.wait(1)
    assert watcher.messages == [("rl/will", b"bye")]
    watcher.stop()


def test_malformed_pingreq_closes_the_connection(broker):
    raw = Raw(broker.port)
    raw.send(connect(client_id="ping"))
    assert read_connack(raw)[1] == 0
    raw.send(b"\xC0\x01\x00")
    assert raw.closed()
    raw.close()


def test_general_size_limit_answers_v5_with_packet_too_large(broker_factory):
    # Raw bytes: paho 1.6 ignores the reason of a DISCONNECT that carries no property block.
    b = broker_factory(config="packet_size_limit 100")
    raw = Raw(b.port)
    raw.send(connect(client_id="big5", version=5))
    assert read_connack(raw, v5=True)[1] == 0
    raw.send(packet(0x30, b"\x00\x01t\x00" + b"x" * 200))
    cmd, body = raw.read_packet()
    assert cmd == 0xE0
    assert body[0] == 0x95  # Packet too large
    assert raw.closed()
    raw.close()


def test_general_size_limit_closes_v311_without_disconnect(broker_factory):
    b = broker_factory(config="packet_size_limit 100")
    raw = Raw(b.port)
    raw.send(connect(client_id="big311"))
    assert read_connack(raw)[1] == 0
    raw.send(packet(0x30, b"\x00\x01t" + b"x" * 200))
    assert raw.closed()  # no DISCONNECT packet arrives before the close
    assert raw.buf == b""
    raw.close()


def test_large_publish_from_paho_arrives_intact(broker):
    # 100 kB: far more than one read-ahead buffer, so the body is assembled over many reads.
    payload = bytes(range(256)) * 400
    got = {}
    done = threading.Event()
    client = paho_client("large", protocol=mqtt.MQTTv5)

    def on_connect(c, userdata, flags, rc, properties=None):
        c.subscribe("t/large", qos=1)

    def on_subscribe(c, userdata, mid, granted, properties=None):
        c.publish("t/large", payload, qos=1)

    def on_message(c, userdata, msg):
        got["payload"] = msg.payload
        done.set()

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect("127.0.0.1", broker.port, keepalive=30)
    client.loop_start()
    try:
        assert done.wait(10)
    finally:
        client.disconnect()
        client.loop_stop()
    assert got["payload"] == payload


def burst_payloads(sizes):
    return [(b"%05d|" % i + b"x" * size)[:max(size, 6)] for i, size in enumerate(sizes)]


# One write carrying many read buffers' worth of packets: headers and bodies fall across buffer
# boundaries at every offset, and the reader takes several buffers in one round.
@pytest.mark.parametrize("sizes", [
    [10] * 2000,                                  # many small packets, boundaries mid-header
    [4085, 4086, 4087, 4088, 4089, 4090] * 4,     # packets about one buffer long
    [10] * 500 + [70000] + [10] * 500,            # a large body between small ones
    [1, 127, 128, 16383, 16384, 3, 4096] * 3,     # remaining-length encoding boundaries
], ids=["small", "buffer-sized", "large-between", "length-boundaries"])
def test_burst_of_pipelined_publishes_arrives_complete_and_in_order(broker, sizes):
    sub = Subscriber(broker.port, "burst/t")
    raw = Raw(broker.port)
    raw.send(connect(client_id="burster"))
    assert read_connack(raw)[1] == 0
    payloads = burst_payloads(sizes)
    raw.send(b"".join(packet(0x30, mqtt_str("burst/t") + p) for p in payloads) + b"\xC0\x00")
    assert raw.read_packet(timeout=10)[0] == 0xD0
    assert sub.wait(len(payloads), timeout=20), len(sub.messages)
    assert [p for _, p in sub.messages] == payloads
    sub.stop()
    raw.close()


def test_nothing_after_disconnect_in_a_burst_is_handled(broker):
    sub = Subscriber(broker.port, "burst/t")
    raw = Raw(broker.port)
    raw.send(connect(client_id="leaver"))
    assert read_connack(raw)[1] == 0
    before = burst_payloads([10] * 1500)
    after = [b"after-%d" % i for i in range(1500)]
    raw.send(b"".join(packet(0x30, mqtt_str("burst/t") + p) for p in before) + b"\xE0\x00"
             + b"".join(packet(0x30, mqtt_str("burst/t") + p) for p in after))
    assert raw.closed(timeout=10)
    assert sub.wait(len(before), timeout=10)
    time.sleep(0.2)  # anything handled after the DISCONNECT would have arrived with the rest
    assert [p for _, p in sub.messages] == before
    sub.stop()
    raw.close()
