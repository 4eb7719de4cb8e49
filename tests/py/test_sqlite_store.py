"""The SQLite persistence plugin: broker state survives a restart through the database alone (no
persistence file), the tables hold what the broker announced, awkward ids and topics round-trip
unchanged, and a database that is not ours or is damaged stops start-up without being touched."""

import os
import socket
import sqlite3
import struct
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
import pytest

import connect_raw as cr
from conftest import build_dir, wait_until
from pubsub_helpers import Peer

PLUGIN = build_dir() / "plugins" / "sqlite-store" / "sqlite_store_plugin.so"

pytestmark = pytest.mark.skipif(not PLUGIN.exists(), reason="SQLite persistence plugin not built")


def store_config(db, extra=()):
    return [f"plugin {PLUGIN}", f"plugin_opt_db_file {db}", "plugin_opt_flush_period 1", *extra]


def start(broker_factory, db, **kwargs):
    return broker_factory(config=store_config(db), **kwargs)


def restart(broker_factory, b, db, **kwargs):
    assert b.stop() == 0, b.log()
    # Everything lives in the database: the broker wrote no persistence file of its own.
    assert not (b.tmp / "corvelane.db").exists()
    return start(broker_factory, db, **kwargs)


def rows(db, sql, params=()):
    with sqlite3.connect(db) as con:
        return con.execute(sql, params).fetchall()


def restored(b, what, count, failed=0):
    return b.wait_for_log(rf"sqlite: Restored {count} {what} \({failed} failed\)")


def drop_connection(client):
    """Ends a paho client's TCP connection without DISCONNECT, so the broker treats it as lost."""
    client.loop_stop()
    client.socket().shutdown(socket.SHUT_RDWR)
    client.socket().close()


def test_empty_database_restores_nothing(broker_factory, tmp_path):
    b = start(broker_factory, tmp_path / "store.sqlite3")
    for what in ["base messages", "retained messages", "clients", "subscriptions", "client messages",
                 "will messages"]:
        assert restored(b, what, 0), b.log()
    assert (tmp_path / "store.sqlite3").exists()


def test_retained_messages_survive_restart(broker_factory, tmp_path):
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    pub = Peer(b.port, "pub", protocol=mqtt.MQTTv5).start()
    props = Properties(PacketTypes.PUBLISH)
    props.ContentType = "text/plain"
    props.CorrelationData = b"\x00\x0a\xff"
    props.UserProperty = [("k", "v")]
    pub.publish("r/one", b"first", qos=1, retain=True, props=props)
    pub.publish("r/two/deep", b"second", qos=0, retain=True)
    pub.publish("r/gone", b"short-lived", qos=1, retain=True)
    pub.publish("r/gone", b"", qos=1, retain=True)  # clears it again
    pub.stop()

    # The tick commits the batch while the broker runs.
    assert wait_until(lambda: len(rows(db, "SELECT topic FROM retains")) == 2, timeout=5), b.log()

    b = restart(broker_factory, b, db)
    assert sorted(rows(db, "SELECT topic FROM retains")) == [("r/one",), ("r/two/deep",)]
    base = {r[0]: r[1:] for r in rows(db, "SELECT topic, payload, payloadlen, qos, retain, properties FROM base_msgs")}
    assert base["r/one"][:4] == (b"first", 5, 1, 1)
    assert base["r/two/deep"][:4] == (b"second", 6, 0, 1)
    assert base["r/two/deep"][4] is None
    assert '"content-type"' in base["r/one"][4] and '"000AFF"' in base["r/one"][4]
    assert restored(b, "retained messages", 2), b.log()

    sub = Peer(b.port, "sub", protocol=mqtt.MQTTv5).start()
    sub.subscribe("r/#", qos=1)
    got = {m.topic: m for m in sub.drain(2)}
    sub.expect_none()
    assert got["r/one"].payload == b"first" and got["r/one"].retain
    assert got["r/one"].properties.ContentType == "text/plain"
    assert got["r/one"].properties.CorrelationData == b"\x00\x0a\xff"
    assert got["r/one"].properties.UserProperty == [("k", "v")]
    assert got["r/two/deep"].payload == b"second"
    sub.stop()


