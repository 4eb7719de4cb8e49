"""Admission: a connection that has not finished its CONNECT holds no slot for long, an unauthenticated
peer cannot make the broker hold a huge CONNECT, and connection limits count live connections."""

import socket
import ssl
import struct

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port
from connect_raw import Raw, connect, mqtt_str, prop_str, read_connack, subscribe
from test_identity import pki, tls_listener  # noqa: F401 (fixture)

TIMEOUT = 5.0
DEADLINE = 10  # seconds a connection has to finish CONNECT
CLOSE_WAIT = DEADLINE + 15


def tls_wrap(sock, handshake):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(sock, do_handshake_on_connect=handshake)


def raw_on(port, data=b"", tls=None):
    raw = Raw(port, timeout=CLOSE_WAIT)
    if tls is not None:
        raw.sock = tls_wrap(raw.sock, tls)
    if data:
        raw.send(data)
    return raw


def test_connection_without_finished_connect_is_closed(broker_factory, pki):
    ws, proxy, tls = free_port(), free_port(), free_port()
    b = broker_factory(listener_config=[
        "max_connections 3",
        f"listener {ws} 127.0.0.1", "protocol websockets",
        f"listener {proxy} 127.0.0.1", "proxy_protocol v1",
        f"listener {tls} 127.0.0.1", *tls_listener(pki)])
    for port in (ws, proxy, tls):
        b.wait_listening(port=port)
    established = Raw(b.port)
    established.send(connect("established", keepalive=60))
    assert read_connack(established)[1] == 0

    stalls = {
        "tcp, nothing sent": lambda: raw_on(b.port),
        "half a CONNECT": lambda: raw_on(b.port, b"\x10\x20\x00"),
        "half a PROXY header": lambda: raw_on(proxy, b"PROX"),
        "half a WebSocket upgrade": lambda: raw_on(ws, b"GET /mqtt HTTP/1.1\r\nHost: x\r\n"),
        "tls, no handshake": lambda: raw_on(tls, tls=False),
        "tls handshake, no CONNECT": lambda: raw_on(tls, tls=True),
    }
    open_ = {name: make() for name, make in stalls.items()}
    # The first listener is full: a real client is turned away while the stalls hold its slots.
    probe = Raw(b.port)
    assert probe.closed(TIMEOUT), "a fourth connection was admitted past max_connections 3"
    probe.close()

    for name, raw in open_.items():
        assert raw.closed(CLOSE_WAIT), f"{name}: still open"
        raw.close()
    assert len(b.log().split("did not complete CONNECT within 10 seconds")) - 1 == len(stalls), b.log()

    # The slots are free again, and the established client was not touched.
    late = Raw(b.port)
    late.send(connect("late"))
    assert read_connack(late)[1] == 0
    assert subscribe(established, "still/here")
    for raw in (late, established):
        raw.close()


def field(n, ch=b"a"):
    return ch * n


def largest_connect():
    """An MQTT 5 CONNECT with every string and binary field a client may send at full size."""
    user_prop = bytes([0x26]) + mqtt_str(field(65535, b"k")) + mqtt_str(field(65535, b"v"))
    will_props = prop_str(0x03, "t" * 65535) + prop_str(0x08, "r" * 65535) + \
        bytes([0x09]) + mqtt_str(field(65535, b"c"))
    return connect("c" * 65535, version=5, username="u" * 65535, password=field(65535, b"p"),
                   will=("w" * 65535, field(65535, b"x"), 0, False), will_props=will_props, props=user_prop)


@pytest.mark.parametrize("data,admitted", [
    (b"\x10\xff\xff\xff\x7f", False),  # announces 256 MiB: refused once the length is read
    (largest_connect(), True),
], ids=["huge announced length", "largest real CONNECT"])
def test_connect_size_default(broker_factory, data, admitted):
    b = broker_factory()
    raw = Raw(b.port)
    raw.send(data)
    if admitted:
        assert read_connack(raw, v5=True)[1] == 0
    else:
        assert raw.closed(TIMEOUT), "the broker keeps reading a 256 MiB CONNECT"
    raw.close()


# ---- max_client_connections ----------------------------------------------------------------------

def login(port, client_id, version, clean=True, expiry=None):
    raw = Raw(port)
    props = struct.pack("!BI", 0x11, expiry) if expiry is not None else None
    raw.send(connect(client_id, version=version, clean=clean, props=props))
    return raw


