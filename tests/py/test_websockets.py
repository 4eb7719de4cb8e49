"""MQTT over WebSockets: paho clients with transport="websockets", and raw upgrade requests and frames
for what paho will not send."""

import base64
import os
import socket
import struct
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port
from connect_raw import connect

TIMEOUT = 5.0
WS = "protocol websockets"


class WsClient:
    """A paho WebSocket client that collects the messages it receives."""

    def __init__(self, port, client_id, subscribe=None, ws_headers=None):
        self.c = mqtt.Client(client_id=client_id, transport="websockets")
        self.c.ws_set_options(path="/mqtt", headers=ws_headers)
        self.messages = []
        self.got = threading.Condition()
        self.subscribed = threading.Event()
        self.connected = threading.Event()
        self.c.on_connect = lambda c, u, f, rc: (rc == 0 and self.connected.set())
        self.c.on_subscribe = lambda *a: self.subscribed.set()
        self.c.on_message = self._on_message
        self.c.connect("127.0.0.1", port, 30)
        self.c.loop_start()
        assert self.connected.wait(TIMEOUT), "no CONNACK over WebSockets"
        if subscribe:
            self.c.subscribe(subscribe, 1)
            assert self.subscribed.wait(TIMEOUT)

    def _on_message(self, c, u, msg):
        with self.got:
            self.messages.append((msg.topic, msg.payload))
            self.got.notify_all()

    def wait_messages(self, n):
        with self.got:
            self.got.wait_for(lambda: len(self.messages) >= n, TIMEOUT)
            return list(self.messages)

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


def test_publish_and_receive_over_websockets(broker_factory):
    b = broker_factory(listener_config=WS)
    sub = WsClient(b.port, "ws-sub", subscribe="t/#")
    pub = WsClient(b.port, "ws-pub")
    big = os.urandom(70000)  # needs the 8-byte frame length both ways
    for payload in (b"small", b"x" * 200, big):
        pub.c.publish("t/a", payload, qos=1).wait_for_publish(TIMEOUT)
    msgs = sub.wait_messages(3)
    assert [p for _, p in msgs] == [b"small", b"x" * 200, big]
    pub.stop()
    sub.stop()
    assert "New client connected from 127.0.0.1" in b.log()


def test_websocket_and_tcp_clients_meet(broker_factory):
    tcp_port = free_port()
    b = broker_factory(config=[f"listener {tcp_port} 127.0.0.1", "allow_anonymous true"], listener_config=WS)
    sub = WsClient(b.port, "ws-sub", subscribe="mix")
    tcp = mqtt.Client(client_id="tcp-pub")
    tcp.connect("127.0.0.1", tcp_port, 30)
    tcp.loop_start()
    tcp.publish("mix", b"from tcp", qos=1).wait_for_publish(TIMEOUT)
    assert sub.wait_messages(1) == [("mix", b"from tcp")]
    tcp.loop_stop()
    tcp.disconnect()
    sub.stop()


# ---- Raw upgrade and frames ----------------------------------------------------------------------

