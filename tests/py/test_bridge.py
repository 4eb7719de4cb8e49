"""Bridges: broker A bridges to broker B, with paho clients on both sides; and a bridge to a fake
remote broker (a raw socket server in the test) to check the CONNECT it sends and how it takes a
refusing CONNACK."""

import queue
import signal
import socket
import subprocess
import struct
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port, wait_until
from pubsub_helpers import Peers

BRIDGE_RULES = [
    "topic out/# out 2",
    "topic in/# in 2",
    "topic both/# both 2",
    "topic q1/# out 1",
    "topic # out 2 lout/ rout/",
    "topic # in 2 lin/ rin/",
    "topic sw/# both 1 here/ there/",
]


def bridge_config(name, port, extra=(), rules=BRIDGE_RULES):
    return [f"connection {name}", f"address 127.0.0.1:{port}", "remote_clientid bridge-a",
            "restart_timeout 1 2", "keepalive_interval 10"] + list(rules) + list(extra)


@pytest.fixture(params=["mqttv311", "mqttv50"])
def pair(broker_factory, request):
    """Broker B (remote) and broker A bridging to it with MQTT 3.1.1 or 5; peers on both sides."""
    b = broker_factory()
    a = broker_factory(config=bridge_config("toB", b.port, extra=[f"bridge_protocol_version {request.param}"]))
    assert a.wait_for_log(r"Bridge toB connected to 127\.0\.0\.1:%d" % b.port, timeout=10), a.log()
    peers_a, peers_b = Peers(a.port), Peers(b.port)
    yield a, b, peers_a, peers_b
    peers_a.close()
    peers_b.close()


def settle(seconds=0.3):
    # The bridge's own SUBSCRIBE to B goes out with its CONNECT exchange; give it time to land.
    time.sleep(seconds)


def test_messages_flow_by_direction_and_prefix(pair):
    a, b, peers_a, peers_b = pair
    settle()
    on_a = peers_a("sub-a")
    on_b = peers_b("sub-b")
    on_a.subscribe("#", 2)
    on_b.subscribe("#", 2)
    pub_a = peers_a("pub-a")
    pub_b = peers_b("pub-b")

    cases = [
        # (publisher, topic, receiving peer, topic seen there, peer that must not see it)
        (pub_a, "out/1", on_b, "out/1", None),
        (pub_b, "in/1", on_a, "in/1", None),
        (pub_a, "both/a", on_b, "both/a", None),
        (pub_b, "both/b", on_a, "both/b", None),
        (pub_a, "lout/x/y", on_b, "rout/x/y", None),
        (pub_b, "rin/x/y", on_a, "lin/x/y", None),
        (pub_a, "here/sw/1", on_b, "there/sw/1", None),
        (pub_b, "there/sw/2", on_a, "here/sw/2", None),
    ]
    for pub, topic, receiver, seen, _ in cases:
        payload = ("p-" + topic).encode()
        pub.publish(topic, payload, qos=1)
        # The publisher's own side gets it too (the subscribers there use "#").
        local = on_a if pub is pub_a else on_b
        m = local.get()
        assert (m.topic, m.payload) == (topic, payload)
        m = receiver.get()
        assert (m.topic, m.payload) == (seen, payload), topic

    # Out-only and in-only topics do not flow backwards, and two-way topics do not loop.
    pub_b.publish("out/back", b"x", qos=1)
    pub_a.publish("in/back", b"y", qos=1)
    assert on_b.get().topic == "out/back"
    assert on_a.get().topic == "in/back"
    on_a.expect_none(0.5)
    on_b.expect_none(0.1)


def test_qos_is_kept_up_to_the_rule_and_retained_is_forwarded(pair):
    a, b, peers_a, peers_b = pair
    settle()
    on_b = peers_b("sub-b", protocol=mqtt.MQTTv5)
    on_b.subscribe("out/#", 2)
    on_b.subscribe("q1/#", 2)
    pub_a = peers_a("pub-a")
    for qos in (0, 1, 2):
        pub_a.publish(f"out/q{qos}", b"m", qos=qos)
        m = on_b.get()
        assert (m.topic, m.qos) == (f"out/q{qos}", qos)
    # The rule's QoS 1 caps what the bridge's local subscription takes.
    pub_a.publish("q1/x", b"m", qos=2)
    m = on_b.get()
    assert (m.topic, m.qos) == ("q1/x", 1)

    pub_a.publish("out/retained", b"kept", qos=1, retain=True)
    assert on_b.get().topic == "out/retained"
    late = peers_b("late-b")
    late.subscribe("out/retained", 1)
    m = late.get()
    assert (m.topic, m.payload, m.retain) == ("out/retained", b"kept", True)


