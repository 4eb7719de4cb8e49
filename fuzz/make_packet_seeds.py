#!/usr/bin/env python3
"""Writes the seed corpus of the packet fuzz target (tests/fuzz/packet/): for each case one selector
byte (see fuzz/fuzz_packet.cpp) followed by the packets a client sends after its CONNECT."""
import os
import struct
import sys

V311, V5, V31, RAW = 0, 1, 2, 3
PERSISTENT, WILL, LOGIN, PROPS, TAKEOVER, CHUNKED = 0x04, 0x08, 0x10, 0x20, 0x40, 0x80


def varint(n):
    out = b''
    while True:
        b = n % 128
        n //= 128
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def s(x):
    x = x.encode() if isinstance(x, str) else x
    return struct.pack('>H', len(x)) + x


def pkt(cmd, body=b''):
    return bytes([cmd]) + varint(len(body)) + body


def props(*items):
    body = b''.join(items)
    return varint(len(body)) + body


def publish(topic, payload, qos=0, mid=1, retain=False, dup=False, v5=False, p=b''):
    cmd = 0x30 | (qos << 1) | (1 if retain else 0) | (8 if dup else 0)
    body = s(topic) + (struct.pack('>H', mid) if qos else b'') + (props(p) if v5 else b'') + payload
    return pkt(cmd, body)


def subscribe(filters, mid=1, v5=False, p=b''):
    body = struct.pack('>H', mid) + (props(p) if v5 else b'')
    for f, opts in filters:
        body += s(f) + bytes([opts])
    return pkt(0x82, body)


def unsubscribe(filters, mid=2, v5=False):
    body = struct.pack('>H', mid) + (props() if v5 else b'')
    for f in filters:
        body += s(f)
    return pkt(0xA2, body)


def ack(cmd, mid, v5_reason=None, p=None):
    body = struct.pack('>H', mid)
    if v5_reason is not None:
        body += bytes([v5_reason])
        if p is not None:
            body += props(p)
    return pkt(cmd, body)


PINGREQ = pkt(0xC0)


def disconnect(v5_reason=None, p=None):
    if v5_reason is None:
        return pkt(0xE0)
    return pkt(0xE0, bytes([v5_reason]) + (props(p) if p is not None else b''))


def connect_raw(version=4, flags=0x02, keepalive=60, cid='raw', v5props=b'', rest=b'', name='MQTT'):
    body = s(name) + bytes([version, flags]) + struct.pack('>H', keepalive)
    if version == 5:
        body += props(v5props)
    return pkt(0x10, body + s(cid) + rest)