def test_session_with_subscriptions_and_queued_messages_survives_restart(broker_factory, tmp_path):
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    keeper = Peer(b.port, "keeper", clean=False).start()
    assert keeper.subscribe("q/#", qos=2) == [2]
    assert keeper.subscribe("other/+", qos=1) == [1]
    keeper.stop()

    pub = Peer(b.port, "pub").start()
    pub.publish("q/a", b"m0", qos=1)
    pub.publish("q/b", b"m1", qos=2)
    pub.publish("other/x", b"m2", qos=2)  # downgraded to the subscription's QoS 1
    pub.publish("q/c", b"m3", qos=0)  # QoS 0 is not kept for offline sessions by default
    pub.stop()

    b = restart(broker_factory, b, db)
    assert rows(db, "SELECT client_id, session_expiry_interval FROM clients")[0][0] == "keeper"
    assert sorted(rows(db, "SELECT client_id, topic, subscription_options FROM subscriptions")) == [
        ("keeper", "other/+", 1), ("keeper", "q/#", 2)]
    queued = rows(db, "SELECT c.client_id, b.payload, c.qos, c.direction FROM client_msgs c "
                      "JOIN base_msgs b ON b.store_id = c.store_id ORDER BY c.rowid")
    assert queued == [("keeper", b"m0", 1, 1), ("keeper", b"m1", 2, 1), ("keeper", b"m2", 1, 1)]
    assert restored(b, "clients", 1) and restored(b, "subscriptions", 2), b.log()
    assert restored(b, "client messages", 3), b.log()

    back = Peer(b.port, "keeper", clean=False).start()
    assert back.connack[0]["session present"] == 1
    # paho hands a QoS 2 message over only after its PUBREL, so arrival order is not compared here.
    got = back.drain(3)
    assert sorted((m.payload, m.qos) for m in got) == [(b"m0", 1), (b"m1", 2), (b"m2", 1)]
    back.expect_none()

    # The subscriptions came back too: new messages arrive without a new SUBSCRIBE.
    pub = Peer(b.port, "pub2").start()
    pub.publish("other/y", b"after", qos=1)
    assert back.get().payload == b"after"
    pub.stop()
    back.stop()

    # Delivered messages leave the queue table, and their stored messages go with them.
    assert b.stop() == 0, b.log()
    assert rows(db, "SELECT count(*) FROM client_msgs") == [(0,)]
    assert rows(db, "SELECT count(*) FROM base_msgs") == [(0,)]


def test_v5_session_keeps_identifier_and_expiry_and_clean_start_drops_it(broker_factory, tmp_path):
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    s = Peer(b.port, "v5keeper", protocol=mqtt.MQTTv5, clean=False, session_expiry=3600).start()
    props = Properties(PacketTypes.SUBSCRIBE)
    props.SubscriptionIdentifier = 42
    s.subscribe("v/+", qos=1, props=props)
    s.stop()
    pub = Peer(b.port, "pub").start()
    pub.publish("v/a", b"queued", qos=1)
    pub.stop()

    b = restart(broker_factory, b, db)
    (expiry_interval, expiry_time), = rows(db, "SELECT session_expiry_interval, session_expiry_time FROM clients")
    assert expiry_interval == 3600 and expiry_time > 0
    assert rows(db, "SELECT subscription_identifier FROM subscriptions") == [(42,)]
    back = Peer(b.port, "v5keeper", protocol=mqtt.MQTTv5, clean=False, session_expiry=3600).start()
    assert back.connack[0]["session present"] == 1
    m = back.get()
    assert m.payload == b"queued" and m.properties.SubscriptionIdentifier == [42]
    back.stop()

    # A clean start ends the old session: its rows go.
    fresh = Peer(b.port, "v5keeper", protocol=mqtt.MQTTv5, clean=True, session_expiry=0).start()
    fresh.stop()
    assert b.stop() == 0, b.log()
    for table in ["clients", "subscriptions", "client_msgs", "wills"]:
        assert rows(db, f"SELECT count(*) FROM {table}") == [(0,)], table


def test_will_of_lost_session_is_kept(broker_factory, tmp_path):
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    c = mqtt.Client(client_id="willer", protocol=mqtt.MQTTv5)
    will_props = Properties(PacketTypes.WILLMESSAGE)
    will_props.WillDelayInterval = 3600
    will_props.UserProperty = [("why", "lost")]
    c.will_set("w/willer", b"gone", qos=1, retain=False, properties=will_props)
    props = Properties(PacketTypes.CONNECT)
    props.SessionExpiryInterval = 3600
    c.connect("127.0.0.1", b.port, clean_start=False, properties=props)
    c.loop_start()
    assert wait_until(c.is_connected)
    assert wait_until(lambda: rows(db, "SELECT count(*) FROM wills") == [(1,)], timeout=5), b.log()
    drop_connection(c)
    # The lost connection arms session expiry and the will delay: the client row gets its due time.
    assert wait_until(lambda: rows(db, "SELECT session_expiry_time FROM clients")[0][0] > 0, timeout=5), b.log()

    # A crash: a broker that stops normally sends every will before it exits.
    b.kill()
    b = start(broker_factory, db)
    ((topic, payload, payloadlen, qos, retain, properties),) = rows(
        db, "SELECT topic, payload, payloadlen, qos, retain, properties FROM wills WHERE client_id = 'willer'")
    assert (topic, payload, payloadlen, qos, retain) == ("w/willer", b"gone", 4, 1, 0)
    assert '"why"' in properties
    (delay,), = rows(db, "SELECT will_delay_interval FROM clients WHERE client_id = 'willer'")
    assert delay == 3600
    assert restored(b, "will messages", 1), b.log()

    # Still delayed after the restart: nothing is published at start-up.
    watcher = Peer(b.port, "watcher").start()
    watcher.subscribe("w/#", qos=1)
    watcher.expect_none()
    watcher.stop()


