"""PROXY protocol v1 and v2 headers in front of raw MQTT connections: the broker must take the
client's address (and for v2 its TLS facts and identity) from the header."""

import socket
import struct

import pytest

from connect_raw import Raw, connect, read_connack

SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def v2_header(cmd=0x21, fam=0x11, body=None):
    if body is None:
        body = socket.inet_aton("192.0.2.1") + socket.inet_aton("192.0.2.2") + struct.pack("!HH", 5000, 1883)
    return SIG + bytes([cmd, fam]) + struct.pack("!H", len(body)) + body


def tlv(t, value):
    return bytes([t]) + struct.pack("!H", len(value)) + value


def ssl_tlv(client, verify, subs=b""):
    return tlv(0x20, bytes([client]) + struct.pack("!I", verify) + subs)


IPV4_BLOCK = socket.inet_aton("192.0.2.1") + socket.inet_aton("192.0.2.2") + struct.pack("!HH", 5000, 1883)


def connack_after(port, header, client_id="px", username=None, password=None):
    """CONNACK return code after `header` and a CONNECT, or None when the connection was closed."""
    raw = Raw(port)
    try:
        raw.send(header + connect(client_id, username=username, password=password))
        return read_connack(raw)[1]
    except (EOFError, ConnectionResetError):
        return None
    finally:
        raw.close()


@pytest.mark.parametrize("line, address", [
    (b"PROXY TCP4 192.0.2.1 192.0.2.2 5000 1883\r\n", "192.0.2.1:5000"),
    (b"PROXY TCP6 2001:db8::1 2001:db8::2 4000 1883\r\n", "2001:db8::1:4000"),
])
def test_v1_gives_the_client_address(broker_factory, line, address):
    b = broker_factory(listener_config="proxy_protocol v1")
    assert connack_after(b.port, line, "v1-client") == 0
    assert b.wait_for_log(f"New client connected from {address} as v1-client")


def test_v1_line_in_pieces(broker_factory):
    b = broker_factory(listener_config="proxy_protocol v1")
    raw = Raw(b.port)
    raw.send(b"PROXY TCP4 192.0.2.1 ")
    import time
    time.sleep(0.2)
    raw.send(b"192.0.2.2 6000 1883\r\n" + connect("split"))
    assert read_connack(raw)[1] == 0
    raw.close()
    assert b.wait_for_log("New client connected from 192.0.2.1:6000 as split")


@pytest.mark.parametrize("line", [
    b"PROXY TCP4 192.0.2.1 192.0.2.2 0 1883\r\n",
    b"PROXY TCP4 192.0.2.1 192.0.2.2 65536 1883\r\n",
    b"PROXY TCP4 192.0.2.1 192.0.2.2 5000 1883 extra\r\n",
    b"PROXY TCP4 192.0.2.1 192.0.2.2 5000\r\n",
    b"PROXY TCP4 " + b"1" * 120,
])
def test_v1_corrupt_headers(broker_factory, line):
    b = broker_factory(listener_config="proxy_protocol v1")
    assert connack_after(b.port, line) is None
    assert b.wait_for_log("Connection rejected, corrupt PROXY header.")
    assert b.running()


def test_v1_without_header_is_refused(broker_factory):
    b = broker_factory(listener_config="proxy_protocol v1")
    assert connack_after(b.port, b"") is None
    assert b.wait_for_log("Connection rejected, corrupt PROXY header.")


def test_v2_gives_the_client_address(broker_factory):
    b = broker_factory(listener_config="proxy_protocol v2")
    assert connack_after(b.port, v2_header(), "v2-client") == 0
    assert b.wait_for_log("New client connected from 192.0.2.1:5000 as v2-client")


def test_v2_address_block_in_two_reads(broker_factory):
    import time
    b = broker_factory(listener_config="proxy_protocol v2")
    hdr = v2_header()
    raw = Raw(b.port)
    raw.send(hdr[:20])
    time.sleep(0.2)
    raw.send(hdr[20:] + connect("twice"))
    assert read_connack(raw)[1] == 0
    raw.close()
    assert b.wait_for_log("New client connected from 192.0.2.1:5000 as twice")


@pytest.mark.parametrize("header", [
    SIG[:-1] + b"\x0b" + bytes([0x21, 0x11]) + struct.pack("!H", 12) + IPV4_BLOCK,  # signature
    v2_header(fam=0x12),
    v2_header(cmd=0x20, fam=0x00, body=b""),  # LOCAL
    v2_header(body=IPV4_BLOCK + b"\x04\x00\x09ab"),  # TLV past the end
])
def test_v2_refusals(broker_factory, header):
    b = broker_factory(listener_config="proxy_protocol v2")
    assert connack_after(b.port, header) is None
    assert b.running()


def test_v2_tls_requirements(broker_factory):
    b = broker_factory(listener_config=["proxy_protocol v2", "proxy_require_tls true"])
    assert connack_after(b.port, v2_header()) is None
    assert b.wait_for_log(r"Connection from 192\.0\.2\.1:5000 rejected, client did not connect using TLS\.")
    version = tlv(0x21, b"TLSv1.3") + tlv(0x23, b"TLS_AES_256_GCM_SHA384")
    assert connack_after(b.port, v2_header(body=IPV4_BLOCK + ssl_tlv(0x01, 0, version)), "tls-ok") == 0
    assert b.wait_for_log("Connection from 192.0.2.1:5000 negotiated TLSv1.3 cipher TLS_AES_256_GCM_SHA384")


def test_v2_identity_from_common_name(broker_factory):
    b = broker_factory(listener_config=["proxy_protocol v2", "identity_from_proxy true"])
    hdr = v2_header(body=IPV4_BLOCK + ssl_tlv(0x05, 0, tlv(0x22, b"alice")))
    # The name in CONNECT does not count: the header's does.
    assert connack_after(b.port, hdr, "cn-client", username="mallory", password="x") == 0
    assert b.wait_for_log(r"as cn-client .*u'alice'")
    # Without a common name there is no identity: refused (bad user name or password).
    assert connack_after(b.port, v2_header(), "no-cn", username="mallory") == 4


def test_v2_on_websocket_listener_leads_to_upgrade(broker_factory):
    b = broker_factory(listener_config=["proxy_protocol v2", "protocol websockets"])
    raw = Raw(b.port)
    raw.send(v2_header() + b"GET /mqtt HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             b"Sec-WebSocket-Protocol: mqtt\r\n\r\n")
    raw.sock.settimeout(5)
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = raw.sock.recv(4096)
        assert chunk, "connection closed"
        reply += chunk
    assert reply.startswith(b"HTTP/1.1 101 Switching Protocols")
    raw.close()