UP = b'\x26' + s('k') + s('v')
seeds = {
    'v311_pub_sub_loop': (V311, subscribe([('a/#', 2)]) + publish('a/b', b'x', 0) + publish('a/c', b'y', 1, 5)
                          + publish('a/d', b'z', 2, 6) + ack(0x62, 6) + PINGREQ + disconnect()),
    'v311_retain': (V311, publish('r/t', b'keep', 1, 1, retain=True) + subscribe([('r/+', 1)])
                    + publish('r/t', b'', 0, retain=True) + disconnect()),
    'v311_unsubscribe': (V311, subscribe([('x/y', 0), ('x/+/z', 1), ('#', 0)], 3) + unsubscribe(['x/y', 'nope'])
                         + PINGREQ),
    'v311_acks_unknown': (V311, ack(0x40, 9) + ack(0x50, 10) + ack(0x62, 11) + ack(0x70, 12)),
    'v311_bad_qos3': (V311, pkt(0x36, s('t') + b'\x00\x01')),
    'v311_wildcard_publish': (V311, publish('a/+', b'x') + publish('#', b'y')),
    'v311_second_connect': (V311, connect_raw()),
    'v311_reserved_packet': (V311, pkt(0x00) + pkt(0xF0)),
    'v311_will_persistent': (V311 | WILL | PERSISTENT | LOGIN, subscribe([('will/#', 1)]) + publish('q', b'1', 1)),
    'v311_subscribe_bad_filter': (V311, subscribe([('a/#/b', 0)]) + subscribe([('', 0)])),
    'v311_sys_shared': (V311, subscribe([('$share/g/t', 1), ('$SYS/#', 0)]) + publish('t', b'x', 1)
                        + publish('$SYS/x', b'no')),
    'v311_queue_overflow_chunked': (V311 | CHUNKED, subscribe([('o', 1)])
                                   + b''.join(publish('o', b'p' * 20, 1, i + 1) for i in range(12))),
    'v31_basic': (V31, subscribe([('t', 1)]) + publish('t', b'x', 1) + disconnect()),
    'v5_pub_sub_props': (V5 | PROPS, subscribe([('a/#', 0x2E)], 1, True, b'\x0b\x07' + UP)
                         + publish('a/b', b'x', 1, 2, v5=True, p=b'\x01\x01\x02\x00\x00\x00\x0a' + UP
                                   + b'\x08' + s('resp') + b'\x09' + s(b'cd'))
                         + publish('a/c', b'y', 2, 3, v5=True) + ack(0x62, 3, 0) + disconnect(0)),
    'v5_topic_alias': (V5 | PROPS, publish('al/t', b'1', 0, v5=True, p=b'\x23\x00\x01')
                       + publish('', b'2', 0, v5=True, p=b'\x23\x00\x01')
                       + publish('', b'3', 0, v5=True, p=b'\x23\x00\x09')),
    'v5_receive_max_exceeded': (V5, b''.join(publish('q2', b'x', 2, i + 1, v5=True) for i in range(25))),
    'v5_no_local_retain_handling': (V5, publish('nl', b'r', 1, 1, retain=True, v5=True)
                                    + subscribe([('nl', 0x04 | 0x08 | 0x10 | 1)], 2, True)
                                    + subscribe([('nl', 0x20 | 1)], 3, True) + publish('nl', b'own', 1, 4, v5=True)),
    'v5_auth_without_method': (V5, pkt(0xF0, b'\x18' + props(b'\x15' + s('SCRAM')))),
    'v5_disconnect_will': (V5 | WILL | PERSISTENT, disconnect(0x04, b'\x11\x00\x00\x00\x00' + b'\x1f' + s('bye'))),
    'v5_disconnect_session_expiry_raise': (V5, disconnect(0, b'\x11\x00\x00\x00\x10')),
    'v5_acks_with_props': (V5, ack(0x40, 1, 0x10, b'\x1f' + s('r') + UP) + ack(0x50, 2, 0x80, b'')
                           + ack(0x62, 3, 0x92) + ack(0x70, 4, 0)),
    'v5_subscription_id_zero': (V5, subscribe([('z', 0)], 1, True, b'\x0b\x00')),
    'v5_bad_property_for_publish': (V5, publish('t', b'x', 0, v5=True, p=b'\x11\x00\x00\x00\x01')),
    'v5_expiry_payload_format': (V5, publish('t', b'\xff\xfe', 1, 1, v5=True, p=b'\x01\x01')),
    'v5_takeover_props_chunked': (V5 | TAKEOVER | PROPS | CHUNKED, subscribe([('c', 1)], 1, True)
                                  + publish('c', b'hello', 1, 2, v5=True) + PINGREQ),
    'v5_takeover_session_will': (V5 | TAKEOVER | PERSISTENT | WILL, subscribe([('s/#', 1)], 1, True)
                                 + publish('s/1', b'a', 1, 2, v5=True) + publish('s/2', b'b', 2, 3, v5=True)),
    'v311_takeover_persistent': (V311 | TAKEOVER | PERSISTENT, subscribe([('p/#', 2)]) + publish('p/q', b'x', 2, 4)
                                 + ack(0x62, 4)),
    'raw_takeover_empty_id': (RAW | TAKEOVER, connect_raw(4, 0x02, cid='') + PINGREQ),
    'v5_oversize_remaining_length': (V5, b'\x30\xff\xff\xff\x7f'),
    'v5_remaining_length_five_bytes': (V5, b'\x30\xff\xff\xff\xff\x01'),
    'raw_connect_v5_auth_method': (RAW, connect_raw(5, 0x02, 30, 'a', b'\x15' + s('SCRAM') + b'\x16' + s(b'd'))),
    'raw_connect_bad_protocol_name': (RAW, connect_raw(4, 0x02, name='MQTX')),
    'raw_connect_reserved_flag': (RAW, connect_raw(4, 0x03)),
    'raw_connect_will_qos3': (RAW, connect_raw(4, 0x1E, rest=s('w') + s('p'))),
    'raw_connect_password_without_user': (RAW, connect_raw(4, 0x42, rest=s('pw'))),
    'raw_connect_v5_will_props': (RAW, connect_raw(5, 0x0E, 10, 'wp', b'\x11\xff\xff\xff\xff',
                                                   props(b'\x18\x00\x00\x00\x01\x01\x01\x03' + s('t/p')) + s('w/t')
                                                   + s('pl'))),
    'raw_first_not_connect': (RAW, PINGREQ),
    'raw_connect_truncated': (RAW, b'\x10\x10\x00\x04MQTT\x04'),
    'raw_connect_v6': (RAW, connect_raw(6)),
    'raw_connect_bad_utf8_id': (RAW, connect_raw(4, 0x02, cid='\udcff'.encode('utf-8', 'surrogateescape').decode('latin1'))),
    # The harness's stand-in plugin: method FUZZ, data 'c' = one more round, 'x' = refused.
    'raw_v5_extended_auth_two_rounds': (RAW, connect_raw(5, 0x02, 30, 'ea', b'\x15' + s('FUZZ') + b'\x16' + s('c'))
                                        + pkt(0xF0, b'\x18' + props(b'\x15' + s('FUZZ') + b'\x16' + s('c')))
                                        + pkt(0xF0, b'\x18' + props(b'\x15' + s('FUZZ') + b'\x16' + s('ok')))
                                        + publish('t', b'x', 1, 1, v5=True)),
    'raw_v5_extended_auth_refused': (RAW, connect_raw(5, 0x02, 30, 'ea', b'\x15' + s('FUZZ') + b'\x16' + s('c'))
                                     + pkt(0xF0, b'\x18' + props(b'\x15' + s('FUZZ') + b'\x16' + s('x')))),
    'raw_v5_reauthenticate': (RAW, connect_raw(5, 0x02, 30, 're', b'\x15' + s('FUZZ') + b'\x16' + s('ok'))
                              + pkt(0xF0, b'\x19' + props(b'\x15' + s('FUZZ') + b'\x16' + s('c')))
                              + pkt(0xF0, b'\x18' + props(b'\x15' + s('FUZZ') + b'\x16' + s('ok')))
                              + pkt(0xF0, b'\x19' + props(b'\x15' + s('OTHER')))),
    'raw_v5_wrong_auth_method_in_auth': (RAW, connect_raw(5, 0x02, 30, 'wm', b'\x15' + s('FUZZ') + b'\x16' + s('c'))
                                         + pkt(0xF0, b'\x18' + props(b'\x15' + s('NOPE')))),
    'v5_acl_denied': (V5, publish('deny/x', b'x', 1, 1, v5=True) + publish('deny/y', b'y', 2, 2, v5=True)
                      + subscribe([('deny/#', 1), ('ok/#', 1)], 3, True) + unsubscribe(['deny/#'], 4, True)),
    'v311_acl_denied_will': (V311 | WILL, publish('deny/x', b'x', 1, 1) + subscribe([('deny/+', 2)], 2)),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'tests', 'fuzz', 'packet')
os.makedirs(out, exist_ok=True)
for name, (sel, data) in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(bytes([sel]) + data)