def test_restored_wills_without_session_or_delay_are_published(broker_factory, tmp_path):
    """Wills whose client row is missing, or has neither expiry time nor will delay, are due at start-up."""
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    assert b.stop() == 0, b.log()
    with sqlite3.connect(db) as con:
        con.execute("INSERT INTO clients (client_id, will_delay_time, session_expiry_time, listener_port, "
                    "max_packet_size, max_qos, retain_available, session_expiry_interval, will_delay_interval) "
                    "VALUES ('nodelay', 0, 0, 0, 0, 2, 1, 0, 0), ('later', 0, 4102444800, 0, 0, 2, 1, 3600, 3600)")
        wills = [("orphan", b"o", "w/orphan"), ("nodelay", b"n", "w/nodelay"), ("later", b"l", "w/later")]
        con.executemany("INSERT INTO wills (client_id, payload, topic, payloadlen, qos, retain, properties) "
                        "VALUES (?, ?, ?, 1, 1, 1, NULL)", wills)

    b = start(broker_factory, db)
    assert restored(b, "will messages", 3), b.log()
    watcher = Peer(b.port, "watcher").start()
    watcher.subscribe("w/#", qos=1)
    got = {m.topic: m.payload for m in watcher.drain(2)}
    watcher.expect_none()
    assert got == {"w/orphan": b"o", "w/nodelay": b"n"}
    watcher.stop()


AWKWARD = [
    "it's",
    'say "hi"',
    "x'); DROP TABLE clients;--",
    "100% _under_ \\back",
    "ünïcödé ☃",
]


@pytest.mark.parametrize("name", AWKWARD)
def test_quotes_and_sql_metacharacters_round_trip(broker_factory, tmp_path, name):
    db = tmp_path / "store.sqlite3"
    topic = f"t/{name}/end"
    b = start(broker_factory, db)
    keeper = Peer(b.port, name, clean=False).start()
    keeper.subscribe(topic, qos=1)
    keeper.stop()
    pub = Peer(b.port, "pub").start()
    pub.publish(topic, name.encode(), qos=1, retain=True)
    pub.stop()

    b = restart(broker_factory, b, db)
    assert rows(db, "SELECT client_id FROM clients") == [(name,)]
    assert rows(db, "SELECT client_id, topic FROM subscriptions") == [(name, topic)]
    assert rows(db, "SELECT topic FROM retains") == [(topic,)]
    assert rows(db, "SELECT client_id FROM client_msgs") == [(name,)]

    back = Peer(b.port, name, clean=False).start()
    assert back.connack[0]["session present"] == 1
    m = back.get()
    assert (m.topic, m.payload) == (topic, name.encode())
    back.stop()


def hex_value(chars):
    return '[{"identifier":"correlation-data","value":"' + ("ab" * chars)[:chars] + '"}]'


@pytest.mark.parametrize("json_text, expected, warning", [
    # Binary properties are hexadecimal digits, either case.
    ('[{"identifier":"correlation-data","value":"0aFF"}]', {"CorrelationData": b"\x0a\xff"}, None),
    (hex_value(131071), {"CorrelationData": b"\xab" * 65535}, None),
    (hex_value(131072), {}, "Ignoring binary property whilst restoring, value is too large"),
    ('[]', {}, None),
    ('{"identifier":"content-type","value":"x"}', {}, None),
    ('[{"identifier":"no-such-thing","value":1},{"identifier":"content-type","value":"kept"}]',
     {"ContentType": "kept"}, "Ignoring property whilst restoring, unknown identifier"),
    ('[{"identifier":"content-type","value":5}]', {},
     "Ignoring string property whilst restoring, value is incorrect type"),
    ('[{"identifier":"user-property","value":"v"}]', {}, "name is missing or incorrect type"),
    ('[{"value":"v"}]', {}, "invalid identifier / value"),
    ('not json', {}, None),
], ids=["hex", "hex-131071", "hex-131072", "empty-array", "object", "unknown-skipped", "wrong-type",
        "pair-without-name", "no-identifier", "not-json"])
