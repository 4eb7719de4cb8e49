#!/usr/bin/env python3
"""Writes the seed corpora of the front-end fuzz targets (http_parser, websockets, proxy) into
tests/fuzz/<target>/. Each seed is the selector byte the target documents, then its bytes."""

import os
import socket
import struct
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1] / "tests" / "fuzz"


def write(target, name, data):
    d = ROOT / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


def frame(opcode, payload, fin=True, key=b"\x11\x22\x33\x44"):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    m = 0x80 if key else 0
    if n <= 125:
        head += bytes([m | n])
    elif n <= 65535:
        head += bytes([m | 126]) + struct.pack("!H", n)
    else:
        head += bytes([m | 127]) + struct.pack("!Q", n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if key else head + payload


UPGRADE = (b"GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           b"Sec-WebSocket-Protocol: mqtt\r\nOrigin: https://ok.example\r\n\r\n")
CONNECT = bytes([0x10, 0x0D, 0, 4]) + b"MQTT" + bytes([4, 2, 0, 60, 0, 1]) + b"a"

# ---- http_parser: selector = split position ----
write("http_parser", "upgrade_request", bytes([40]) + UPGRADE)
write("http_parser", "minimal_request", bytes([9]) + b"GET / HTTP/1.1\r\n\r\n")
write("http_parser", "continuation", bytes([20]) + b"GET / HTTP/1.0\nA: b\n c\n\n")
write("http_parser", "response", bytes([5]) + b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n")
write("http_parser", "chunked_with_trailer", bytes([7]) + b"3\r\nabc\r\nA;x=y\r\n0123456789\r\n0\r\nT: v\r\n\r\n")
write("http_parser", "bad_header", bytes([3]) + b"GET / HTTP/1.1\r\nNoColon\r\n\r\n")

# ---- websockets: bit0 raw, bit1 chunks, bit2 origins, bits 3-7 read size ----
write("websockets", "connect_in_binary_frame", bytes([0x00]) + frame(2, CONNECT))
write("websockets", "fragmented_connect", bytes([0x08]) + frame(2, CONNECT[:4], fin=False) + frame(0, CONNECT[4:]))
write("websockets", "ping_between", bytes([0x02]) + frame(9, b"abc") + frame(2, CONNECT) + frame(10, b"") +
      frame(8, b"\x03\xe8bye"))
write("websockets", "extended_lengths", bytes([0xF8]) + frame(2, b"\x30" + b"x" * 300) +
      frame(2, b"y" * 70000, key=b""))
write("websockets", "own_upgrade_origin", bytes([0x05]) + UPGRADE + frame(2, CONNECT))
write("websockets", "text_frame", bytes([0x00]) + frame(1, b"hello"))
write("websockets", "huge_length", bytes([0x00]) + bytes([0x82, 0xFF]) + struct.pack("!Q", 1 << 40) + b"\0\0\0\0")
write("websockets", "bad_version", bytes([0x01]) + UPGRADE.replace(b"Version: 13", b"Version: 8"))

# ---- proxy: bit0 v2, bit1 chunks, bit2 websockets, bit3 identity, bit4 require TLS, bit5 cert ----
write("proxy", "v1_tcp4", bytes([0x00]) + b"PROXY TCP4 192.0.2.1 192.0.2.2 5000 1883\r\n" + CONNECT)
write("proxy", "v1_tcp6_chunks", bytes([0x02]) + b"PROXY TCP6 2001:db8::1 2001:db8::2 4000 1883\r\n")
write("proxy", "v1_unknown_ws", bytes([0x04]) + b"PROXY UNKNOWN x\r\n" + UPGRADE)
write("proxy", "v1_corrupt", bytes([0x00]) + b"PROXY TCP4 192.0.2.1 192.0.2.2 0 1883 x\r\n")

SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def v2(cmd, fam, body):
    return SIG + bytes([cmd, fam]) + struct.pack("!H", len(body)) + body


def tlv(t, v):
    return bytes([t]) + struct.pack("!H", len(v)) + v


ipv4 = socket.inet_aton("192.0.2.1") + socket.inet_aton("192.0.2.2") + struct.pack("!HH", 5000, 1883)
ipv6 = socket.inet_pton(socket.AF_INET6, "2001:db8::1") + socket.inet_pton(socket.AF_INET6, "::1") + \
    struct.pack("!HH", 1, 2)
unix = b"/run/a.sock".ljust(108, b"\0") + b"/run/b.sock".ljust(108, b"\0")
ssl = tlv(0x20, bytes([0x05]) + struct.pack("!I", 0) + tlv(0x21, b"TLSv1.3") + tlv(0x22, b"alice") +
          tlv(0x23, b"TLS_AES_128_GCM_SHA256"))
write("proxy", "v2_ipv4", bytes([0x01]) + v2(0x21, 0x11, ipv4) + CONNECT)
write("proxy", "v2_ipv6_chunks", bytes([0x03]) + v2(0x21, 0x21, ipv6))
write("proxy", "v2_unix", bytes([0x01]) + v2(0x21, 0x31, unix))
write("proxy", "v2_ssl_identity", bytes([0x39]) + v2(0x21, 0x11, ipv4 + ssl + tlv(0x04, b"x")))
write("proxy", "v2_local", bytes([0x01]) + v2(0x20, 0x00, b""))
write("proxy", "v2_bad_tlv", bytes([0x09]) + v2(0x21, 0x11, ipv4 + b"\x20\x00\x09\x05"))
