"""Outgoing data under pressure: a subscriber that reads slowly gets every byte in order, whatever
mix of packet sizes and transports shares the messages."""

import re
import socket
import threading

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port, wait_until
from connect_raw import Raw, connect, read_connack, subscribe

SIZES = [0, 1, 100, 5000, 70000, 300000, 17, 4096]
CYCLES = 6
TOPIC = "out/stream"


def payload(i):
    size = SIZES[i % len(SIZES)]
    return (b"%d:" % i * (size // 2 + 1))[:size]


def parse_publish(cmd, body):
    """(topic, payload) of a v3.1.1 PUBLISH."""
    tlen = body[0] << 8 | body[1]
    pos = 2 + tlen
    if (cmd >> 1) & 3:
        pos += 2
    return body[2:2 + tlen].decode(), body[pos:]


class PahoSub:
    def __init__(self, port, client_id, transport="tcp"):
        self.got = []
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311, transport=transport)
        self.c.on_message = lambda c, u, m: self.got.append(m.payload)
        self.subscribed = threading.Event()
        self.c.on_subscribe = lambda *a: self.subscribed.set()
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        self.c.subscribe(TOPIC, qos=2)
        assert self.subscribed.wait(10)

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


def test_slow_reader_and_other_transports_get_every_byte_in_order(broker_factory):
    ws_port = free_port()
    b = broker_factory(config=["queued_message_limit 0", f"listener {ws_port} 127.0.0.1", "protocol websockets"])
    count = len(SIZES) * CYCLES

    # QoS 1 throughout keeps one order for everybody; the QoS 2 subscribers get packet identifiers
    # patched into shared bytes, the raw QoS 0 one gets them without.
    # The raw subscriber's small receive window keeps the broker's side backed up: its output is
    # written in pieces while more is appended behind.
    raw = Raw.__new__(Raw)
    raw.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.sock.settimeout(10)
    raw.sock.connect(("127.0.0.1", b.port))
    raw.buf = b""
    raw.send(connect("slow"))
    assert read_connack(raw)[1] == 0
    subscribe(raw, TOPIC, qos=0)

    tcp = PahoSub(b.port, "tcp-sub")
    ws = PahoSub(ws_port, "ws-sub", transport="websockets")
    pub = mqtt.Client(client_id="pub", protocol=mqtt.MQTTv311)
    pub.connect("127.0.0.1", b.port)
    pub.loop_start()
    try:
        infos = [pub.publish(TOPIC, payload(i), qos=1) for i in range(count)]
        got = []
        while len(got) < count:
            cmd, body = raw.read_packet(timeout=20)
            if cmd & 0xF0 == 0x30:
                got.append(parse_publish(cmd, body))
        for info in infos:
            info.wait_for_publish(20)
        assert [t for t, _ in got] == [TOPIC] * count
        for i, (_, p) in enumerate(got):
            assert p == payload(i), f"message {i} ({len(p)} bytes, want {len(payload(i))})"
        for sub in (tcp, ws):
            assert wait_until(lambda: len(sub.got) >= count, timeout=20), f"{len(sub.got)} of {count}"
            assert sub.got == [payload(i) for i in range(count)]
    finally:
        pub.loop_stop()
        pub.disconnect()
        tcp.stop()
        ws.stop()
        raw.sock.close()


class Recorder:
    """A paho subscriber that records (topic, payload, qos, retain) of what it gets."""

    def __init__(self, port, client_id, topic, qos, protocol=mqtt.MQTTv311, **subscribe_options):
        self.got = []
        self.c = mqtt.Client(client_id=client_id, protocol=protocol)
        self.c.on_message = lambda c, u, m: self.got.append((m.topic, m.payload, m.qos, bool(m.retain)))
        self.subscribed = threading.Event()
        self.c.on_subscribe = lambda *a: self.subscribed.set()
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        if protocol == mqtt.MQTTv5:
            from paho.mqtt.packettypes import PacketTypes
            from paho.mqtt.properties import Properties
            from paho.mqtt.subscribeoptions import SubscribeOptions
            props = None
            if "subscription_identifier" in subscribe_options:
                props = Properties(PacketTypes.SUBSCRIBE)
                props.SubscriptionIdentifier = subscribe_options["subscription_identifier"]
            options = SubscribeOptions(qos=qos, retainAsPublished=subscribe_options.get("retain_as_published", False))
            self.c.subscribe(topic, options=options, properties=props)
        else:
            self.c.subscribe(topic, qos=qos)
        assert self.subscribed.wait(10)

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


@pytest.mark.parametrize("log_type", ["", "log_type all"], ids=["quiet", "debug-lines"])
def test_every_subscriber_gets_its_own_encoding_of_a_shared_message(broker_factory, log_type):
    # Subscribers of one message share its PUBLISH bytes where their encodings agree. Interleaved
    # here are subscribers whose bytes must differ from the one before: another protocol, a mount
    # point to strip, another QoS (packet identifier), retain as published, a subscription identifier.
    mounted = free_port()
    b = broker_factory(config=[log_type, f"listener {mounted} 127.0.0.1", "mount_point mp/"])
    v5 = mqtt.MQTTv5
    subs = [
        ("rap", Recorder(b.port, "rap", "mp/t", 0, v5, retain_as_published=True), "mp/t", 0, True),
        ("plain0", Recorder(b.port, "plain0", "mp/t", 0), "mp/t", 0, False),
        ("mount0", Recorder(mounted, "mount0", "t", 0), "t", 0, False),
        ("plain1", Recorder(b.port, "plain1", "mp/t", 1), "mp/t", 1, False),
        ("mount1", Recorder(mounted, "mount1", "t", 1), "t", 1, False),
        ("subid", Recorder(b.port, "subid", "mp/t", 1, v5, subscription_identifier=7), "mp/t", 1, False),
        ("again0", Recorder(b.port, "again0", "mp/t", 0), "mp/t", 0, False),
    ]
    pub = mqtt.Client(client_id="pub", protocol=mqtt.MQTTv311)
    pub.connect("127.0.0.1", b.port)
    pub.loop_start()
    try:
        payloads = [b"retained", b"", b"x" * 300, b"last"]
        infos = [pub.publish("mp/t", p, qos=1, retain=(i == 0)) for i, p in enumerate(payloads)]
        for info in infos:
            info.wait_for_publish(10)
        for name, sub, topic, qos, retained_flag in subs:
            assert wait_until(lambda: len(sub.got) >= len(payloads), timeout=10), (name, sub.got)
            want = [(topic, p, qos, retained_flag and i == 0) for i, p in enumerate(payloads)]
            assert sub.got == want, name
        if log_type:
            for name, *_ in subs:
                sent = re.findall(rf"Sending PUBLISH to {name} ", b.log())
                assert len(sent) == len(payloads), (name, len(sent))
    finally:
        pub.loop_stop()
        pub.disconnect()
        for _, sub, *_ in subs:
            sub.stop()


def slow_raw_subscriber(port, client_id, topic, qos):
    """A raw MQTT 3.1.1 subscriber with a tiny receive buffer, so the broker's side backs up."""
    raw = Raw.__new__(Raw)
    raw.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.sock.settimeout(10)
    raw.sock.connect(("127.0.0.1", port))
    raw.buf = b""
    raw.send(connect(client_id))
    assert read_connack(raw)[1] == 0
    subscribe(raw, topic, qos=qos)
    return raw


def test_full_queue_drops_qos0_but_never_a_qos1_message_in_flight(broker_factory):
    # The queue limit may drop QoS 0 messages only: a QoS 1 message is already in flight when it
    # reaches the queue, and dropping it there left its slot waiting for an acknowledgement that
    # could never come.
    b = broker_factory(config=["queued_message_limit 10"])
    raw = slow_raw_subscriber(b.port, "slow", "lim/#", 1)
    pub = mqtt.Client(client_id="pub", protocol=mqtt.MQTTv311)
    pub.connect("127.0.0.1", b.port)
    pub.loop_start()
    try:
        # 10 MB: more than the kernel's socket buffers take, so the broker's queue fills.
        qos1 = [i for i in range(256) if i % 16 == 0]  # 16: all fit in the in-flight window
        infos = [pub.publish("lim/x", b"%06d" % i * 6800, qos=1 if i in qos1 else 0) for i in range(256)]
        for info in infos:
            info.wait_for_publish(10)
        assert b.wait_for_log(r"Outgoing messages are being dropped for client slow", timeout=10)
        # Open the window wide, or the rest trickles in at the pace of zero-window probes.
        raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        got_qos1 = []
        while len(got_qos1) < len(qos1):
            try:
                cmd, body = raw.read_packet(timeout=10)
            except TimeoutError:
                break
            if cmd & 0xF0 != 0x30 or not (cmd >> 1) & 3:
                continue
            _, payload = parse_publish(cmd, body)
            got_qos1.append(int(payload[:6]))
            tlen = body[0] << 8 | body[1]
            raw.send(bytes([0x40, 2]) + body[2 + tlen:4 + tlen])
        assert got_qos1 == qos1
    finally:
        pub.loop_stop()
        pub.disconnect()
        raw.sock.close()


def test_one_round_routing_more_than_the_queue_limit_drops_nothing_the_socket_takes(broker_factory):
    # Eight publishers' bursts are handled in one multiplexer round (the broker is stopped while
    # they arrive), 1,600 QoS 0 messages for one subscriber whose queue limit is 1,000. Its socket
    # takes them all: the limit is for messages the socket cannot take, so nothing may be dropped
    # just because the round's writes had not run yet.
    import signal
    from connect_raw import Subscriber, mqtt_str, packet
    b = broker_factory()
    sub = Subscriber(b.port, "round/#")
    pubs = []
    for n in range(8):
        raw = Raw(b.port)
        raw.send(connect(client_id=f"burst{n}"))
        assert read_connack(raw)[1] == 0
        pubs.append(raw)
    bursts = [[b"%d-%03d" % (n, i) for i in range(200)] for n in range(8)]
    b.signal(signal.SIGSTOP)
    try:
        for raw, burst in zip(pubs, bursts):
            raw.send(b"".join(packet(0x30, mqtt_str("round/t") + p) for p in burst))
    finally:
        b.signal(signal.SIGCONT)
    want = sum(len(burst) for burst in bursts)
    assert sub.wait(want, timeout=20), f"{len(sub.messages)} of {want}"
    got = [p for _, p in sub.messages]
    for burst in bursts:
        assert [p for p in got if p.split(b"-")[0] == burst[0].split(b"-")[0]] == burst
    assert "being dropped" not in b.log()
    sub.stop()
    for raw in pubs:
        raw.close()