def test_properties_column_is_rebuilt(broker_factory, tmp_path, json_text, expected, warning):
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    assert b.stop() == 0, b.log()
    with sqlite3.connect(db) as con:
        con.execute("INSERT INTO base_msgs (store_id, expiry_time, topic, payload, payloadlen, source_mid, "
                    "source_port, qos, retain, properties) VALUES (7, 0, 'p/t', x'41', 1, 0, 0, 0, 1, ?)",
                    (json_text,))
        con.execute("INSERT INTO retains (topic, store_id) VALUES ('p/t', 7)")

    b = start(broker_factory, db)
    assert restored(b, "base messages", 1) and restored(b, "retained messages", 1), b.log()
    if warning:
        assert warning in b.log()
    sub = Peer(b.port, "sub", protocol=mqtt.MQTTv5).start()
    sub.subscribe("p/t", qos=1)
    m = sub.get()
    assert m.payload == b"A"
    for name in ["CorrelationData", "ContentType", "UserProperty"]:
        assert getattr(m.properties, name, None) == expected.get(name), name
    sub.stop()


def test_payload_length_beyond_blob_is_refused(broker_factory, tmp_path):
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    assert b.stop() == 0, b.log()
    with sqlite3.connect(db) as con:
        con.execute("INSERT INTO base_msgs (store_id, expiry_time, topic, payload, payloadlen, source_mid, "
                    "source_port, qos, retain) VALUES (1, 0, 'a', x'41', 4096, 0, 0, 0, 1), "
                    "(2, 0, 'b', NULL, 3, 0, 0, 0, 1)")
        con.execute("INSERT INTO wills (client_id, payload, topic, payloadlen, qos, retain) "
                    "VALUES ('w', x'41', 'w/t', 100, 0, 0)")
    b = start(broker_factory, db)
    assert restored(b, "base messages", 0, failed=2), b.log()
    assert restored(b, "will messages", 0, failed=1), b.log()


def make_foreign(path):
    with sqlite3.connect(path) as con:
        con.execute("CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT)")
        con.execute("INSERT INTO accounts (name) VALUES ('alice')")


def make_newer(path):
    with sqlite3.connect(path) as con:
        con.execute("CREATE TABLE base_msgs (store_id INTEGER)")
        con.execute("PRAGMA application_id = %d" % 0x43564C53)
        con.execute("PRAGMA user_version = 99")


def make_damaged(path, broker_factory):
    b = start(broker_factory, path)
    pub = Peer(b.port, "pub").start()
    for i in range(200):
        pub.publish(f"d/{i}", b"x" * 200, qos=0, retain=True)
    pub.stop()
    assert b.stop() == 0, b.log()
    data = bytearray(path.read_bytes())
    assert len(data) > 8192
    # Scribble over the second page onwards (the first holds the header and schema).
    for i in range(4096, len(data) - 100, 997):
        data[i:i + 64] = b"\xff" * 64
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("kind, message", [
    ("garbage", "file is not a database"),
    ("foreign", "it is not a Corvelane persistence database"),
    ("newer", "table layout version 99 is newer than 1"),
    ("damaged", "is damaged"),
])
def test_unusable_database_stops_start_up_and_is_kept(broker_factory, tmp_path, kind, message):
    db = tmp_path / "store.sqlite3"
    if kind == "garbage":
        db.write_bytes(b"this is not an SQLite file at all, just text" * 100)
    elif kind == "foreign":
        make_foreign(db)
    elif kind == "newer":
        make_newer(db)
    else:
        make_damaged(db, broker_factory)
    before = db.read_bytes()
    b = start(broker_factory, db, wait=False, check_exit=False)
    assert b.wait(10) != 0, b.log()
    assert message in b.log(), b.log()
    assert "Error: Plugin returned" in b.log(), b.log()
    assert db.read_bytes() == before


@pytest.mark.parametrize("option, message", [
    ("plugin_opt_flush_period soon", 'Invalid flush_period "soon"'),
    ("plugin_opt_sync sometimes", 'Invalid sync "sometimes"'),
])
def test_bad_options_stop_start_up(broker_factory, tmp_path, option, message):
    b = broker_factory(config=store_config(tmp_path / "s.sqlite3", [option]), wait=False, check_exit=False)
    assert b.wait(10) != 0
    assert message in b.log(), b.log()


