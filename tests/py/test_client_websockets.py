"""The client library's WebSocket transport, through corvelane_pub / corvelane_sub --ws: against our
broker's WebSocket listener with paho clients on a plain TCP listener (and paho's own WebSocket
client) on the other side, and against a scripted server for the handshake and frame details."""

import base64
import hashlib
import os
import socket
import struct
import subprocess
import threading

import paho.mqtt.client as mqtt
import pytest

from cli_helpers import Sub, clean_env, cli, run
from conftest import free_port
from test_identity import pki, tls_listener  # noqa: F401 (fixture)

TIMEOUT = 10.0
WS = "protocol websockets"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def no_sanitizer_report(stderr):
    text = stderr.decode(errors="replace")
    assert "AddressSanitizer" not in text and "runtime error:" not in text and "LeakSanitizer" not in text, text


def payload_for_frame(frame_len, topic):
    """A printable payload that makes a QoS 0 PUBLISH on `topic` exactly `frame_len` bytes long, so
    that the frame carrying it is of that length."""
    for vb in (1, 2, 3, 4):
        remaining = frame_len - 1 - vb
        if remaining < 128 ** (vb - 1) or remaining >= 128 ** vb:
            continue
        n = remaining - 2 - len(topic)
        return bytes(ord("a") + i % 26 for i in range(n))
    raise ValueError(frame_len)


# Frame lengths at the edges of the 7-bit, 16-bit and 64-bit length forms.
FRAME_LENGTHS = [125, 126, 65535, 65536]


class TcpPeer:
    """A paho client on the broker's TCP listener, collecting what it receives."""

    def __init__(self, port, topic=None, transport="tcp", client_id="tcp-peer"):
        self.c = mqtt.Client(client_id=client_id, transport=transport)
        if transport == "websockets":
            self.c.ws_set_options(path="/mqtt")
        self.messages = []
        self.cond = threading.Condition()
        self.ready = threading.Event()
        self.c.on_connect = lambda c, u, f, rc: (c.subscribe(topic, 0) if topic else self.ready.set())
        self.c.on_subscribe = lambda *a: self.ready.set()
        self.c.on_message = self._on_message
        self.c.connect("127.0.0.1", port, 30)
        self.c.loop_start()
        assert self.ready.wait(TIMEOUT), "paho peer never became ready"

    def _on_message(self, c, u, msg):
        with self.cond:
            self.messages.append((msg.topic, msg.payload))
            self.cond.notify_all()

    def wait(self, n):
        with self.cond:
            self.cond.wait_for(lambda: len(self.messages) >= n, TIMEOUT)
            return list(self.messages)

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


@pytest.fixture
def ws_broker(broker_factory):
    tcp_port = free_port()
    b = broker_factory(config=[f"listener {tcp_port} 127.0.0.1", "allow_anonymous true"], listener_config=WS)
    b.tcp_port = tcp_port
    return b


def test_pub_over_websockets_reaches_tcp_and_paho_websocket_subscribers(ws_broker, tmp_path):
    tcp = TcpPeer(ws_broker.tcp_port, "ws/#")
    paho_ws = TcpPeer(ws_broker.port, "ws/#", transport="websockets", client_id="paho-ws")
    sent = []
    for i, length in enumerate(FRAME_LENGTHS):
        payload = payload_for_frame(length, "ws/in")
        f = tmp_path / f"payload{i}"
        f.write_bytes(payload)
        r = run("corvelane_pub", ["--ws", "-h", "127.0.0.1", "-p", ws_broker.port, "-t", "ws/in", "-f", f],
                tmp_path)
        no_sanitizer_report(r.stderr)
        assert r.returncode == 0, r.stderr
        sent.append(("ws/in", payload))
    # A ws:// URL selects the transport as well.
    r = run("corvelane_pub", ["-L", f"ws://127.0.0.1:{ws_broker.port}/ws/url", "-m", "by url"], tmp_path)
    assert r.returncode == 0, r.stderr
    sent.append(("ws/url", b"by url"))
    assert tcp.wait(len(sent)) == sent
    assert paho_ws.wait(len(sent)) == sent
    tcp.stop()
    paho_ws.stop()


