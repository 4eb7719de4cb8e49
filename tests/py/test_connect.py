"""CONNECT handling and CONNACK: protocol versions, refusals, client ids, take-over and limits."""

import re
import struct
import threading

import paho.mqtt.client as mqtt
import pytest

from connect_raw import Raw, connect, prop_str, prop_u16, prop_u32, read_connack, subscribe

V5, V4, V3 = 5, 4, 3


def expect_connack(port, pkt, v5, reason, closed=True):
    raw = Raw(port)
    try:
        raw.send(pkt)
        flags, rc, props = read_connack(raw, v5=v5)
        assert rc == reason
        if closed:
            assert raw.closed(), "connection left open after a refusal"
        return props
    finally:
        raw.close()


def expect_close_without_connack(port, pkt):
    raw = Raw(port)
    try:
        raw.send(pkt)
        with pytest.raises((EOFError, ConnectionResetError)):
            raw.read_packet()
    finally:
        raw.close()


# Keepalive 0 (no keepalive) must be accepted when no max_keepalive is configured.
@pytest.mark.parametrize("keepalive", [30, 0])
@pytest.mark.parametrize("protocol", [mqtt.MQTTv31, mqtt.MQTTv311, mqtt.MQTTv5])
def test_paho_connects_with_every_protocol(broker, protocol, keepalive):
    done = threading.Event()
    result = {}

    def on_connect(client, userdata, flags, rc, properties=None):
        result["rc"] = rc
        done.set()

    c = mqtt.Client(client_id="p-%d" % protocol, protocol=protocol)
    c.on_connect = on_connect
    c.connect("127.0.0.1", broker.port, keepalive=keepalive)
    c.loop_start()
    try:
        assert done.wait(5)
        assert result["rc"] == 0
    finally:
        c.disconnect()
        c.loop_stop()
    assert broker.wait_for_log(r"New client connected from 127\.0\.0\.1:\d+ as p-%d \(p%d, c1, k%d\)\."
                               % (protocol, {3: 3, 4: 4, 5: 5}[protocol], keepalive))


# (case, packet, v5 layout of the CONNACK, reason or None for a close without CONNACK, broker config,
# listener config)
REFUSALS = [
    ("version 7", connect("a", version=7), True, 0x84, None, None),
    ("MQTT name with version 3", connect("a", proto_name="MQTT", version=3), False, 1, None, None),
    ("MQIsdp name with version 4", connect("a", proto_name="MQIsdp", version=4), False, 1, None, None),
    ("refused 3.1.1 bridge gets v5 layout", connect("a", version=0x84), True, 0x84, None, "refuse_v4 true"),
    ("refused 3.1.1", connect("a", version=4), False, 1, None, "refuse_v4 true"),
    ("refused 5", connect("a", version=5), True, 0x84, None, "refuse_v5 true"),
    ("3.1 empty id", connect("", proto_name="MQIsdp", version=3), False, 2, None, None),
    ("3.1.1 empty id without clean session", connect("", version=4, clean=False), False, 2, None, None),
    ("5 empty id forbidden", connect("", version=5), True, 0x80, None, "allow_zero_length_clientid false"),
    ("3.1.1 empty id forbidden", connect("", version=4), False, 2, None, "allow_zero_length_clientid false"),
    ("receive maximum 0", connect("a", version=5, props=prop_u16(33, 0)), True, 0x82, None, None),
    ("maximum packet size 0", connect("a", version=5, props=prop_u32(39, 0)), True, 0x82, None, None),
    ("duplicate property", connect("a", version=5, props=prop_u32(17, 1) + prop_u32(17, 2)), True, 0x82,
     None, None),
    ("auth data without method", connect("a", version=5, props=b"\x16" + struct.pack("!H", 1) + b"x"),
     True, 0x82, None, None),
    ("unknown auth method", connect("a", version=5, props=prop_str(21, "SCRAM-NONE")), True, 0x8C,
     None, None),
    ("client id prefix v5", connect("zz", version=5), True, 0x87, "clientid_prefixes ok-", None),
    ("client id prefix 3.1.1", connect("zz", version=4), False, 5, "clientid_prefixes ok-", None),
    ("generated id checked against prefix", connect("", version=5), True, 0x87, "clientid_prefixes ok-", None),
    ("will retain unavailable", connect("a", version=5, will=("w", "x", 0, True)), True, 0x9A,
     "retain_available false", None),
    ("will QoS above maximum", connect("a", version=5, will=("w", "x", 2, False)), True, 0x9B, None,
     "max_qos 1"),
    ("will payload too large v5", connect("a", version=5, will=("w", "x" * 20, 0, False)), True, 0x95,
     "max_message_payload 10", None),
    ("will payload too large 3.1.1", connect("a", version=4, will=("w", "x" * 20, 0, False)), False, 5,
     "max_message_payload 10", None),
    ("will with invalid property", connect("a", version=5, will=("w", "x", 0, False), will_props=prop_u16(35, 1)),
     True, 0x82, None, None),
    ("overlong v5", connect("a", version=5, tail=b"\x00"), True, 0x81, None, None),
    ("malformed UTF-8 client id", connect(b"\xff\xfe", version=5), True, 0x85, None, None),
    ("use_username_as_clientid without user name", connect("a", version=4), False, 5, None,
     "use_username_as_clientid true"),
    # closed without any CONNACK
    ("TLS on a plain listener", b"\x16\x03\x01\x00\x05hello", None, None, None, None),
    ("unknown protocol name", connect("a", proto_name="XYZW", version=4), None, None, None, None),
    ("wrong name length", connect("a", proto_name="MQT", version=4), None, None, None, None),
    ("will QoS 3", connect("a", version=4, flags=0x02 | 0x04 | 0x18), None, None, None, None),
    ("reserved connect flag", connect("a", version=4, flags=0x03), None, None, None, None),
    ("reserved header flags", connect("a", version=4, header=0x12), None, None, None, None),
    ("password without user name 3.1.1", connect("a", version=4, password="pw"), None, None, None, None),
    ("will QoS without will flag", connect("a", version=4, flags=0x02 | 0x08), None, None, None, None),
    ("will topic on $CONTROL", connect("a", version=4, will=("$CONTROL/x", "p", 0, False)), None, None, None,
     None),
    ("will with empty topic", connect("a", version=4, will=("", "p", 0, False)), None, None, None, None),
    ("will topic with wildcard", connect("a", version=4, will=("a/+", "p", 0, False)), None, None, None, None),
    ("overlong 3.1.1", connect("a", version=4, tail=b"\x00"), None, None, None, None),
    ("missing keepalive", b"\x10\x08\x00\x04MQTT\x04\x02", None, None, None, None),
]