KEY = "dGhlIHNhbXBsZSBub25jZQ=="
ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def upgrade_request(origin=None, version="13", protocol="mqtt"):
    lines = ["GET /mqtt HTTP/1.1", "Host: 127.0.0.1", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {KEY}"]
    if version:
        lines.append(f"Sec-WebSocket-Version: {version}")
    if protocol:
        lines.append(f"Sec-WebSocket-Protocol: {protocol}")
    if origin:
        lines.append(f"Origin: {origin}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def client_frame(opcode, payload, fin=True):
    key = os.urandom(4)
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n <= 125:
        head += bytes([0x80 | n])
    elif n <= 65535:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class RawWs:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buf = b""

    def recv_more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def reply_head(self):
        """The HTTP reply head, or None when the broker closed the connection instead."""
        try:
            while b"\r\n\r\n" not in self.buf:
                self.recv_more()
        except (EOFError, ConnectionResetError):
            return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head.decode()

    def read_frame(self):
        while True:
            if len(self.buf) >= 2:
                n = self.buf[1] & 0x7F
                off = 2
                if n == 126 and len(self.buf) >= 4:
                    n, off = struct.unpack("!H", self.buf[2:4])[0], 4
                elif n == 127 and len(self.buf) >= 10:
                    n, off = struct.unpack("!Q", self.buf[2:10])[0], 10
                if (self.buf[1] & 0x7F) < 126 or off > 2:
                    if len(self.buf) >= off + n:
                        op, payload = self.buf[0], self.buf[off:off + n]
                        self.buf = self.buf[off + n:]
                        return op, payload
            self.recv_more()

    def closed(self):
        try:
            self.sock.settimeout(TIMEOUT)
            while True:
                self.recv_more()
        except (EOFError, ConnectionResetError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def upgraded(port, **kw):
    r = RawWs(port)
    r.sock.sendall(upgrade_request(**kw))
    head = r.reply_head()
    assert head is not None and head.startswith("HTTP/1.1 101 Switching Protocols"), head
    assert f"Sec-WebSocket-Accept: {ACCEPT}" in head
    return r


def test_ping_is_answered_and_mqtt_goes_on(broker_factory):
    b = broker_factory(listener_config=WS)
    r = upgraded(b.port)
    r.sock.sendall(client_frame(0x9, b"abc"))
    assert r.read_frame() == (0x8A, b"abc")
    # A CONNECT split over a continuation frame is one MQTT byte stream.
    pkt = connect("raw-ws")
    r.sock.sendall(client_frame(0x2, pkt[:5], fin=False) + client_frame(0x0, pkt[5:]))
    op, payload = r.read_frame()
    assert op == 0x82 and payload[:2] == b"\x20\x02" and payload[3] == 0
    r.close()


# (frame, RFC 6455 close status, what the log says about it)
BAD_FRAMES = [
    (client_frame(0x1, b"text"), 1003, "a text frame"),
    (bytes([0xC2, 0x80]) + b"\0\0\0\0", 1002, "a malformed frame"),  # RSV1
    (client_frame(0x3, b"x"), 1002, "a malformed frame"),  # reserved opcode
    (client_frame(0x9, b"p" * 126), 1002, "a malformed frame"),  # PING too long
    (client_frame(0x8, b"x"), 1002, "a malformed frame"),  # CLOSE of one byte
    (bytes([0x82, 0xFF]) + struct.pack("!Q", 268435456) + b"\0\0\0\0", 1009, "a frame too big"),
    (bytes([0x82, 0x02, 0xC0, 0x00]), 1002, "an unmasked frame"),  # PINGREQ sent unmasked
    (client_frame(0x0, b"\xc0\x00"), 1002, "a continuation frame with no message started"),
    (client_frame(0x2, b"\xc0", fin=False) + client_frame(0x2, b"\x00"), 1002,
     "a new message while a fragmented one is open"),
    (client_frame(0x8, struct.pack("!H", 999)), 1002, "a CLOSE with an invalid status"),
    (client_frame(0x8, struct.pack("!H", 1005)), 1002, "a CLOSE with an invalid status"),
    (client_frame(0x8, struct.pack("!H", 5000)), 1002, "a CLOSE with an invalid status"),
    (client_frame(0x8, struct.pack("!H", 1000) + b"\xff\xfe"), 1002, "a CLOSE with an invalid status"),
]


@pytest.mark.parametrize("frame,status,reason", BAD_FRAMES)
def test_bad_frames_end_the_connection(broker_factory, frame, status, reason):
    b = broker_factory(listener_config=WS)
    r = upgraded(b.port)
    r.sock.sendall(client_frame(0x2, connect("bad-ws")))
    op, payload = r.read_frame()
    assert op == 0x82 and payload[:2] == b"\x20\x02"
    r.sock.sendall(frame)
    # The broker says why before it goes.
    assert r.read_frame() == (0x88, struct.pack("!H", status))
    assert r.closed()
    assert b.wait_for_log(r"WebSocket protocol error from bad-ws: %s.*; closing with status %d\." % (reason, status))
    assert b.wait_for_log(r"Client bad-ws disconnected due to protocol error\.")
    assert "TLS error" not in b.log()


# (CLOSE body the client sends, status that must come back, DISCONNECT sent first)
CLIENT_CLOSES = [
    (struct.pack("!H", 1000), 1000, False),
    (struct.pack("!H", 1001) + "bye ✓".encode(), 1001, False),
    (struct.pack("!H", 4000), 4000, False),
    (b"", 1000, False),
    (struct.pack("!H", 1000), 1000, True),
]


@pytest.mark.parametrize("body,status,disconnect_first", CLIENT_CLOSES)
def test_client_close_is_answered_and_ends_the_connection(broker_factory, body, status, disconnect_first):
    b = broker_factory(listener_config=WS)
    watcher = WsClient(b.port, "watcher", subscribe="will/#")
    r = upgraded(b.port)
    r.sock.sendall(client_frame(0x2, connect("closer", keepalive=0, will=("will/closer", "gone", 0, False))))
    op, payload = r.read_frame()
    assert op == 0x82 and payload[:2] == b"\x20\x02"
    # A PINGREQ behind the CLOSE must not be answered: the connection is over.
    r.sock.sendall((client_frame(0x2, b"\xe0\x00") if disconnect_first else b"")
                   + client_frame(0x8, body) + client_frame(0x2, b"\xc0\x00"))
    if not disconnect_first:
        assert r.read_frame() == (0x88, struct.pack("!H", status))
    assert r.closed()
    assert b"\xd0\x00" not in r.buf
    if disconnect_first:
        assert b.wait_for_log(r"Client closer disconnected\.")
    else:
        assert watcher.wait_messages(1) == [("will/closer", b"gone")]
        assert b.wait_for_log(r"Client closer closed its connection\.")
    # The will is never sent after a DISCONNECT; a later message proves the watcher would have seen it.
    later = WsClient(b.port, "later")
    later.c.publish("will/later", b"x")
    assert ("will/later", b"x") in watcher.wait_messages(2 - disconnect_first)
    assert (("will/closer", b"gone") in watcher.messages) == (not disconnect_first)
    later.stop()
    watcher.stop()
    r.close()


@pytest.mark.parametrize("kw", [
    {"version": "8"},
    {"protocol": None},
    {"protocol": "chat"},
    {"origin": "https://evil.example"},
    {"origin": "https://good"},
])
def test_refused_upgrades(broker_factory, kw):
    b = broker_factory(listener_config=[WS, "http_origin https://good.example"])
    r = RawWs(b.port)
    r.sock.sendall(upgrade_request(**kw))
    assert r.reply_head() is None
    assert b.running()


def test_allowed_origin_and_paho_origin(broker_factory):
    b = broker_factory(listener_config=[WS, "http_origin https://good.example"])
    upgraded(b.port, origin="https://good.example").close()
    # paho sends its own Origin; one it is allowed to send is accepted too.
    b2 = broker_factory(listener_config=[WS, f"http_origin https://127.0.0.1:{{port}}"])
    WsClient(b2.port, "paho-origin").stop()


def test_request_in_pieces_and_bytes_behind_it(broker_factory):
    b = broker_factory(listener_config=WS)
    r = RawWs(b.port)
    req = upgrade_request()
    for i in range(0, len(req), 7):
        r.sock.sendall(req[i:i + 7])
        time.sleep(0.01)
    head = r.reply_head()
    assert head and head.startswith("HTTP/1.1 101")
    r.close()
    # Frames sent before the reply are refused.
    r = RawWs(b.port)
    r.sock.sendall(upgrade_request() + client_frame(0x2, connect("early")))
    assert r.reply_head() is None


def test_oversized_upgrade_request(broker_factory):
    b = broker_factory(config="ws_header_buffer_size 512", listener_config=WS)
    r = RawWs(b.port)
    try:
        r.sock.sendall(b"GET / HTTP/1.1\r\nX-Pad: " + b"p" * 2000 + b"\r\n\r\n")
    except (BrokenPipeError, ConnectionResetError):
        pass
    assert r.reply_head() is None
    assert b.running()