def test_sub_over_websockets_receives_from_tcp_publisher(ws_broker, tmp_path):
    payloads = [payload_for_frame(n, "tcp/out") for n in FRAME_LENGTHS] + [b"last"]
    sub = Sub(ws_broker, ["--ws", "-t", "tcp/#", "-C", len(payloads), "-q", "1"], tmp_path, client_id="ws-sub")
    pub = TcpPeer(ws_broker.tcp_port)
    for p in payloads:
        pub.c.publish("tcp/out", p, qos=1).wait_for_publish(TIMEOUT)
    status, out, err = sub.finish()
    pub.stop()
    no_sanitizer_report(err)
    assert status == 0, err
    assert out.split(b"\n")[:-1] == payloads


def test_websockets_over_tls(broker_factory, pki, tmp_path):
    b = broker_factory(listener_config=tls_listener(pki, WS))
    # The certificate names localhost; the clients connect to 127.0.0.1.
    tls = ["--cafile", pki / "ca.crt", "--insecure"]
    sub = Sub(b, ["--ws", "-t", "wss/t", "-C", "1"] + tls, tmp_path, client_id="wss-sub")
    r = run("corvelane_pub", ["-L", f"wss://127.0.0.1:{b.port}/wss/t", "-m", "over wss"] + tls, tmp_path)
    no_sanitizer_report(r.stderr)
    assert r.returncode == 0, r.stderr
    status, out, err = sub.finish()
    no_sanitizer_report(err)
    assert (status, out) == (0, b"over wss\n"), err


# ---- A scripted WebSocket server -----------------------------------------------------------------


class FakeWsServer:
    """Accepts one connection and hands the test its upgrade request and frames."""

    def __init__(self):
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(4)
        self.lsock.settimeout(TIMEOUT)
        self.port = self.lsock.getsockname()[1]
        self.sock = None
        self.buf = b""

    def accept(self):
        self.sock, _ = self.lsock.accept()
        self.sock.settimeout(TIMEOUT)

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def request(self):
        """(request line, {lower-case header name: value})."""
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        return lines[0], headers

    def read_frame(self):
        """(first byte, masked, key, unmasked payload)."""
        while True:
            if len(self.buf) >= 2:
                n, off = self.buf[1] & 0x7F, 2
                if n == 126:
                    off = 4
                elif n == 127:
                    off = 10
                masked = bool(self.buf[1] & 0x80)
                if len(self.buf) >= off:
                    if off == 4:
                        n = struct.unpack("!H", self.buf[2:4])[0]
                    elif off == 10:
                        n = struct.unpack("!Q", self.buf[2:10])[0]
                    end = off + (4 if masked else 0) + n
                    if len(self.buf) >= end:
                        key = self.buf[off:off + 4] if masked else b""
                        body = self.buf[end - n:end]
                        if masked:
                            body = bytes(b ^ key[i % 4] for i, b in enumerate(body))
                        first = self.buf[0]
                        self.buf = self.buf[end:]
                        return first, masked, key, body
            self._more()

    def send_frame(self, opcode, payload):
        assert len(payload) <= 125
        self.sock.sendall(bytes([0x80 | opcode, len(payload)]) + payload)

    def peer_closed(self):
        try:
            while True:
                self._more()
        except (EOFError, ConnectionResetError):
            return True
        except socket.timeout:
            return False

    def close(self):
        if self.sock:
            self.sock.close()
        self.lsock.close()


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def reply_101(accept, extra=""):
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Protocol: mqtt\r\n{extra}\r\n").encode()


def start_pub(port, tmp_path, *args):
    cmd = [cli("corvelane_pub"), "--ws", "-h", "127.0.0.1", "-p", str(port), "-d"] + [str(a) for a in args]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(tmp_path))