# (packet, broker config, listener config, the log line naming the cause)
REFUSAL_CAUSES = [
    (connect("a", version=7), None, None, r"protocol version 7 is not accepted here\."),
    (connect("a", version=5), None, "refuse_v5 true", r"protocol version 5 is not accepted here\."),
    (connect("a", version=5, will=("w", "x", 0, True)), "retain_available false", None,
     r"a retained will, but retain_available is false\."),
    (connect("a", version=5, will=("w", "x", 2, False)), None, "max_qos 1", r"will QoS 2 is above max_qos 1\."),
]


@pytest.mark.parametrize("pkt,config,listener_config,cause", REFUSAL_CAUSES)
def test_refusal_log_names_the_cause(broker_factory, pkt, config, listener_config, cause):
    b = broker_factory(config=config, listener_config=listener_config)
    raw = Raw(b.port)
    try:
        raw.send(pkt)
        assert raw.closed()
    finally:
        raw.close()
    assert b.wait_for_log(r"Refused connection from 127\.0\.0\.1:\d+: " + cause)


@pytest.mark.parametrize("case,pkt,v5,reason,config,listener_config", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_connect_refusals(broker_factory, case, pkt, v5, reason, config, listener_config):
    b = broker_factory(config=config, listener_config=listener_config)
    if reason is None:
        expect_close_without_connack(b.port, pkt)
    else:
        expect_connack(b.port, pkt, v5, reason)


def test_refused_v5_connack_carries_only_maximum_qos(broker_factory):
    b = broker_factory(config=["clientid_prefixes ok-", "retain_available false", "packet_size_limit 5000",
                               "broker_receive_maximum 10"], listener_config="max_qos 1")
    props = expect_connack(b.port, connect("zz", version=5), True, 0x87)
    assert props == {36: 1}
    raw = Raw(b.port)
    raw.send(connect("ok-1", version=5))
    flags, rc, props = read_connack(raw, v5=True)
    assert rc == 0
    assert props[36] == 1 and props[37] == 0 and props[39] == 5000 and props[33] == 10
    raw.close()


def test_generated_client_id(broker):
    raw = Raw(broker.port)
    raw.send(connect("", version=5))
    flags, rc, props = read_connack(raw, v5=True)
    assert rc == 0
    assert re.fullmatch(r"auto-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}", props[18])
    raw.close()

    # A 3.1.1 client with clean session gets an id too, but no property to tell it.
    raw = Raw(broker.port)
    raw.send(connect("", version=4))
    assert read_connack(raw)[1] == 0
    raw.close()
    assert broker.wait_for_log(r"as auto-[0-9A-F-]{36} \(p4, c1, k60\)")


def test_mqtt31_username_flag_without_username_is_anonymous(broker):
    raw = Raw(broker.port)
    raw.send(connect("anon31", proto_name="MQIsdp", version=3, flags=0x02 | 0x80))
    assert read_connack(raw)[1] == 0
    raw.close()
    assert broker.wait_for_log(r"as anon31 \(p3, c1, k60\)\.")


def test_username_as_client_id(broker_factory):
    b = broker_factory(listener_config="use_username_as_clientid true")
    raw = Raw(b.port)
    raw.send(connect("ignored", version=4, username="alice"))
    assert read_connack(raw)[1] == 0
    assert b.wait_for_log(r"as alice \(p4, c1, k60, u'alice'\)\.")
    raw.close()


def test_second_connect_is_a_protocol_error(broker):
    raw = Raw(broker.port)
    raw.send(connect("twice", version=4))
    assert read_connack(raw)[1] == 0
    raw.send(connect("twice", version=4))
    assert raw.closed()
    raw.close()
    assert broker.wait_for_log(r"Bad client 127\.0\.0\.1:\d+ sending multiple CONNECT messages\.")


@pytest.mark.parametrize("protocol,session_present", [(V3, 0), (V4, 1), (V5, 1)])
def test_resume_reports_session_present(broker, protocol, session_present):
    name = "MQIsdp" if protocol == V3 else "MQTT"
    props = prop_u32(17, 300) if protocol == V5 else b""
    raw = Raw(broker.port)
    raw.send(connect("resume", proto_name=name, version=protocol, clean=False, props=props))
    assert read_connack(raw, v5=protocol == V5)[:2] == (0, 0)
    raw.send(b"\xe0\x00")
    assert raw.closed()
    raw.close()

    raw = Raw(broker.port)
    raw.send(connect("resume", proto_name=name, version=protocol, clean=False, props=props))
    assert read_connack(raw, v5=protocol == V5)[:2] == (session_present, 0)
    raw.close()


def test_resume_keeps_subscriptions(broker):
    raw = Raw(broker.port)
    raw.send(connect("keeper", version=4, clean=False))
    read_connack(raw)
    subscribe(raw, "k/1")
    raw.close()

    raw = Raw(broker.port)
    raw.send(connect("keeper", version=4, clean=False))
    assert read_connack(raw)[0] == 1
    pub = mqtt.Client(client_id="pub")
    pub.connect("127.0.0.1", broker.port)
    pub.publish("k/1", b"hello", qos=0)
    pub.loop(0.5)
    cmd, body = raw.read_packet()
    assert cmd & 0xF0 == 0x30 and body.endswith(b"hello")
    pub.disconnect()
    raw.close()


@pytest.mark.parametrize("old_protocol", [V4, V5])
def test_take_over(broker, old_protocol):
    old = Raw(broker.port)
    old.send(connect("dup", version=old_protocol))
    read_connack(old, v5=old_protocol == V5)

    new = Raw(broker.port)
    new.send(connect("dup", version=5))
    assert read_connack(new, v5=True)[1] == 0

    if old_protocol == V5:
        cmd, body = old.read_packet()
        assert (cmd, body[:1]) == (0xE0, b"\x8e")
    assert old.closed()
    assert broker.wait_for_log(r"Client dup already connected, closing old connection\.")
    # Exactly one DISCONNECT, and the new connection still works.
    assert subscribe(new, "t/1", v5=True)[-1] == 1
    old.close()
    new.close()


def test_connection_limit_leaves_live_client_alone(broker_factory):
    b = broker_factory(config="max_client_connections 1")
    live = Raw(b.port)
    live.send(connect("live", version=5, props=prop_u32(17, 100)))
    assert read_connack(live, v5=True)[1] == 0

    expect_connack(b.port, connect("other", version=5), True, 0x89)
    # 3.1.1 gets no CONNACK for this refusal, just the close.
    expect_close_without_connack(b.port, connect("other", version=4))
    assert b.wait_for_log(r"Refused client other: server busy \(max_client_connections 1 reached\)\.")

    assert subscribe(live, "t/1", v5=True)[-1] == 1
    # A take-over replaces the only connection and so stays within the limit.
    again = Raw(b.port)
    again.send(connect("live", version=5, clean=False, props=prop_u32(17, 100)))
    assert read_connack(again, v5=True)[:2] == (1, 0)
    live.close()
    again.close()


def test_max_keepalive(broker_factory):
    b = broker_factory(config="max_keepalive 60")
    expect_connack(b.port, connect("k4", version=4, keepalive=0), False, 2)
    expect_connack(b.port, connect("k4", version=4, keepalive=61), False, 2)
    for keepalive in (0, 61):
        assert b.wait_for_log(r"Refused client k4: keepalive %d is outside max_keepalive 60\." % keepalive)

    raw = Raw(b.port)
    raw.send(connect("k5", version=5, keepalive=0))
    flags, rc, props = read_connack(raw, v5=True)
    assert rc == 0 and props[19] == 60
    raw.close()

    raw = Raw(b.port)
    raw.send(connect("k5b", version=5, keepalive=30))
    flags, rc, props = read_connack(raw, v5=True)
    assert rc == 0 and 19 not in props
    raw.close()


def test_refusal_log_lines_name_the_peer(broker):
    expect_close_without_connack(broker.port, connect("", version=4, will=("", "p", 0, False)))
    assert broker.wait_for_log(r"Protocol error from 127\.0\.0\.1: Will with empty topic\.")
    assert "(null)" not in broker.log()