@pytest.mark.parametrize("version", [4, 5])
def test_client_limit_counts_live_connections_only(broker_factory, version):
    b = broker_factory(config="max_client_connections 2")
    v5 = version == 5
    persistent = dict(clean=False) if not v5 else dict(clean=False, expiry=3600)
    # Two persistent sessions that go offline hold no connection.
    for cid in ("gone-1", "gone-2"):
        raw = login(b.port, cid, version, **persistent)
        assert read_connack(raw, v5=v5)[1] == 0
        raw.close()
        assert b.wait_for_log(f"Client {cid} closed its connection")
    first = login(b.port, "live-1", version)
    second = login(b.port, "live-2", version)
    for raw in (first, second):
        assert read_connack(raw, v5=v5)[1] == 0
    # Two live connections: the limit is reached.
    third = login(b.port, "live-3", version)
    if v5:
        assert read_connack(third, v5=True)[1] == 0x89
    assert third.closed(TIMEOUT)
    # A take-over at the limit replaces a connection instead of adding one.
    again = login(b.port, "live-1", version)
    assert read_connack(again, v5=v5)[1] == 0
    assert first.closed(TIMEOUT)
    # An offline session coming back counts as one more live connection only.
    back = login(b.port, "gone-1", version, **persistent)
    if v5:
        assert read_connack(back, v5=True)[1] == 0x89
    assert back.closed(TIMEOUT)
    second.close()
    assert b.wait_for_log("Client live-2 closed its connection")
    back = login(b.port, "gone-1", version, **persistent)
    assert read_connack(back, v5=v5)[:2] == (1, 0)  # its session is still there
    for raw in (again, back, third):
        raw.close()


# ---- What a refused or idle front-end connection logs ------------------------------------------------

PROXY_V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"

REFUSALS = {
    "websocket upgrade without subprotocol": ("protocol websockets", b"GET /mqtt HTTP/1.1\r\nHost: x\r\n"
                                              b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                              b"Sec-WebSocket-Version: 13\r\n\r\n",
                                              r"rejected, WebSocket upgrade refused: no mqtt Sec-WebSocket-Protocol\."),
    "plain HTTP request on a websocket listener": ("protocol websockets", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                                                   r"rejected, WebSocket upgrade refused: no mqtt"),
    "proxy v2 listener, no signature": ("proxy_protocol v2", b"GET / HTTP/1.1\r\nHost: example\r\n",
                                        r"rejected, PROXY v2 header expected, signature or version wrong\."),
    "proxy v2 unknown command": ("proxy_protocol v2", PROXY_V2_SIGNATURE + b"\x2f\x11\x00\x0c" + b"\x00" * 12,
                                 r"rejected, PROXY v2 header with unknown command\."),
    "proxy v2 version 3": ("proxy_protocol v2", PROXY_V2_SIGNATURE + b"\x31\x11\x00\x0c" + b"\x00" * 12,
                           r"rejected, PROXY v2 header expected, signature or version wrong\."),
    "proxy v2 LOCAL": ("proxy_protocol v2", PROXY_V2_SIGNATURE + b"\x20\x00\x00\x00",
                       r"closed, PROXY v2 header names no client\."),
}


@pytest.mark.parametrize("case", list(REFUSALS), ids=list(REFUSALS))
def test_refused_front_end_connection_logs_why(broker_factory, case):
    setting, data, line = REFUSALS[case]
    b = broker_factory(listener_config=setting)
    raw = Raw(b.port)
    raw.send(data)
    assert raw.closed(TIMEOUT)
    raw.close()
    assert b.wait_for_log(r"Connection from 127\.0\.0\.1:\d+ " + line), b.log()


@pytest.mark.parametrize("probe", [b"", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00"],
                         ids=["bare close", "plain HTTP request", "MQTT without TLS"])
def test_health_check_on_a_tls_port_logs_no_error(broker_factory, pki, probe):
    b = broker_factory(listener_config=tls_listener(pki))
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", b.port), timeout=TIMEOUT)
        if probe:
            s.sendall(probe)
            try:
                while s.recv(100):  # at most an alert, then the broker's close
                    pass
            except ConnectionResetError:
                pass
        s.close()
    if probe:
        assert b.wait_for_log(r"Client 127\.0\.0\.1: not a TLS connection")
    # A real client afterwards: by its CONNACK the broker has read the earlier closes.
    raw = raw_on(b.port, tls=True)
    raw.send(connect("after-checks"))
    assert read_connack(raw)[1] == 0
    raw.close()
    assert "OpenSSL Error" not in b.log()