def test_persistence_file_and_plugin_exclude_each_other(broker_factory, tmp_path):
    b = broker_factory(config=["persistence true", f"persistence_location {tmp_path}"]
                       + store_config(tmp_path / "s.sqlite3"), wait=False, check_exit=False)
    assert b.wait(10) != 0
    assert "cannot be used together" in b.log(), b.log()


@pytest.mark.parametrize("protocol, expiry", [(mqtt.MQTTv311, None), (mqtt.MQTTv5, 3600)], ids=["v311", "v5"])
def test_session_still_connected_at_shutdown_survives(broker_factory, tmp_path, protocol, expiry):
    """The broker announces nothing while it shuts down, so these rows carry no expiry time."""
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    online = Peer(b.port, "online", protocol=protocol, clean=False, session_expiry=expiry).start()
    online.subscribe("o/#", qos=1)
    b = restart(broker_factory, b, db)
    online.c.loop_stop()
    assert restored(b, "clients", 1), b.log()
    assert "Expiring client online" not in b.log()
    back = Peer(b.port, "online", protocol=protocol, clean=False, session_expiry=expiry).start()
    assert back.connack[0]["session present"] == 1
    back.stop()


def test_bad_client_row_does_not_stop_the_restore(broker_factory, tmp_path):
    """A client row the broker refuses is counted as failed; the sessions' other rows still come back."""
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    keeper = Peer(b.port, "keeper", clean=False).start()
    keeper.subscribe("k/#", qos=1)
    keeper.stop()
    assert b.stop() == 0, b.log()
    with sqlite3.connect(db) as con:
        # Inserted last, so it is also the last row read.
        con.execute("INSERT INTO clients (client_id, session_expiry_interval) VALUES (NULL, 60)")

    b = start(broker_factory, db)
    assert restored(b, "clients", 1, failed=1), b.log()
    assert restored(b, "subscriptions", 1), b.log()
    back = Peer(b.port, "keeper", clean=False).start()
    assert back.connack[0]["session present"] == 1
    pub = Peer(b.port, "pub").start()
    pub.publish("k/x", b"still subscribed", qos=1)
    assert back.get().payload == b"still subscribed"
    pub.stop()
    back.stop()


# ---- in-flight state and acknowledgements across a restart ---------------------------------------

def raw_session(port, client_id, version, will=None, will_props=b"", expiry=3600):
    """A raw connection that starts or resumes a persistent session; (connection, session present)."""
    raw = cr.Raw(port)
    props = cr.prop_u32(17, expiry) if version == 5 else None
    raw.send(cr.connect(client_id, version=version, clean=False, props=props, will=will, will_props=will_props))
    present, rc, _ = cr.read_connack(raw, v5=version == 5)
    assert rc == 0
    return raw, present


def next_packet(raw, v5):
    """("PUBLISH", topic, payload, qos, dup, mid) or (name, mid) for the acknowledgements."""
    cmd, body = raw.read_packet()
    if cmd & 0xF0 == 0x30:
        qos = (cmd >> 1) & 3
        n = struct.unpack("!H", body[:2])[0]
        topic, pos, mid = body[2:2 + n].decode(), 2 + n, 0
        if qos:
            mid = struct.unpack("!H", body[pos:pos + 2])[0]
            pos += 2
        if v5:
            _, pos = cr.read_block(body, pos)
        return ("PUBLISH", topic, body[pos:], qos, bool(cmd & 0x08), mid)
    names = {0x40: "PUBACK", 0x50: "PUBREC", 0x62: "PUBREL", 0x70: "PUBCOMP"}
    assert cmd in names, "unexpected packet %02X" % cmd
    return (names[cmd], struct.unpack("!H", body[:2])[0])


def ack(raw, kind, mid):
    raw.send(cr.packet({"PUBACK": 0x40, "PUBREC": 0x50, "PUBCOMP": 0x70}[kind], struct.pack("!H", mid)))


def expect_quiet(raw, wait=0.5):
    try:
        cmd, body = raw.read_packet(wait)
    except (socket.timeout, TimeoutError):
        return
    raise AssertionError("unexpected packet %02X %r" % (cmd, body))


def client_msg_states(db):
    return [r[0] for r in rows(db, "SELECT state FROM client_msgs ORDER BY rowid")]


# Message states as the queue tables record them.
WAIT_FOR_PUBACK, WAIT_FOR_PUBREC, WAIT_FOR_PUBCOMP = 3, 5, 9