def test_handshake_request_masked_frames_and_ping(tmp_path):
    srv = FakeWsServer()
    proc = start_pub(srv.port, tmp_path, "-t", "a/b", "-m", "hello", "-q", "1")
    try:
        srv.accept()
        line, headers = srv.request()
        assert line == "GET /mqtt HTTP/1.1"
        assert headers["host"] == f"127.0.0.1:{srv.port}"
        assert headers["upgrade"].lower() == "websocket"
        assert "upgrade" in headers["connection"].lower()
        assert headers["sec-websocket-version"] == "13"
        assert headers["sec-websocket-protocol"] == "mqtt"
        key = headers["sec-websocket-key"]
        assert len(base64.b64decode(key, validate=True)) == 16
        # The server's PING comes before CONNECT is read; it must come back as a PONG.
        srv.sock.sendall(reply_101(accept_for(key)))
        srv.send_frame(0x9, b"abc")
        frames = [srv.read_frame()]
        if frames[0][0] != 0x8A:  # CONNECT may have gone out before the PING arrived
            frames.append(srv.read_frame())
        pongs = [f for f in frames if f[0] == 0x8A]
        assert [(m, body) for _, m, _, body in pongs] == [(True, b"abc")]
        connect = [f for f in frames if f[0] == 0x82][0]
        assert connect[1] and connect[3][0] == 0x10
        srv.send_frame(0x2, bytes([0x20, 2, 0, 0]))  # CONNACK
        first, masked, key1, body = srv.read_frame()
        assert (first, masked) == (0x82, True)
        assert body[0] & 0xF0 == 0x30 and body.endswith(b"hello")
        mid = body[2 + 2 + 3:2 + 2 + 3 + 2]
        # PUBACK split over two frames: the client reads one byte stream.
        srv.sock.sendall(bytes([0x02, 2, 0x40, 2]) + bytes([0x80, 2]) + mid)
        first, masked, key2, body = srv.read_frame()
        assert (first, masked, body) == (0x82, True, b"\xe0\x00")  # DISCONNECT
        keys = {connect[2], key1, key2}
        assert len(keys) == 3, "each frame gets its own masking key"
        out, err = proc.communicate(timeout=TIMEOUT)
        no_sanitizer_report(err)
        assert proc.returncode == 0, (out, err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        srv.close()


BAD_REPLIES = [
    ("wrong accept", lambda key: reply_101("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), "Sec-WebSocket-Accept does not match"),
    ("no accept", lambda key: b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
     "no Sec-WebSocket-Accept"),
    ("not 101", lambda key: b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "refused"),
    ("no upgrade", lambda key: ("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                f"Sec-WebSocket-Accept: {accept_for(key)}\r\n\r\n").encode(), "does not upgrade"),
    ("other protocol", lambda key: reply_101(accept_for(key)).replace(b"mqtt", b"wamp"), "another subprotocol"),
    ("garbage", lambda key: b"\x00\x01\x02 hello\r\n\r\n", "malformed reply"),
    ("header without colon", lambda key: b"HTTP/1.1 101 OK\r\nnonsense\r\n\r\n", "malformed header"),
    ("endless header", lambda key: b"HTTP/1.1 101 OK\r\n" + b"X-A: " + b"a" * 5000, "too long"),
    ("closed", lambda key: b"", "closed the connection"),
]


@pytest.mark.parametrize("name,reply,reason", BAD_REPLIES, ids=[c[0] for c in BAD_REPLIES])
def test_bad_upgrade_replies_are_refused(tmp_path, name, reply, reason):
    srv = FakeWsServer()
    proc = start_pub(srv.port, tmp_path, "-t", "a", "-m", "x")
    try:
        srv.accept()
        _, headers = srv.request()
        data = reply(headers["sec-websocket-key"])
        if data:
            srv.sock.sendall(data)
        if name in ("wrong accept", "closed"):
            srv.sock.shutdown(socket.SHUT_WR)
        # Nothing MQTT may follow a refused handshake.
        assert srv.peer_closed()
        assert srv.buf == b""
        out, err = proc.communicate(timeout=TIMEOUT)
        no_sanitizer_report(err)
        assert proc.returncode != 0
        assert b"Error: " in err
        assert reason in out.decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        srv.close()


def test_server_close_frame_ends_the_connection(tmp_path):
    srv = FakeWsServer()
    cmd = [cli("corvelane_sub"), "--ws", "-h", "127.0.0.1", "-p", str(srv.port), "-t", "t", "-d"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(tmp_path))
    try:
        srv.accept()
        _, headers = srv.request()
        srv.sock.sendall(reply_101(accept_for(headers["sec-websocket-key"])))
        assert srv.read_frame()[3][0] == 0x10
        srv.send_frame(0x2, bytes([0x20, 2, 0, 0]))
        first, _, _, body = srv.read_frame()
        assert body[0] == 0x82  # SUBSCRIBE
        srv.send_frame(0x2, bytes([0x90, 3]) + body[2:4] + b"\x00")
        srv.send_frame(0x8, struct.pack("!H", 1000))
        assert srv.peer_closed(), "the client kept the connection after the server's CLOSE"
    finally:
        proc.kill()
        _, err = proc.communicate()
        no_sanitizer_report(err)
        srv.close()
