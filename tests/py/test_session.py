"""Wills, DISCONNECT reason codes, delayed wills and session expiry."""

import time

import paho.mqtt.client as mqtt
import pytest

from connect_raw import Raw, Subscriber, connect, packet, prop_block, prop_u32, read_connack

WILL = ("s/will", "bye", 1, False)


def publish_marker(port, topic="s/will"):
    """Publishes a marker on the will topic; once the watcher has it, anything published before
    it has arrived too."""
    c = mqtt.Client(client_id="marker")
    c.connect("127.0.0.1", port)
    c.loop_start()
    c.publish(topic, b"marker", qos=1).wait_for_publish()
    c.disconnect()
    c.loop_stop()


def payloads(watcher):
    return [p for _, p in watcher.messages]


def v5_connect(port, client_id, will_delay=None, expiry=None, clean=True, will=WILL):
    will_props = prop_u32(24, will_delay) if will_delay is not None else b""
    props = prop_u32(17, expiry) if expiry is not None else b""
    raw = Raw(port)
    raw.send(connect(client_id, version=5, clean=clean, will=will, will_props=will_props, props=props))
    flags, rc, _ = read_connack(raw, v5=True)
    assert rc == 0
    return raw, flags


def test_abrupt_close_sends_will(broker):
    watcher = Subscriber(broker.port, "s/will")
    raw = Raw(broker.port)
    raw.send(connect("abrupt", version=4, will=WILL))
    read_connack(raw)
    raw.close()
    assert watcher.wait(1)
    assert payloads(watcher) == [b"bye"]
    watcher.stop()


@pytest.mark.parametrize("body_hex, will_sent, reply", [
    ("", False, None),        # no reason byte: normal disconnection
    ("00", False, None),      # normal disconnection
    ("0000", False, None),    # normal, with an empty property block
    ("04", True, None),       # disconnect with will message
    ("80", True, None),       # unspecified error
    ("81", True, None),       # malformed packet
    ("83", True, None),       # implementation specific error
    ("9300", True, None),     # receive maximum exceeded, empty property block
    ("98", True, None),       # administrative action
    ("01", True, 0x81),       # granted QoS 1: not a DISCONNECT reason
    ("8a", True, 0x81),       # banned: CONNACK only
    ("8e", True, 0x81),       # session taken over: only the server sends it
    ("ff", True, 0x81),
])
def test_disconnect_reason_decides_the_will(broker, body_hex, will_sent, reply):
    """Only a normal disconnection discards the will; a reason a client may not send is a
    malformed packet, answered with DISCONNECT 0x81, and the will goes out."""
    body = bytes.fromhex(body_hex)
    watcher = Subscriber(broker.port, "s/will")
    raw, _ = v5_connect(broker.port, "leaver")
    raw.send(packet(0xE0, body))
    if reply is not None:
        cmd, answer = raw.read_packet()
        assert (cmd, answer[:1]) == (0xE0, bytes([reply]))
        assert broker.wait_for_log(r"Protocol error from leaver: DISCONNECT packet with reason-code = %d\." % body[0])
    assert raw.closed()
    raw.close()
    publish_marker(broker.port)
    expected = [b"bye", b"marker"] if will_sent else [b"marker"]
    assert watcher.wait(len(expected))
    assert payloads(watcher) == expected
    watcher.stop()


def test_error_disconnect_keeps_the_will_delay(broker):
    watcher = Subscriber(broker.port, "s/will")
    raw, _ = v5_connect(broker.port, "err-delay", will_delay=1, expiry=30)
    raw.send(packet(0xE0, b"\x80"))
    assert raw.closed()
    raw.close()
    publish_marker(broker.port)
    assert watcher.wait(1)
    assert payloads(watcher) == [b"marker"]
    assert watcher.wait(2, timeout=5)
    assert payloads(watcher) == [b"marker", b"bye"]
    watcher.stop()


def test_disconnect_cannot_make_a_session_persistent(broker):
    raw, _ = v5_connect(broker.port, "mismatch", will=None)
    raw.send(packet(0xE0, b"\x00" + prop_block(prop_u32(17, 60))))
    cmd, body = raw.read_packet()
    assert (cmd, body[:1]) == (0xE0, b"\x82")
    assert raw.closed()
    raw.close()
    assert broker.wait_for_log(r"DISCONNECT packet with mismatched session-expiry-interval \(0:60\)\.")


def test_delayed_will_is_sent_after_the_delay(broker):
    watcher = Subscriber(broker.port, "s/will")
    raw, _ = v5_connect(broker.port, "delayed", will_delay=1, expiry=30)
    raw.close()
    publish_marker(broker.port)
    assert watcher.wait(1)
    assert payloads(watcher) == [b"marker"]
    assert watcher.wait(2, timeout=5)
    assert payloads(watcher) == [b"marker", b"bye"]
    watcher.stop()


def test_delayed_will_cancelled_by_reconnect(broker):
    watcher = Subscriber(broker.port, "s/will")
    raw, _ = v5_connect(broker.port, "comeback", will_delay=2, expiry=30)
    raw.close()
    raw, flags = v5_connect(broker.port, "comeback", clean=False, expiry=30, will=None)
    assert flags == 1
    time.sleep(3)
    publish_marker(broker.port)
    assert watcher.wait(1)
    assert payloads(watcher) == [b"marker"]
    raw.close()
    watcher.stop()


def test_session_expires(broker):
    raw, _ = v5_connect(broker.port, "shortlived", expiry=1, will=None)
    raw.send(b"\xe0\x00")
    assert raw.closed()
    raw.close()
    assert broker.wait_for_log(r"Expiring client shortlived due to timeout\.", timeout=6)
    raw, flags = v5_connect(broker.port, "shortlived", clean=False, expiry=1, will=None)
    assert flags == 0
    raw.close()


def test_persistent_client_expiration_caps_never_expiring_sessions(broker_factory):
    b = broker_factory(config="persistent_client_expiration 1")
    raw = Raw(b.port)
    raw.send(connect("old311", version=4, clean=False))
    read_connack(raw)
    raw.close()
    assert b.wait_for_log(r"Expiring client old311 due to timeout\.", timeout=6)


def test_shutdown_sends_delayed_wills(broker):
    watcher = Subscriber(broker.port, "s/will")
    raw, _ = v5_connect(broker.port, "atexit", will_delay=600, expiry=600)
    raw.close()
    publish_marker(broker.port)
    assert watcher.wait(1)
    broker.stop()
    assert payloads(watcher) == [b"marker", b"bye"]
    watcher.client.loop_stop()


def test_resumed_session_receives_messages_queued_while_offline(broker):
    from connect_raw import subscribe
    raw = Raw(broker.port)
    raw.send(connect("queued", version=4, clean=False))
    read_connack(raw)
    subscribe(raw, "q/1", qos=1)
    raw.send(b"\xe0\x00")
    assert raw.closed()
    raw.close()

    pub = mqtt.Client(client_id="pub-q")
    pub.connect("127.0.0.1", broker.port)
    pub.loop_start()
    pub.publish("q/1", b"while-away", qos=1).wait_for_publish()
    pub.disconnect()
    pub.loop_stop()

    raw = Raw(broker.port)
    raw.send(connect("queued", version=4, clean=False))
    assert read_connack(raw)[:2] == (1, 0)
    cmd, body = raw.read_packet()
    assert cmd & 0xF6 == 0x32 and body.endswith(b"while-away")
    raw.close()