@pytest.mark.parametrize("stop", ["sigterm", "kill"])
@pytest.mark.parametrize("version", [4, 5], ids=["v311", "v5"])
def test_in_flight_messages_resume_where_they_stopped(broker_factory, tmp_path, version, stop):
    """A QoS 2 message past PUBREC gets its PUBREL, unacknowledged ones come again with DUP set."""
    db = tmp_path / "store.sqlite3"
    v5 = version == 5
    b = start(broker_factory, db)
    raw, _ = raw_session(b.port, "flight", version)
    cr.subscribe(raw, "f/#", qos=2, v5=v5)
    pub = Peer(b.port, "pub").start()
    pub.publish("f/released", b"r", qos=2)
    pub.publish("f/unacked2", b"u2", qos=2)
    pub.publish("f/unacked1", b"u1", qos=1)
    pub.stop()
    first = {p[1]: p for p in (next_packet(raw, v5) for _ in range(3))}
    assert not any(p[4] for p in first.values())
    mids = {topic: p[5] for topic, p in first.items()}
    ack(raw, "PUBREC", mids["f/released"])
    assert next_packet(raw, v5) == ("PUBREL", mids["f/released"])
    # What a kill keeps is what the last flush wrote.
    assert wait_until(lambda: client_msg_states(db) == [WAIT_FOR_PUBCOMP, WAIT_FOR_PUBREC, WAIT_FOR_PUBACK]), \
        client_msg_states(db)
    if stop == "kill":
        b.kill()
    else:
        assert b.stop() == 0, b.log()
    raw.close()

    b = start(broker_factory, db)
    assert restored(b, "client messages", 3), b.log()
    raw, present = raw_session(b.port, "flight", version)
    assert present == 1
    assert [next_packet(raw, v5) for _ in range(3)] == [
        ("PUBREL", mids["f/released"]),
        ("PUBLISH", "f/unacked2", b"u2", 2, True, mids["f/unacked2"]),
        ("PUBLISH", "f/unacked1", b"u1", 1, True, mids["f/unacked1"]),
    ]
    ack(raw, "PUBCOMP", mids["f/released"])
    ack(raw, "PUBREC", mids["f/unacked2"])
    assert next_packet(raw, v5) == ("PUBREL", mids["f/unacked2"])
    ack(raw, "PUBCOMP", mids["f/unacked2"])
    ack(raw, "PUBACK", mids["f/unacked1"])
    expect_quiet(raw)
    # New messages take packet identifiers that are not in use.
    pub = Peer(b.port, "pub").start()
    pub.publish("f/new", b"n", qos=1)
    pub.stop()
    new = next_packet(raw, v5)
    assert new[:5] == ("PUBLISH", "f/new", b"n", 1, False)
    ack(raw, "PUBACK", new[5])
    expect_quiet(raw)
    raw.close()
    assert b.stop() == 0, b.log()
    assert rows(db, "SELECT count(*) FROM client_msgs") == [(0,)]


@pytest.mark.parametrize("qos, states_after_ack, expected", [
    # PUBACK of the first copy: only the second is still owed.
    (1, [WAIT_FOR_PUBACK], lambda m1, m2: [("PUBLISH", "a/x", b"both", 1, True, m2)]),
    # PUBREC of the first copy moves only that one on.
    (2, [WAIT_FOR_PUBCOMP, WAIT_FOR_PUBREC],
     lambda m1, m2: [("PUBREL", m1), ("PUBLISH", "a/x", b"both", 2, True, m2)]),
], ids=["puback", "pubrec"])
def test_acknowledging_one_copy_leaves_the_other(broker_factory, tmp_path, qos, states_after_ack, expected):
    """Overlapping subscriptions give an MQTT 5 client two copies of one stored message."""
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    raw, _ = raw_session(b.port, "twice", 5)
    cr.subscribe(raw, "a/#", qos=qos, v5=True, mid=1)
    cr.subscribe(raw, "a/+", qos=qos, v5=True, mid=2)
    pub = Peer(b.port, "pub").start()
    pub.publish("a/x", b"both", qos=qos)
    pub.stop()
    m1, m2 = [next_packet(raw, True)[5] for _ in range(2)]
    assert m1 != m2
    ack(raw, "PUBACK" if qos == 1 else "PUBREC", m1)
    if qos == 2:
        assert next_packet(raw, True) == ("PUBREL", m1)
    assert wait_until(lambda: client_msg_states(db) == states_after_ack), client_msg_states(db)
    assert b.stop() == 0, b.log()
    raw.close()

    b = start(broker_factory, db)
    raw, present = raw_session(b.port, "twice", 5)
    assert present == 1
    want = expected(m1, m2)
    assert [next_packet(raw, True) for _ in want] == want
    expect_quiet(raw)
    raw.close()


# ---- wills --------------------------------------------------------------------------------------

WILL = ("w/dev", b"DEAD", 1, True)


