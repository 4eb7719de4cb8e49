"""Hostile clients: each case checks that the broker keeps serving an ordinary paho client while the
attack runs, and that the offending connection gets the right reason code or is closed."""

import resource
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port
from connect_raw import Raw, connect, mqtt_str, packet, read_connack, subscribe, varint

# The broker's freed blocks must not be held back by the address sanitizer's quarantine, or the
# memory checks would measure the sanitizer instead of the broker. Other builds ignore this.
ASAN_ENV = {"ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:quarantine_size_mb=1"}


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def assert_serves(port, tag):
    """An ordinary paho client connects, subscribes and gets its own QoS 1 message back."""
    got = threading.Event()
    c = mqtt.Client(client_id="normal-" + tag, protocol=mqtt.MQTTv311)
    c.on_message = lambda cl, u, m: got.set() if m.payload == tag.encode() else None
    c.on_subscribe = lambda *a: c.publish("normal/" + tag, tag, qos=1)
    c.connect("127.0.0.1", port, keepalive=30)
    c.loop_start()
    try:
        c.subscribe("normal/" + tag, 1)
        assert got.wait(5), "the broker stopped serving an ordinary client (%s)" % tag
    finally:
        c.disconnect()
        c.loop_stop()


def closed_with(raw, v5, reason, timeout):
    """True when the connection ends within `timeout`; an MQTT 5 peer may first get a DISCONNECT,
    which must then carry `reason`."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            cmd, body = raw.read_packet(timeout=max(0.05, deadline - time.monotonic()))
        except (EOFError, ConnectionResetError):
            return True
        except socket.timeout:
            return False
        assert v5 and cmd == 0xE0, "unexpected packet %02X before the close" % cmd
        assert body[:1] == bytes([reason]), "DISCONNECT reason %r, expected %02X" % (body[:1], reason)


def raw_with_small_window(port):
    """A Raw connection whose receive buffer (and so the TCP window) is set small before connecting."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    raw = Raw.__new__(Raw)
    raw.sock, raw.buf = s, b""
    return raw


HUGE = 268435455  # the largest remaining length MQTT can express


@pytest.mark.parametrize("version,limit", [(4, None), (5, None), (5, 1000), (4, 1000)])
def test_huge_remaining_length_never_sent(broker_factory, version, limit):
    # Without a size limit the claim is legal: the connection may sit on it only until its keepalive
    # runs out. With a limit it is refused at once (MQTT 5: DISCONNECT "packet too large").
    b = broker_factory(config=f"packet_size_limit {limit}" if limit else None, env=ASAN_ENV)
    before = rss_kb(b.pid)
    raws = []
    try:
        for i in range(3):
            raw = Raw(b.port)
            raws.append(raw)
            raw.send(connect(f"huge{i}", version=version, keepalive=2))
            assert read_connack(raw, v5=version == 5)[1] == 0
            raw.send(b"\x30" + varint(HUGE) + mqtt_str("t") + b"only a few bytes")
        if limit is None:
            # Still within the deadline: the broker holds the connections and serves others.
            assert_serves(b.port, "huge")
            assert rss_kb(b.pid) - before < 64 * 1024, "the broker committed memory for unsent bytes"
            for raw in raws:
                assert closed_with(raw, version == 5, 0x8D, timeout=8)
            assert b.wait_for_log(r"Client huge0 has exceeded timeout, disconnecting\.")
        else:
            for raw in raws:
                assert closed_with(raw, version == 5, 0x95, timeout=3)
            assert_serves(b.port, "huge")
    finally:
        for raw in raws:
            raw.close()


def test_one_byte_per_second_against_keepalive(broker_factory):
    # Keepalive 2 s: the deadline is 3 s after the last complete packet. A client that dribbles one
    # PUBLISH a byte a second never completes a packet in time and is cut; one that dribbles
    # PINGREQs (two bytes each) completes one every 2 s and stays.
    b = broker_factory()
    slow_pub, slow_ping = Raw(b.port), Raw(b.port)
    try:
        for raw, cid in ((slow_pub, "slowpub"), (slow_ping, "slowping")):
            raw.send(connect(cid, keepalive=2))
            assert read_connack(raw)[1] == 0
        publish = packet(0x30, mqtt_str("slow/topic") + b"payload")
        pings = b"\xC0\x00" * 3
        start = time.monotonic()
        for i in range(7):
            for raw, data in ((slow_pub, publish), (slow_ping, pings)):
                if i < len(data):
                    try:
                        raw.send(data[i:i + 1])
                    except OSError:
                        pass  # already cut
            if i == 3:
                assert_serves(b.port, "slow")
            time.sleep(max(0, start + i + 1 - time.monotonic()))
        # Three PINGREQs completed: three PINGRESPs, and the connection is still there.
        for _ in range(3):
            assert slow_ping.read_packet(timeout=1)[0] == 0xD0
        subscribe(slow_ping, "still/here")
        assert "slowping has exceeded" not in b.log()
        assert closed_with(slow_pub, False, 0, timeout=3)
        assert b.wait_for_log(r"Client slowpub has exceeded timeout, disconnecting\.")
    finally:
        slow_pub.close()
        slow_ping.close()