def test_connection_state_notification_on_remote(pair):
    a, b, peers_a, peers_b = pair
    watcher = peers_b("watch-b")
    watcher.subscribe("$SYS/broker/connection/bridge-a/state", 1)
    m = watcher.get()
    # Sent by the bridge itself right after its CONNACK, at QoS 0 (the "0" will is QoS 1).
    assert (m.payload, m.retain, m.qos) == (b"1", True, 0)


def test_remapped_rule_next_to_an_unmapped_one(broker_factory):
    b = broker_factory()
    a = broker_factory(config=bridge_config("toB", b.port, rules=["topic x in 1", "topic x in 1 L/ R/"]))
    assert a.wait_for_log(r"Bridge toB connected to 127\.0\.0\.1:%d" % b.port, timeout=10), a.log()
    assert "Duplicate bridge topic" not in a.log()
    peers_a, peers_b = Peers(a.port), Peers(b.port)
    try:
        on_a = peers_a("sub-a")
        on_a.subscribe("#", 1)
        pub_b = peers_b("pub-b")
        # The bridge's subscriptions on B are in place once B holds two for its client id.
        assert b.wait_for_log(r"bridge-a 1 R/x") and b.wait_for_log(r"bridge-a 1 x\b")
        pub_b.publish("x", b"plain", qos=1)
        pub_b.publish("R/x", b"mapped", qos=1)
        got = sorted((m.topic, m.payload) for m in on_a.drain(2))
        assert got == [("L/x", b"mapped"), ("x", b"plain")]
    finally:
        peers_a.close()
        peers_b.close()


def test_reload_keeps_the_running_bridge(broker_factory):
    b = broker_factory()
    a = broker_factory(config=bridge_config("toB", b.port))
    assert a.wait_for_log(r"Bridge toB connected to", timeout=10), a.log()
    a.signal(signal.SIGHUP)
    assert a.wait_for_log(r"Reloading config\.", timeout=5)
    settle()
    on_b = Peers(b.port)("sub-b")
    on_b.subscribe("out/#", 1)
    pub_a = Peers(a.port)("pub-a")
    pub_a.publish("out/after-reload", b"x", qos=1)
    assert on_b.get().topic == "out/after-reload"
    assert a.log().count("Connecting bridge toB") == 1
    on_b.stop()
    pub_a.stop()


def test_reconnects_after_remote_restart(broker_factory):
    b = broker_factory()
    port_b = b.port
    a = broker_factory(config=bridge_config("toB", port_b))
    connected = r"Bridge toB connected to"
    assert a.wait_for_log(connected, timeout=10), a.log()
    watcher = Peers(a.port)("watch-a")
    watcher.subscribe("$SYS/broker/connection/bridge-a/state", 1)
    assert watcher.get().payload == b"1"

    assert b.stop() == 0
    assert a.wait_for_log(r"Bridge toB disconnected\.", timeout=10), a.log()
    assert watcher.get().payload == b"0"
    # A message published meanwhile waits on A's bridge session and goes out on reconnecting; as
    # a retained message it is still there for a subscriber that comes later.
    pub_a = Peers(a.port)("pub-a")
    pub_a.publish("out/while-away", b"queued", qos=1, retain=True)

    b2 = broker_factory(port=port_b)
    deadline = time.monotonic() + 15
    while a.log().count("Bridge toB connected to") < 2:
        assert time.monotonic() < deadline, a.log()
        time.sleep(0.1)
    assert watcher.get().payload == b"1"
    on_b = Peers(b2.port)("sub-b")
    on_b.subscribe("out/#", 1)
    m = on_b.get(timeout=10)
    assert (m.topic, m.payload) == ("out/while-away", b"queued")
    pub_a.publish("out/after", b"fresh", qos=1)
    m = on_b.get(timeout=10)
    assert (m.topic, m.payload) == ("out/after", b"fresh")
    watcher.stop()
    pub_a.stop()
    on_b.stop()