def wills(db):
    return rows(db, "SELECT client_id FROM wills")


def will_client(port, client_id, version, clean, expiry):
    raw = cr.Raw(port)
    props = cr.prop_u32(17, expiry) if version == 5 and expiry else None
    raw.send(cr.connect(client_id, version=version, clean=clean, will=WILL, props=props))
    _, rc, _ = cr.read_connack(raw, v5=version == 5)
    assert rc == 0
    return raw


def end_with_disconnect(b, raw, version):
    raw.send(cr.packet(0xE0, b"\x00" if version == 5 else b""))
    assert raw.closed()


def end_with_lost_connection(b, raw, version):
    raw.close()


def end_with_take_over(b, raw, version):
    # The same id connects again, without a will.
    again = cr.Raw(b.port)
    again.send(cr.connect("willer", version=version, clean=True))
    cr.read_connack(again, v5=version == 5)
    assert raw.closed()
    again.send(cr.packet(0xE0, b"\x00" if version == 5 else b""))
    assert again.closed()


@pytest.mark.parametrize("version, clean, expiry, end, sent", [
    (4, True, None, end_with_disconnect, False),
    (4, False, None, end_with_disconnect, False),
    (5, True, 0, end_with_disconnect, False),
    (5, False, 3600, end_with_disconnect, False),
    (4, True, None, end_with_lost_connection, True),
    (5, True, 0, end_with_lost_connection, True),
    (4, True, None, end_with_take_over, True),
    (4, True, None, None, True),  # still connected: the broker sends it as it shuts down
    (5, False, 3600, None, True),
], ids=["v311-disconnect", "v311-session-disconnect", "v5-disconnect", "v5-session-disconnect",
        "v311-lost", "v5-lost", "v311-taken-over", "v311-shutdown", "v5-session-shutdown"])
def test_will_sent_or_discarded_is_not_restored(broker_factory, tmp_path, version, clean, expiry, end, sent):
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    raw = will_client(b.port, "willer", version, clean, expiry)
    assert wait_until(lambda: wills(db) == [("willer",)]), b.log()
    if end:
        end(b, raw, version)
        assert wait_until(lambda: wills(db) == []), b.log()

    b = restart(broker_factory, b, db)
    raw.close()
    assert wills(db) == []
    assert restored(b, "will messages", 0), b.log()
    # The retained will is there exactly when it was sent before the restart.
    watcher = Peer(b.port, "watcher").start()
    watcher.subscribe("w/#", qos=1)
    if sent:
        m = watcher.get()
        assert (m.topic, m.payload, m.retain) == ("w/dev", b"DEAD", True)
    watcher.expect_none()
    watcher.stop()


def test_will_published_at_start_up_is_published_once(broker_factory, tmp_path):
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    assert b.stop() == 0, b.log()
    with sqlite3.connect(db) as con:
        con.execute("INSERT INTO wills (client_id, payload, topic, payloadlen, qos, retain, properties) "
                    "VALUES ('orphan', x'4f', 'w/orphan', 1, 1, 1, NULL)")

    b = start(broker_factory, db)
    assert restored(b, "will messages", 1), b.log()
    assert wait_until(lambda: wills(db) == []), b.log()
    # Clear the retained copy: a second publication would bring it back.
    pub = Peer(b.port, "pub").start()
    pub.publish("w/orphan", b"", qos=1, retain=True)
    pub.stop()

    b = restart(broker_factory, b, db)
    assert restored(b, "will messages", 0), b.log()
    watcher = Peer(b.port, "watcher").start()
    watcher.subscribe("w/#", qos=1)
    watcher.expect_none()
    watcher.stop()


@pytest.mark.parametrize("lost_before_crash", [False, True], ids=["connected-at-crash", "lost-before-crash"])
def test_will_after_kill_keeps_its_delay_and_expiry(broker_factory, tmp_path, lost_before_crash):
    """The session lasts 120 s, the will is delayed a few seconds and expires 300 s after it is sent."""
    db = tmp_path / "store.sqlite3"
    delay = 6 if lost_before_crash else 1
    b = start(broker_factory, db)
    will_props = cr.prop_u32(24, delay) + cr.prop_u32(2, 300)
    raw, _ = raw_session(b.port, "delayed", 5, will=("w/delayed", b"late", 1, True), will_props=will_props,
                         expiry=120)
    assert wait_until(lambda: wills(db) == [("delayed",)]), b.log()
    if lost_before_crash:
        raw.close()
        assert wait_until(lambda: rows(db, "SELECT will_delay_time FROM clients")[0][0] > 0), b.log()
    b.kill()
    raw.close()

    b = start(broker_factory, db)
    assert restored(b, "will messages", 1), b.log()
    watcher = Peer(b.port, "watcher", protocol=mqtt.MQTTv5).start()
    watcher.subscribe("w/#", qos=1)
    # Well before the session would expire.
    m = watcher.get(timeout=delay + 10)
    assert (m.topic, m.payload) == ("w/delayed", b"late")
    assert 0 < m.properties.MessageExpiryInterval <= 300
    watcher.expect_none()
    watcher.stop()


