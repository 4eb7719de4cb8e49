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


def bad_reason(code):
    return r"DISCONNECT packet with reason-code = %d\." % code


@pytest.mark.parametrize("packet_hex, will_sent, reply, log", [
    ("e000", False, None, None),        # no reason byte: normal disconnection
    ("e00100", False, None, None),      # normal disconnection
    ("e0020000", False, None, None),    # normal, with an empty property block
    ("e00104", True, None, None),       # disconnect with will message
    ("e00180", True, None, None),       # unspecified error
    ("e00181", True, None, None),       # malformed packet
    ("e00183", True, None, None),       # implementation specific error
    ("e0029300", True, None, None),     # receive maximum exceeded, empty property block
    ("e00198", True, None, None),       # administrative action
    ("e00101", True, 0x81, bad_reason(1)),     # granted QoS 1: not a DISCONNECT reason
    ("e0018a", True, 0x81, bad_reason(0x8a)),  # banned: CONNACK only
    ("e0018e", True, 0x81, bad_reason(0x8e)),  # session taken over: only the server sends it
    ("e001ff", True, 0x81, bad_reason(0xff)),
    # Malformed in other ways: once closed silently or answered 0x82.
    ("e00780051f0002c0af", True, 0x81, None),  # reason string that is not UTF-8
    ("e0040000ffff", True, 0x81, r"DISCONNECT packet with overlong remaining length \(2:4\)\."),
    ("e100", True, 0x81, r"DISCONNECT packet with incorrect flags E1\."),
    ("e08000", True, 0x81, None),       # remaining length 0 in two bytes
    ("e0810000", True, 0x81, None),     # 1 in two bytes, then reason 0
], ids=["empty", "normal", "normal-props", "with-will", "unspecified", "malformed", "impl-specific",
        "receive-max", "admin", "qos1-code", "banned", "taken-over", "ff", "bad-utf8-reason", "trailing-bytes",
        "bad-flags", "long-length", "long-length-reason"])
def test_disconnect_reason_decides_the_will(broker, packet_hex, will_sent, reply, log):
    """Only a normal disconnection discards the will; a malformed DISCONNECT (a reason a client
    may not send included) is answered with DISCONNECT 0x81, and the will goes out."""
    watcher = Subscriber(broker.port, "s/will")
    raw, _ = v5_connect(broker.port, "leaver")
    raw.send(bytes.fromhex(packet_hex))
    if reply is not None:
        cmd, answer = raw.read_packet()
        assert (cmd, answer[:1]) == (0xE0, bytes([reply]))
    if log is not None:
        assert broker.wait_for_log(r"Protocol error from leaver: " + log)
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


class ClockedWatcher:
    """A paho MQTT 5 subscriber noting when (monotonic clock) each message of one filter arrived."""

    def __init__(self, port, topic):
        import threading
        self.arrivals = []
        self._got = threading.Condition()
        subscribed = threading.Event()
        self.client = mqtt.Client(client_id="clocked", protocol=mqtt.MQTTv5)
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect("127.0.0.1", port, keepalive=60)
        self.client.loop_start()
        self.client.subscribe(topic, 1)
        assert subscribed.wait(5), "SUBACK not received"

    def _on_message(self, client, userdata, msg):
        with self._got:
            self.arrivals.append(time.monotonic())
            self._got.notify_all()

    def first(self, timeout):
        with self._got:
            self._got.wait_for(lambda: self.arrivals, timeout)
            return self.arrivals[0] if self.arrivals else None

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()


class Ticker:
    """Keeps the broker's loop turning (a QoS 0 publish every 20 ms), so a timer that is due early is
    also seen early rather than only at the broker's next planned wake-up."""

    def __init__(self, port):
        import threading
        self.client = mqtt.Client(client_id="ticker")
        self.client.connect("127.0.0.1", port, keepalive=60)
        self.client.loop_start()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.02):
            self.client.publish("tick", b".", qos=0)

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.client.disconnect()
        self.client.loop_stop()


def late_in_a_second(clock):
    """Waits until `clock` is 0.9 s into a second: the worst moment for a timer kept in whole seconds."""
    time.sleep((0.9 - clock() % 1.0) % 1.0)


def vanish_after_will_delay(port):
    raw, _ = v5_connect(port, "timed", will_delay=2, expiry=30)
    late_in_a_second(time.time)
    t0 = time.monotonic()
    raw.close()
    return t0, None


def vanish_until_session_expiry(port):
    # The will waits longer than the session lives, so it goes when the session expires.
    raw, _ = v5_connect(port, "timed", will_delay=600, expiry=2)
    late_in_a_second(time.time)
    t0 = time.monotonic()
    raw.close()
    return t0, None


def fall_silent_with_keepalive(keepalive):
    def run(port):
        raw = Raw(port)
        late_in_a_second(time.monotonic)
        t0 = time.monotonic()
        raw.send(connect("timed", version=4, keepalive=keepalive, will=WILL))
        assert read_connack(raw)[1] == 0
        return t0, raw  # kept open (and silent) by the caller
    return run


# (case, how the client leaves: (when it left, a connection to keep open), the time the will must not
# come before)
TIMERS = [
    ("will delay", vanish_after_will_delay, 2.0),
    ("session expiry", vanish_until_session_expiry, 2.0),
    ("keepalive 1", fall_silent_with_keepalive(1), 1.5),
    ("keepalive 3", fall_silent_with_keepalive(3), 4.5),
]


@pytest.mark.parametrize("case,leave,interval", TIMERS, ids=[t[0] for t in TIMERS])
def test_timers_never_fire_before_their_interval(broker, case, leave, interval):
    watcher = ClockedWatcher(broker.port, "s/will")
    ticker = Ticker(broker.port)
    raw = None
    try:
        t0, raw = leave(broker.port)
        arrived = watcher.first(timeout=interval + 10)
        assert arrived is not None, "will never sent"
        assert arrived - t0 >= interval, "will after %.3f s" % (arrived - t0)
    finally:
        if raw:
            raw.close()
        ticker.stop()
        watcher.stop()