def test_waiting_messages_survive_a_restart_of_the_bridging_broker(broker_factory, tmp_path):
    port_b = free_port()  # the remote is down while A queues
    store = [f"persistence true", f"persistence_location {tmp_path}/"]
    a = broker_factory(config=store + bridge_config("toB", port_b))
    pub_a = Peers(a.port)("pub-a")
    pub_a.publish("out/kept", b"from before", qos=1)
    pub_a.stop()
    assert a.stop() == 0

    b = broker_factory(port=port_b)
    on_b = Peers(b.port)("sub-b")
    on_b.subscribe("out/#", 1)
    a2 = broker_factory(config=store + bridge_config("toB", port_b))
    # The restored bridge session is the bridge's again; its message goes out on connecting.
    m = on_b.get(timeout=15)
    assert (m.topic, m.payload) == ("out/kept", b"from before")
    assert a2.wait_for_log(r"Bridge toB connected to", timeout=5)
    on_b.stop()


# ---- A fake remote broker ---------------------------------------------------------------------


class FakeRemote:
    """Accepts the bridge's connections and reads exactly one packet from each."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(15)
        self.port = self.sock.getsockname()[1]

    def accept(self):
        conn, _ = self.sock.accept()
        conn.settimeout(10)
        return conn

    @staticmethod
    def read_packet(conn):
        def recv_exact(n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise EOFError("connection closed")
                data += chunk
            return data

        head = recv_exact(1)[0]
        length, mult = 0, 1
        while True:
            byte = recv_exact(1)[0]
            length += (byte & 0x7F) * mult
            mult *= 128
            if not byte & 0x80:
                break
        return head, recv_exact(length)

    def close(self):
        self.sock.close()


def parse_connect(body):
    name_len = struct.unpack("!H", body[:2])[0]
    name = body[2:2 + name_len].decode()
    pos = 2 + name_len
    level, flags = body[pos], body[pos + 1]
    keepalive = struct.unpack("!H", body[pos + 2:pos + 4])[0]
    pos += 4
    if level == 5:
        # property block: varint length (short blocks only here)
        plen = body[pos]
        pos += 1 + plen
    cid_len = struct.unpack("!H", body[pos:pos + 2])[0]
    client_id = body[pos + 2:pos + 2 + cid_len].decode()
    return {"name": name, "level": level, "flags": flags, "keepalive": keepalive, "client_id": client_id}


@pytest.fixture
def fake_remote():
    remote = FakeRemote()
    yield remote
    remote.close()


def start_bridge(broker_factory, remote, extra=()):
    return broker_factory(config=bridge_config("fake", remote.port, extra=extra, rules=["topic t/# both 1"]))


def test_connect_bytes_announce_the_bridge(broker_factory, fake_remote):
    a = start_bridge(broker_factory, fake_remote, extra=["remote_username ru", "remote_password rp"])
    conn = fake_remote.accept()
    head, body = fake_remote.read_packet(conn)
    assert head == 0x10
    c = parse_connect(body)
    # MQTT 3.1.1 with the bridge bit; username and password; no clean start; the will carries
    # the connection state (QoS 1, retained).
    assert (c["name"], c["level"]) == ("MQTT", 0x84)
    assert c["flags"] & 0xC0 == 0xC0
    assert not c["flags"] & 0x02
    assert c["flags"] & 0x04 and (c["flags"] >> 3) & 3 == 1 and c["flags"] & 0x20
    assert (c["keepalive"], c["client_id"]) == (10, "bridge-a")
    assert b"$SYS/broker/connection/bridge-a/state" in body
    conn.close()


@pytest.mark.parametrize("version,level", [("mqttv31", 0x83), ("mqttv50", 0x05)])
def test_connect_level_per_protocol(broker_factory, fake_remote, version, level):
    start_bridge(broker_factory, fake_remote, extra=[f"bridge_protocol_version {version}"])
    conn = fake_remote.accept()
    _, body = fake_remote.read_packet(conn)
    c = parse_connect(body)
    assert c["level"] == level
    assert c["name"] == ("MQIsdp" if version == "mqttv31" else "MQTT")
    conn.close()


def test_try_private_off_sends_plain_level(broker_factory, fake_remote):
    start_bridge(broker_factory, fake_remote, extra=["try_private false"])
    conn = fake_remote.accept()
    _, body = fake_remote.read_packet(conn)
    assert parse_connect(body)["level"] == 0x04
    conn.close()


def test_refused_connack_reconnects_and_version_refusal_drops_the_bridge_bit(broker_factory, fake_remote):
    a = start_bridge(broker_factory, fake_remote)
    conn = fake_remote.accept()
    _, body = fake_remote.read_packet(conn)
    assert parse_connect(body)["level"] == 0x84
    conn.sendall(bytes([0x20, 0x02, 0x00, 0x05]))  # not authorised
    assert a.wait_for_log(r"Connection Refused: not authorised", timeout=5), a.log()
    conn.close()

    conn = fake_remote.accept()  # the bridge tries again
    _, body = fake_remote.read_packet(conn)
    assert parse_connect(body)["level"] == 0x84
    conn.sendall(bytes([0x20, 0x02, 0x00, 0x01]))  # unacceptable protocol version
    assert a.wait_for_log(r"Connection Refused: unacceptable protocol version", timeout=5), a.log()
    conn.close()

    conn = fake_remote.accept()
    _, body = fake_remote.read_packet(conn)
    assert parse_connect(body)["level"] == 0x04  # no longer announced as a bridge
    # Accept this time: the bridge then subscribes to its in/both topics.
    conn.sendall(bytes([0x20, 0x02, 0x00, 0x00]))
    head, body = fake_remote.read_packet(conn)
    if head & 0xF0 == 0x30:  # the retained connection-state message comes first
        head, body = fake_remote.read_packet(conn)
    assert head == 0x82
    assert b"t/#" in body and body[-1] == 1
    assert a.wait_for_log(r"Bridge fake connected to", timeout=5)
    conn.close()


def test_v5_remote_speaking_311_makes_the_bridge_fall_back(broker_factory, fake_remote):
    a = start_bridge(broker_factory, fake_remote, extra=["bridge_protocol_version mqttv50"])
    conn = fake_remote.accept()
    _, body = fake_remote.read_packet(conn)
    assert parse_connect(body)["level"] == 5
    conn.sendall(bytes([0x20, 0x02, 0x00, 0x01]))  # a 3.1.1 broker's version refusal
    assert a.wait_for_log(r"does not support MQTT v5\.0, reconnecting using MQTT v3\.1\.1", timeout=5), a.log()
    conn.close()
    conn = fake_remote.accept()
    _, body = fake_remote.read_packet(conn)
    assert parse_connect(body)["level"] == 0x84
    conn.close()


def test_silent_remote_times_out_and_back_off_grows(broker_factory, fake_remote):
    a = start_bridge(broker_factory, fake_remote, extra=["keepalive_interval 1", "restart_timeout 1 4"])
    first = fake_remote.accept()
    fake_remote.read_packet(first)
    # No CONNACK: the attempt is given up and retried later.
    assert a.wait_for_log(r"Bridge fake: no CONNACK within 1 seconds", timeout=10), a.log()
    second = fake_remote.accept()
    fake_remote.read_packet(second)
    assert wait_until(lambda: "reconnecting in 2 seconds" in a.log(), timeout=10), a.log()
    first.close()
    second.close()


def test_once_bridge_does_not_reconnect(broker_factory, fake_remote):
    a = start_bridge(broker_factory, fake_remote, extra=["start_type once"])
    conn = fake_remote.accept()
    fake_remote.read_packet(conn)
    conn.sendall(bytes([0x20, 0x02, 0x00, 0x03]))  # server unavailable
    assert a.wait_for_log(r"Connection Refused: broker unavailable", timeout=5), a.log()
    assert a.wait_for_log(r"Bridge fake will not reconnect \(start_type once\)", timeout=5), a.log()
    assert "reconnecting in" not in a.log()
    conn.close()


def test_lazy_bridge_connects_once_enough_waits(broker_factory, fake_remote):
    a = start_bridge(broker_factory, fake_remote, extra=["start_type lazy", "threshold 2"])
    pub = Peers(a.port)("pub-a")
    pub.publish("t/1", b"one", qos=1)
    # One waiting message is below the threshold: the bridge's session only queues it.
    assert a.wait_for_log(r"Received PUBLISH from pub-a", timeout=5)
    assert "Connecting bridge fake" not in a.log()
    pub.publish("t/2", b"two", qos=1)
    conn = fake_remote.accept()
    head, _ = fake_remote.read_packet(conn)
    assert head == 0x10
    conn.sendall(bytes([0x20, 0x02, 0x00, 0x00]))
    # Both waiting messages go out once the connection is accepted (after the state message and
    # the subscription).
    topics = []
    while len(topics) < 2:
        head, body = fake_remote.read_packet(conn)
        if head & 0xF0 == 0x30:
            tlen = struct.unpack("!H", body[:2])[0]
            topic = body[2:2 + tlen].decode()
            if topic.startswith("t/"):
                topics.append(topic)
                if head & 0x06:
                    mid = body[2 + tlen:4 + tlen]
                    conn.sendall(bytes([0x40, 0x02]) + mid)
    assert topics == ["t/1", "t/2"]
    pub.stop()
    conn.close()


def test_unreachable_remote_keeps_the_broker_running(broker_factory):
    port = free_port()
    a = broker_factory(config=bridge_config("nowhere", port, rules=["topic t/# out 0"]))
    assert a.wait_for_log(r"Bridge nowhere reconnecting in", timeout=10), a.log()
    assert a.accepts()


@pytest.mark.parametrize("lines,message", [
    (["connection x", "topic t out 0"], "has no address"),
    (["connection x", "address 127.0.0.1"], "has no topic"),
    (["address 127.0.0.1"], "outside a connection block"),
    (["connection x", "address 127.0.0.1", "topic # out 0 a"], "prefix and pattern combination 'a#'"),
    (["connection x", "address 127.0.0.1", "topic t sideways"], "Invalid value"),
    # Two digits per byte, as the remote reads its PSK file: "abc" has no agreed value.
    (["connection x", "address 127.0.0.1", "topic t out 0", "bridge_identity i", "bridge_psk abc"],
     "invalid bridge_psk"),
    (["connection x", "address 127.0.0.1", "topic t out 0", "bridge_identity i", "bridge_psk 0x0abc"],
     "invalid bridge_psk"),
])
def test_bad_bridge_configuration_stops_start_up(broker_factory, lines, message):
    a = broker_factory(config=lines, wait=False, check_exit=False)
    assert a.wait(10) != 0
    assert message in a.log()


# ---- TLS toward the remote broker ------------------------------------------------------------


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("bridge-pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "2", "-subj", "/CN=Bridge Test CA", cwd=d)
    (d / "ip.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    for name, ext in [("server-ip", "ip.ext"), ("server-name", None), ("bridge", None)]:
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + ("bridge-a" if name == "bridge" else "corvelane.invalid"), cwd=d)
        args = ["x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".crt", "-days", "2"]
        if ext:
            args += ["-extfile", ext]
        openssl(*args, cwd=d)
    return d


def tls_remote(broker_factory, pki, server):
    return broker_factory(listener_config=[f"certfile {pki / (server + '.crt')}",
                                           f"keyfile {pki / (server + '.key')}", f"cafile {pki / 'ca.crt'}",
                                           "require_client_certificate true"])


def bridge_tls_lines(pki, *extra):
    return [f"bridge_cafile {pki / 'ca.crt'}", f"bridge_certfile {pki / 'bridge.crt'}",
            f"bridge_keyfile {pki / 'bridge.key'}"] + list(extra)


def test_tls_bridge_checks_the_remote_and_forwards(broker_factory, pki):
    b = tls_remote(broker_factory, pki, "server-ip")
    a = broker_factory(config=bridge_config("tls", b.port, extra=bridge_tls_lines(pki)))
    assert a.wait_for_log(r"Bridge tls connected to", timeout=10), a.log()
    got = queue.Queue()
    on_b = mqtt.Client(client_id="sub-b-tls")
    on_b.tls_set(ca_certs=str(pki / "ca.crt"), certfile=str(pki / "bridge.crt"), keyfile=str(pki / "bridge.key"))
    on_b.on_message = lambda c, u, m: got.put(m)
    subscribed = threading.Event()
    on_b.on_subscribe = lambda *args: subscribed.set()
    on_b.on_connect = lambda c, u, f, rc: c.subscribe("out/#", 1)
    on_b.connect("127.0.0.1", b.port)
    on_b.loop_start()
    try:
        assert subscribed.wait(5)
        pub_a = Peers(a.port)("pub-a")
        pub_a.publish("out/tls", b"over tls", qos=1)
        m = got.get(timeout=5)
        assert (m.topic, m.payload, m.qos) == ("out/tls", b"over tls", 1)
        pub_a.stop()
    finally:
        on_b.disconnect()
        on_b.loop_stop()


@pytest.mark.parametrize("extra,connects", [((), False), (("bridge_insecure true",), True)])
def test_tls_bridge_host_name_check(broker_factory, pki, extra, connects):
    b = tls_remote(broker_factory, pki, "server-name")  # certificate for another name
    a = broker_factory(config=bridge_config("tls", b.port, extra=bridge_tls_lines(pki, *extra)))
    if connects:
        assert a.wait_for_log(r"Bridge tls connected to", timeout=10), a.log()
    else:
        assert a.wait_for_log(r"Bridge tls reconnecting in", timeout=10), a.log()
        assert "Bridge tls connected" not in a.log()
        assert a.accepts()