def test_client_that_never_reads(broker_factory):
    # The stuck client's socket fills up; what the broker holds for it beyond that is bounded by the
    # queue limit, the surplus is dropped with one notice, and everyone else is served meanwhile.
    b = broker_factory(config="queued_message_limit 50", env=ASAN_ENV)
    raw = raw_with_small_window(b.port)
    pub = mqtt.Client(client_id="flooder", protocol=mqtt.MQTTv311)
    try:
        raw.send(connect("stuck", version=5, keepalive=60))
        assert read_connack(raw, v5=True)[1] == 0
        subscribe(raw, "flood/#", qos=1, v5=True)
        before = rss_kb(b.pid)

        pub.connect("127.0.0.1", b.port, keepalive=30)
        pub.loop_start()
        payload = b"x" * 8192
        count = 3000  # 24 MB in all, far beyond any socket buffer
        infos = [pub.publish("flood/%d" % (i % 10), payload, qos=i % 2) for i in range(count)]
        infos[-1].wait_for_publish(20)
        assert infos[-1].is_published()
        assert b.wait_for_log(r"Outgoing messages are being dropped for client stuck\.", timeout=5)
        assert_serves(b.port, "stuck")
        grown = rss_kb(b.pid) - before
        assert grown < 12 * 1024, "broker memory grew by %d kB for a client that reads nothing" % grown
        assert b.log().count("Outgoing messages are being dropped for client stuck.") == 1
    finally:
        pub.disconnect()
        pub.loop_stop()
        raw.close()


# Holds the crowd in a child process: paho's select() cannot take the descriptor numbers that 2,000
# open sockets would push the test's own client to.
CROWD = r"""
import resource, socket, struct, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (4500, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
port, hello = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
socks = []
for i in range(2000):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    socks.append(s)
# A third sends a CONNECT, a third half a CONNECT, a third nothing.
for i, s in enumerate(socks):
    data = (hello, hello[:7], b"")[i % 3]
    if data:
        try:
            s.send(data)
        except OSError:
            pass
print("open", flush=True)
sys.stdin.readline()
# Everyone goes at once; half of them by reset.
for i, s in enumerate(socks):
    if i % 2:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
print("dropped", flush=True)
"""


def test_two_thousand_connections_opened_and_dropped(broker_factory):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4500:
        pytest.skip("needs 4500 file descriptors, the hard limit is %d" % hard)
    # The broker inherits the raised limit, so it has room for every connection.
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4500), hard))
    try:
        b = broker_factory(config="log_connection_messages false")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    crowd = subprocess.Popen([sys.executable, "-c", CROWD, str(b.port), connect("", keepalive=30).hex()],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert crowd.stdout.readline().strip() == "open"
        assert_serves(b.port, "crowd")
        crowd.stdin.write("go\n")
        crowd.stdin.flush()
        assert crowd.stdout.readline().strip() == "dropped"
        assert crowd.wait(10) == 0
        assert_serves(b.port, "after")
        assert b.running()
        assert "Error" not in b.log()
    finally:
        crowd.kill()
        crowd.wait()


@pytest.fixture(scope="module")
def self_signed(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(d / "key.pem"), "-out", str(d / "cert.pem"), "-days", "2",
                    "-subj", "/CN=localhost"], check=True, capture_output=True)
    return d / "cert.pem", d / "key.pem"


def test_connect_flood_without_tls_handshake(broker_factory, self_signed):
    cert, key = self_signed
    tls_port = free_port()
    b = broker_factory(listener_config=[f"listener {tls_port} 127.0.0.1", f"certfile {cert}", f"keyfile {key}"])
    b.wait_listening(port=tls_port)
    plain, silent, partial = [], [], []
    hello = connect("flood", keepalive=30)
    try:
        for i in range(300):
            s = socket.create_connection(("127.0.0.1", tls_port), timeout=5)
            kind = i % 3
            if kind == 0:
                s.sendall(hello)  # MQTT where a TLS ClientHello belongs
                plain.append(s)
            elif kind == 1:
                silent.append(s)  # never starts the handshake
            else:
                s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # a ClientHello cut short
                partial.append(s)
        assert_serves(b.port, "tls-flood")

        # A real TLS client still gets through on the flooded listener.
        ok = threading.Event()
        c = mqtt.Client(client_id="tls-normal", protocol=mqtt.MQTTv311)
        c.tls_set(ca_certs=str(cert), cert_reqs=ssl.CERT_REQUIRED)
        c.tls_insecure_set(True)  # the certificate names localhost, the test dials 127.0.0.1
        c.on_connect = lambda cl, u, f, rc: ok.set() if rc == 0 else None
        c.connect("127.0.0.1", tls_port, keepalive=30)
        c.loop_start()
        try:
            assert ok.wait(5), "TLS client not served during the flood"
        finally:
            c.disconnect()
            c.loop_stop()

        # Plain MQTT on the TLS port is refused: the broker closes those connections (a TLS alert
        # may come first; an MQTT answer never does).
        def ended(s):
            try:
                data = s.recv(4096)
            except ConnectionResetError:
                return True
            except socket.timeout:
                return False
            if data == b"":
                return True
            assert data[0] == 0x15, "unexpected answer to plain MQTT on TLS: %r" % data[:8]
            return ended(s)

        assert all(ended(s) for s in plain)

        # The mirror image: a TLS ClientHello on the plain listener is closed with a notice.
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", b.port), timeout=5)
            partial.append(s)
            s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        assert all(ended(s) for s in partial[-20:])
        assert b.wait_for_log(r"Client from 127\.0\.0\.1:\d+ appears to be using TLS to connect to a non-TLS "
                              r"listener\.")
    finally:
        for s in plain + silent + partial:
            s.close()
    assert_serves(b.port, "tls-after")
    assert b.running()