# ---- a database others use too ------------------------------------------------------------------

def test_locked_database_neither_stalls_the_broker_nor_loses_messages(broker_factory, tmp_path):
    """Another process holds the write lock: publishes are still acknowledged at once, the failed
    write is reported, and everything acknowledged is written once the lock is gone."""
    db = tmp_path / "store.sqlite3"
    b = start(broker_factory, db)
    keeper = Peer(b.port, "keeper", clean=False).start()
    keeper.subscribe("busy/#", qos=1)
    keeper.stop()
    assert wait_until(lambda: rows(db, "SELECT count(*) FROM subscriptions") == [(1,)]), b.log()

    locker = sqlite3.connect(db, isolation_level=None, timeout=0)
    locker.execute("BEGIN IMMEDIATE")
    try:
        pub = Peer(b.port, "pub").start()
        sent = [pub.c.publish(f"busy/{i}", b"%d" % i, qos=1) for i in range(10)]
        # One deadline for all ten: a broker that waits on the lock for each write misses it.
        deadline = time.monotonic() + 5
        for info in sent:
            info.wait_for_publish(max(0.0, deadline - time.monotonic()))
        assert all(info.is_published() for info in sent)
        assert b.wait_for_log(r"sqlite: Unable to write \d+ changes to .*keeping them for the next flush"), b.log()
        pub.stop()
    finally:
        locker.execute("COMMIT")
        locker.close()
    assert b.wait_for_log(r"sqlite: Wrote \d+ held-back changes"), b.log()
    assert rows(db, "SELECT count(*) FROM client_msgs") == [(10,)]

    b = restart(broker_factory, b, db)
    back = Peer(b.port, "keeper", clean=False).start()
    assert sorted(m.payload for m in back.drain(10)) == sorted(b"%d" % i for i in range(10))
    back.expect_none()
    back.stop()


def test_database_in_use_by_another_broker_is_refused(broker_factory, tmp_path):
    db = tmp_path / "store.sqlite3"
    first = start(broker_factory, db)
    second = start(broker_factory, db, wait=False, check_exit=False)
    assert second.wait(10) != 0
    assert "is in use by another broker" in second.log(), second.log()
    # The first one is unaffected and keeps its state.
    pub = Peer(first.port, "pub").start()
    pub.publish("kept", b"yes", qos=1, retain=True)
    pub.stop()
    first = restart(broker_factory, first, db)
    assert restored(first, "retained messages", 1), first.log()


@pytest.mark.parametrize("existing", [False, True], ids=["new", "world-readable"])
def test_database_files_are_owner_only(broker_factory, tmp_path, existing):
    db = tmp_path / "store.sqlite3"
    if existing:
        b = start(broker_factory, db)
        assert b.stop() == 0, b.log()
        os.chmod(db, 0o644)
    old = os.umask(0o022)
    try:
        b = start(broker_factory, db)
    finally:
        os.umask(old)
    pub = Peer(b.port, "pub").start()
    pub.publish("secret", b"payload", qos=1, retain=True)
    pub.stop()
    companions = [db, tmp_path / "store.sqlite3-wal", tmp_path / "store.sqlite3-shm"]
    assert wait_until(lambda: all(p.exists() for p in companions)), b.log()
    assert {p.name: oct(p.stat().st_mode & 0o777) for p in companions} == {p.name: "0o600" for p in companions}


@pytest.mark.parametrize("target_exists", [False, True], ids=["dangling", "to-database"])
def test_symlinked_database_file_is_refused(broker_factory, tmp_path, target_exists):
    if os.environ.get("CORVELANE_UNSAFE_ALLOW_SYMLINKS") is not None:
        pytest.skip("symbolic links are allowed in this environment")
    real = tmp_path / "real.sqlite3"
    if target_exists:
        b = start(broker_factory, real)
        assert b.stop() == 0, b.log()
    before = real.read_bytes() if target_exists else None
    link = tmp_path / "link.sqlite3"
    link.symlink_to(real)
    b = start(broker_factory, link, wait=False, check_exit=False)
    assert b.wait(10) != 0
    assert "is a symbolic link" in b.log(), b.log()
    assert (real.read_bytes() if real.exists() else None) == before
