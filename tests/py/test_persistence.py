"""The persistence file: broker state survives a restart, a broken file stops start-up without
being overwritten, and corvelane_db_dump prints a saved file."""

import json
import re
import os
import shutil
import tempfile
import signal
import socket
import struct
import subprocess

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.properties import Properties
from paho.mqtt.packettypes import PacketTypes

import connect_raw as cr
from conftest import program, wait_until
from pubsub_helpers import Peer

MAGIC = b"\x00\xb5\x00corvelane db"


def persist_config(db_dir, extra=()):
    return ["persistence true", f"persistence_location {db_dir}", "persistence_file state.db", *extra]


def restart(broker_factory, b, db_dir, extra=(), **kwargs):
    assert b.stop() == 0, b.log()
    assert (db_dir / "state.db").exists(), b.log()
    return broker_factory(config=persist_config(db_dir, extra), **kwargs)


def publish_all(b, client_id, items, protocol=mqtt.MQTTv311):
    """Publishes (topic, payload, qos) items and disconnects once the broker has read them all."""
    pub = Peer(b.port, client_id, protocol=protocol).start()
    for topic, payload, qos in items:
        pub.publish(topic, payload, qos=qos)
    pub.stop()
    # QoS 0 has no acknowledgement: the broker's note of the DISCONNECT says it read what came before.
    assert b.wait_for_log(r"Received DISCONNECT from %s\b" % client_id), b.log()


# How a persistent session is opened: 3.1.1 clean session 0, MQTT 5 with an expiry interval and
# either Clean Start (it only discards an earlier session, the new one still lasts).
SESSIONS = {
    "v311": dict(protocol=mqtt.MQTTv311, clean=False),
    "v5": dict(protocol=mqtt.MQTTv5, clean=False, session_expiry=3600),
    "v5-clean-start": dict(protocol=mqtt.MQTTv5, clean=True, session_expiry=3600),
}


def test_retained_messages_survive_restart(broker_factory, tmp_path):
    b = broker_factory(config=persist_config(tmp_path))
    pub = Peer(b.port, "pub").start()
    pub.publish("r/one", b"first", qos=1, retain=True)
    pub.publish("r/two/deep", b"second", qos=0, retain=True)
    pub.publish("/lead", b"slash", qos=1, retain=True)
    pub.stop()

    b = restart(broker_factory, b, tmp_path)
    assert b.wait_for_log(r"Restored 3 retained messages"), b.log()
    sub = Peer(b.port, "sub").start()
    sub.subscribe("#", qos=1)
    got = {m.topic: (m.payload, m.retain) for m in sub.drain(3)}
    assert got == {"r/one": (b"first", True), "r/two/deep": (b"second", True), "/lead": (b"slash", True)}
    sub.stop()


def test_session_with_subscriptions_and_queued_messages_survives_restart(broker_factory, tmp_path):
    b = broker_factory(config=persist_config(tmp_path))
    offline = Peer(b.port, "keeper", clean=False).start()
    assert offline.subscribe("q/#", qos=1) == [1]
    offline.stop()

    pub = Peer(b.port, "pub").start()
    for i in range(3):
        pub.publish("q/x", b"m%d" % i, qos=1)
    pub.stop()

    b = restart(broker_factory, b, tmp_path)
    assert b.wait_for_log(r"Restored 1 clients"), b.log()
    back = Peer(b.port, "keeper", clean=False).start()
    assert back.connack[0]["session present"] == 1
    assert [m.payload for m in back.drain(3)] == [b"m0", b"m1", b"m2"]
    back.expect_none()

    # The subscription came back too: new messages reach the session without a new SUBSCRIBE.
    pub = Peer(b.port, "pub2").start()
    pub.publish("q/y", b"after", qos=1)
    assert back.get().payload == b"after"
    pub.stop()
    back.stop()


@pytest.mark.parametrize("qos", [0, 1, 2])
@pytest.mark.parametrize("session", SESSIONS, ids=list(SESSIONS))
def test_restored_session_gets_messages_from_before_and_after_restart(broker_factory, tmp_path, session, qos):
    extra = ["qos0_queueing true"] if qos == 0 else []
    b = broker_factory(config=persist_config(tmp_path, extra))
    s = Peer(b.port, "offline-sub", **SESSIONS[session]).start()
    assert s.subscribe("t/#", qos=qos) == [qos]
    s.stop()
    publish_all(b, "pub-before", [("t/before", b"b%d" % i, qos) for i in range(3)])

    b = restart(broker_factory, b, tmp_path, extra)
    assert b.wait_for_log(r"Restored 1 clients"), b.log()
    publish_all(b, "pub-after", [("t/after", b"a%d" % i, qos) for i in range(3)])
    back = Peer(b.port, "offline-sub", **dict(SESSIONS[session], clean=False)).start()
    assert back.connack[0]["session present"] == 1
    got = back.drain(6)
    assert [m.payload for m in got] == [b"b0", b"b1", b"b2", b"a0", b"a1", b"a2"]
    assert {m.qos for m in got} == {qos}
    back.expect_none(0.2)
    back.stop()
    assert "being dropped" not in b.log()


def test_shared_subscription_survives_restart(broker_factory, tmp_path):
    b = broker_factory(config=persist_config(tmp_path))
    s = Peer(b.port, "sharer", protocol=mqtt.MQTTv5, clean=False, session_expiry=0xFFFFFFFF).start()
    assert s.subscribe("$share/g/sh/#", qos=1) == [1]
    assert s.subscribe("plain/#", qos=1) == [1]
    s.stop()

    b = restart(broker_factory, b, tmp_path)
    assert b.wait_for_log(r"Restored 2 subscriptions"), b.log()
    publish_all(b, "pub", [("sh/2", b"sh/2", 1), ("plain/1", b"plain/1", 1)])
    back = Peer(b.port, "sharer", protocol=mqtt.MQTTv5, clean=False, session_expiry=0xFFFFFFFF).start()
    assert back.connack[0]["session present"] == 1
    assert sorted(m.payload for m in back.drain(2)) == [b"plain/1", b"sh/2"]
    back.stop()


@pytest.mark.parametrize("failing_listener", ["port in use", "bad certificate"])
def test_listener_failure_after_restore_exits_cleanly(broker_factory, tmp_path, failing_listener):
    b = broker_factory(config=persist_config(tmp_path))
    s = Peer(b.port, "kept", clean=False).start()
    s.subscribe("a/#", qos=1)
    s.stop()
    assert b.stop() == 0, b.log()
    saved = (tmp_path / "state.db").read_bytes()

    busy = socket.socket()
    try:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        if failing_listener == "port in use":
            kwargs = dict(port=busy.getsockname()[1])
        else:
            (tmp_path / "bad.pem").write_text("not a certificate\n")
            kwargs = dict(listener_config=[f"certfile {tmp_path / 'bad.pem'}", f"keyfile {tmp_path / 'bad.pem'}"])
        b = broker_factory(config=persist_config(tmp_path), wait=False, check_exit=False, **kwargs)
        assert b.wait() == 1, b.log()
    finally:
        busy.close()
    assert "Restored 1 subscriptions" in b.log()
    assert "Sanitizer" not in b.log() and "runtime error" not in b.log(), b.log()
    assert (tmp_path / "state.db").read_bytes() == saved


def test_v5_session_keeps_subscription_identifier_and_expiry(broker_factory, tmp_path):
    b = broker_factory(config=persist_config(tmp_path))
    s = Peer(b.port, "v5keeper", protocol=mqtt.MQTTv5, clean=False, session_expiry=3600).start()
    props = Properties(PacketTypes.SUBSCRIBE)
    props.SubscriptionIdentifier = 42
    s.subscribe("v/+", qos=1, props=props)
    s.stop()
    pub = Peer(b.port, "pub").start()
    pub.publish("v/a", b"queued", qos=1)
    pub.stop()

    b = restart(broker_factory, b, tmp_path)
    back = Peer(b.port, "v5keeper", protocol=mqtt.MQTTv5, clean=False, session_expiry=3600).start()
    assert back.connack[0]["session present"] == 1
    m = back.get()
    assert m.payload == b"queued"
    assert m.properties.SubscriptionIdentifier == [42]
    back.stop()


def test_clean_session_is_not_saved(broker_factory, tmp_path):
    b = broker_factory(config=persist_config(tmp_path))
    c = Peer(b.port, "transient", clean=True).start()
    c.subscribe("t/#", qos=1)
    c.stop()
    b = restart(broker_factory, b, tmp_path)
    assert b.wait_for_log(r"Restored 0 clients"), b.log()
    assert b.wait_for_log(r"Restored 0 subscriptions"), b.log()


def test_broken_file_stops_start_up_and_is_kept(broker_factory, tmp_path):
    db_file = tmp_path / "state.db"
    cases = [
        (b"not a persistence file at all", "Unrecognised file format"),
        (MAGIC + b"\0\0\0\0" + struct.pack(">I", 9), "Unsupported persistent database format version 9"),
        # A base-message chunk that claims more body than the file holds.
        (MAGIC + b"\0\0\0\0" + struct.pack(">I", 6) + struct.pack(">II", 2, 5000) + b"\0" * 40, "truncated"),
    ]
    for content, message in cases:
        db_file.write_bytes(content)
        b = broker_factory(config=persist_config(tmp_path), wait=False, check_exit=False)
        assert b.wait(10) != 0
        assert message in b.log(), b.log()
        assert db_file.read_bytes() == content


def test_running_broker_saves_after_changes_and_on_sigusr1(broker_factory, tmp_path):
    db_file = tmp_path / "state.db"
    b = broker_factory(config=persist_config(tmp_path, ["autosave_on_changes true", "autosave_interval 2"]))
    assert not db_file.exists()
    s = Peer(b.port, "counted", clean=False).start()  # a persistent client connecting: one change
    s.subscribe("c/1", qos=1)  # a subscription: the second
    assert wait_until(db_file.exists, timeout=5), b.log()
    s.stop()

    db_file.unlink()
    b.signal(signal.SIGUSR1)
    assert wait_until(db_file.exists, timeout=5), b.log()
    out = run_dump("--stats", db_file)
    assert "DB_CHUNK_SUB:        1" in out.stdout


def test_sigkill_after_autosave_restores_exactly_that_save(broker_factory, tmp_path):
    db_file = tmp_path / "state.db"
    b = broker_factory(config=persist_config(tmp_path, ["autosave_interval 1"]))
    s = Peer(b.port, "killed", clean=False).start()
    s.subscribe("k/#", qos=1)
    s.stop()
    publish_all(b, "pub", [("k/%d" % i, b"m%d" % i, 1) for i in range(5)])
    # Two saves begun after the last change: the second one holds all of it and has completed its
    # rename by the time the third starts or the broker is killed (the rename is atomic either way).
    saves = len(re.findall(r"Saving in-memory database", b.log()))
    assert wait_until(lambda: len(re.findall(r"Saving in-memory database", b.log())) >= saves + 2, timeout=10), b.log()
    b.kill()
    stats = dict(line.split(":", 1) for line in run_dump("--stats", db_file).stdout.splitlines())
    saved = {k: int(v) for k, v in stats.items()}
    assert saved["DB_CHUNK_CLIENT_MSG"] == 5 and saved["DB_CHUNK_SUB"] == 1, saved

    b = broker_factory(config=persist_config(tmp_path))
    assert b.wait_for_log(r"Restored \d+ client messages"), b.log()
    restored = {k: int(v) for v, k in re.findall(r"Restored (\d+) (base messages|retained messages|clients|"
                                                 r"subscriptions|client messages)", b.log())}
    assert restored == {"base messages": saved["DB_CHUNK_BASE_MSG"], "retained messages": saved["DB_CHUNK_RETAIN"],
                        "clients": saved["DB_CHUNK_CLIENT"], "subscriptions": saved["DB_CHUNK_SUB"],
                        "client messages": saved["DB_CHUNK_CLIENT_MSG"]}
    back = Peer(b.port, "killed", clean=False).start()
    assert back.connack[0]["session present"] == 1
    assert [m.payload for m in back.drain(5)] == [b"m%d" % i for i in range(5)]
    back.expect_none(0.2)
    back.stop()


def test_empty_file_is_accepted(broker_factory, tmp_path):
    (tmp_path / "state.db").write_bytes(b"")
    b = broker_factory(config=persist_config(tmp_path))
    assert b.wait_for_log("Warning: Persistence file is empty."), b.log()


def chunk_offsets(content):
    """Start offsets of the chunks of a format 6 file (after the 23-byte file header)."""
    pos, out = 23, []
    while pos < len(content):
        out.append(pos)
        pos += 8 + struct.unpack(">I", content[pos + 4:pos + 8])[0]
    assert pos == len(content)
    return out


def test_cut_save_stops_start_up_and_is_kept(broker_factory, tmp_path):
    db_file = saved_file(broker_factory, tmp_path)
    saved = db_file.read_bytes()
    starts = chunk_offsets(saved)
    assert len(starts) >= 7
    # Cut where a chunk ends (nothing in the file says a chunk is missing but the END chunk), and
    # three bytes into a chunk header.
    cuts = sorted({p for s in starts[1:] for p in (s, s + 3)} | {23, 26, len(saved) - 3})
    for cut in cuts:
        db_file.write_bytes(saved[:cut])
        b = broker_factory(config=persist_config(tmp_path), wait=False, check_exit=False)
        assert b.wait(10) != 0, (cut, b.log())
        assert "Persistence file is truncated" in b.log(), (cut, b.log())
        assert db_file.read_bytes() == saved[:cut]
    db_file.write_bytes(saved)
    b = broker_factory(config=persist_config(tmp_path))
    assert b.wait_for_log(r"Restored 1 retained messages"), b.log()


def base_msg(store_id, topic, payload=b"p", props=b"", expiry_time=0):
    body = struct.pack("=Qq", store_id, expiry_time) + struct.pack(">IHHHHHBB", len(payload), 0, 0, 0, len(topic), 0, 1, 0)
    body += topic + payload + props
    return struct.pack(">II", 2, len(body)) + body


def client(client_id, expiry_time, interval):
    body = struct.pack("=q", expiry_time) + struct.pack(">IHHHH", interval, 0, len(client_id), 0, 0) + b"\0" * 4
    body += client_id
    return struct.pack(">II", 6, len(body)) + body


CFG = struct.pack(">II", 1, 16) + struct.pack("=Q", 9) + bytes([1, 8]) + b"\0" * 6
HEADER = MAGIC + b"\0\0\0\0" + struct.pack(">I", 6)
# A CFG chunk promising an END chunk, as every save of this broker writes, and that END chunk.
CFG_END = struct.pack(">II", 1, 16) + struct.pack("=Q", 9) + bytes([1, 8, 1]) + b"\0" * 5
END = struct.pack(">II", 7, 0)


def sub(client_id, topic, qos=1, options=0, identifier=0):
    body = struct.pack(">IHHBBxx", identifier, len(client_id), len(topic), qos, options) + client_id + topic
    return struct.pack(">II", 5, len(body)) + body


def client_msg(store_id, client_id, mid=1, qos=1, state=11):
    body = struct.pack("=Q", store_id) + struct.pack(">HHBBBB", mid, len(client_id), qos, state, 0, 1) + client_id
    return struct.pack(">II", 3, len(body)) + body


def retain(store_id):
    return struct.pack(">II", 4, 8) + struct.pack("=Q", store_id)


FLAGGED = HEADER + CFG_END


@pytest.mark.parametrize("content, message", [
    # Payload format indicator (property 1) with the value 0x41.
    (HEADER + CFG + base_msg(1, b"t") + base_msg(2, b"u", props=b"\x02\x01\x41"),
     "BASE_MSG chunk at byte 89: invalid property block"),
    (HEADER + CFG + base_msg(1, b"t/#"), "BASE_MSG chunk at byte 47: invalid topic"),
    (HEADER + CFG + client(b"c", -100, 60), "CLIENT chunk at byte 47: session expiry time before 1970"),
    # A SUB chunk whose client id (4 bytes) runs past the chunk and the file.
    (HEADER + CFG + struct.pack(">II", 5, 14) + struct.pack(">IHHBB", 0, 4, 0, 1, 0) + b"\0\0ab",
     "SUB chunk at byte 47: a string runs past the end of the file"),
    (HEADER + base_msg(1, b"t"), "truncated: it has no CFG chunk"),
    # Fields no SUBSCRIBE carries: every later save, or the next delivery, would fail on them.
    (FLAGGED + client(b"c", 0, 60) + sub(b"c", b"a/#", identifier=0xFF000000) + END,
     "SUB chunk at byte 80: subscription identifier out of range"),
    (FLAGGED + client(b"c", 0, 60) + sub(b"c", b"a/#", qos=3) + END, "SUB chunk at byte 80: QoS out of range"),
    (FLAGGED + client(b"c", 0, 60) + sub(b"c", b"a/#", options=0x30) + END,
     "SUB chunk at byte 80: invalid subscription options"),
    (FLAGGED + client(b"c", 0, 60) + sub(b"c", b"a/#", options=0x40) + END,
     "SUB chunk at byte 80: invalid subscription options"),
    # A topic alias and a subscription identifier belong to one connection or subscription.
    (FLAGGED + base_msg(1, b"t", props=b"\x03\x23\x00\x01") + END, "BASE_MSG chunk at byte 47: invalid property block"),
    (FLAGGED + base_msg(1, b"t", props=b"\x02\x0b\x01") + END, "BASE_MSG chunk at byte 47: invalid property block"),
    (FLAGGED + base_msg(1, b"t") + client(b"c", 0, 60) + client_msg(1, b"c", mid=0) + END,
     "CLIENT_MSG chunk at byte 122: invalid client message"),
    # References to what the file does not hold (a save writes the referenced chunk first).
    (FLAGGED + client(b"c", 0, 60) + client_msg(5, b"c") + END,
     "CLIENT_MSG chunk at byte 80: its message is not in the file"),
    (FLAGGED + retain(1) + base_msg(1, b"t") + END, "RETAIN chunk at byte 47: its message is not in the file"),
    (FLAGGED + sub(b"c", b"a/#") + END, "SUB chunk at byte 47: no CLIENT chunk before it for its client"),
    (FLAGGED + base_msg(1, b"t") + client_msg(1, b"c") + END,
     "CLIENT_MSG chunk at byte 89: no CLIENT chunk before it for its client"),
    # Repeated records: a repeated client message would be delivered twice.
    (FLAGGED + base_msg(1, b"t") + client(b"c", 0, 60) + client_msg(1, b"c") + client_msg(1, b"c") + END,
     "CLIENT_MSG chunk at byte 147: the same client message twice"),
    (FLAGGED + client(b"c", 0, 60) + client(b"c", 0, 60) + END,
     "CLIENT chunk at byte 80: a second CLIENT chunk for the same client"),
    (FLAGGED + client(b"c", 0, 60) + sub(b"c", b"a/#") + sub(b"c", b"a/#") + END,
     "SUB chunk at byte 104: a second SUB chunk for the same client and filter"),
    (FLAGGED + base_msg(1, b"t") + retain(1) + retain(1) + END,
     "RETAIN chunk at byte 105: a second retained message for the same topic"),
    (FLAGGED + base_msg(1, b"t") + base_msg(1, b"t") + END,
     "BASE_MSG chunk at byte 89: a second message with the same store id"),
    (FLAGGED + CFG_END + END, "CFG chunk at byte 47: a CFG chunk that is not the first chunk"),
    (FLAGGED + base_msg(1, b"t") + CFG_END + END, "CFG chunk at byte 89: a CFG chunk that is not the first chunk"),
    # Length faults name the chunk and where it starts.
    (HEADER + CFG + struct.pack(">II", 4, 12) + b"\0" * 12, "RETAIN chunk at byte 47 declares 12 bytes"),
    (HEADER + CFG + struct.pack(">II", 5, 100) + b"\0" * 10, "truncated: SUB chunk at byte 47 has a body of 100 bytes"),
], ids=["property value", "wildcard topic", "negative expiry", "string past the end", "no cfg",
        "subscription identifier", "subscription qos", "retain handling 3", "reserved option bit",
        "topic alias", "stored subscription identifier", "client message without packet id",
        "client message without its message", "retain before its message", "sub without client",
        "client message without client", "repeated client message", "repeated client", "repeated sub",
        "repeated retain", "repeated stored message", "second cfg", "late cfg", "length mismatch",
        "body past the end"])
def test_corrupt_file_is_refused_with_the_chunk_and_reason(broker_factory, tmp_path, content, message):
    db_file = tmp_path / "state.db"
    db_file.write_bytes(content)
    b = broker_factory(config=persist_config(tmp_path), wait=False, check_exit=False)
    assert b.wait(10) != 0
    assert message in b.log(), b.log()
    assert db_file.read_bytes() == content


@pytest.mark.parametrize("content", [
    # Files from before the END chunk make no promise about order: what they refer to but lack is
    # skipped.
    HEADER + CFG + client(b"c", 0, 60) + client_msg(5, b"c") + retain(6),
    # A message that expired while the broker was down takes its references with it.
    FLAGGED + base_msg(5, b"t", expiry_time=1) + client(b"c", 0, 60) + client_msg(5, b"c") + retain(5) + END,
], ids=["older file", "expired message"])
def test_skipped_references_are_left_out_of_the_counts(broker_factory, tmp_path, content):
    (tmp_path / "state.db").write_bytes(content)
    b = broker_factory(config=persist_config(tmp_path))
    assert b.wait_for_log(r"Restored \d+ client messages"), b.log()
    for line in ("Restored 0 base messages", "Restored 0 retained messages", "Restored 1 clients",
                 "Restored 0 client messages"):
        assert line in b.log(), b.log()


def test_far_future_session_expiry_is_clamped(broker_factory, tmp_path):
    (tmp_path / "state.db").write_bytes(HEADER + CFG + client(b"far", 1 << 60, 3600))
    b = broker_factory(config=persist_config(tmp_path))
    assert b.wait_for_log(r"Restored 1 clients"), b.log()
    back = Peer(b.port, "far", clean=False).start()
    assert back.connack[0]["session present"] == 1
    back.stop()
    assert b.stop() == 0, b.log()
    assert "runtime error" not in b.log(), b.log()


@pytest.fixture
def shared_dir():
    """A directory another user can reach (pytest's own are private to this user)."""
    d = tempfile.mkdtemp(prefix="corv-persist-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def other_user(lines):
    # As root the broker runs as nobody, whom the file modes below shut out; as anyone else the
    # modes shut out the user itself.
    return lines + (["run_as_user nobody"] if os.geteuid() == 0 else [])


@pytest.mark.parametrize("kind", ["unreadable", "symlink", "directory"])
def test_file_that_cannot_be_opened_stops_start_up(broker_factory, tmp_path, shared_dir, kind):
    from pathlib import Path
    db_dir = Path(shared_dir)
    saved = saved_file(broker_factory, tmp_path).read_bytes()
    db_file = db_dir / "state.db"
    if kind == "unreadable":
        db_file.write_bytes(saved)
        os.chmod(db_file, 0o600 if os.geteuid() == 0 else 0)
        os.chmod(db_dir, 0o777)
    elif kind == "symlink":
        (db_dir / "real.db").write_bytes(saved)
        db_file.symlink_to(db_dir / "real.db")
    else:
        db_file.mkdir()
    b = broker_factory(config=other_user(persist_config(db_dir)), wait=False, check_exit=False)
    assert b.wait(10) != 0, b.log()
    assert f"Unable to open persistence file {db_file}" in b.log(), b.log()
    if kind == "unreadable":
        assert db_file.read_bytes() == saved
    elif kind == "symlink":
        assert db_file.is_symlink() and (db_dir / "real.db").read_bytes() == saved
    assert not (db_dir / "state.db.new").exists()


def test_unwritable_directory_stops_start_up(broker_factory, shared_dir):
    from pathlib import Path
    db_dir = Path(shared_dir)
    os.chmod(db_dir, 0o755 if os.geteuid() == 0 else 0o555)
    b = broker_factory(config=other_user(persist_config(db_dir)), wait=False, check_exit=False)
    assert b.wait(10) != 0, b.log()
    user = "nobody" if os.geteuid() == 0 else __import__("pwd").getpwuid(os.geteuid()).pw_name
    assert f"The persistence file {db_dir / 'state.db'} cannot be written by user {user}" in b.log(), b.log()


def test_failed_final_save_is_an_error(broker_factory, shared_dir):
    from pathlib import Path
    db_dir = Path(shared_dir)
    os.chmod(db_dir, 0o777)
    b = broker_factory(config=other_user(persist_config(db_dir)))
    s = Peer(b.port, "kept", clean=False).start()
    s.subscribe("a/#", qos=1)
    s.stop()
    os.chmod(db_dir, 0o755 if os.geteuid() == 0 else 0o555)
    b.check_exit = False
    assert b.stop() == 1, b.log()
    assert "The final save of the persistence file failed" in b.log(), b.log()


DEEP = "a/" * 200 + "z"  # 200 separators: the most a topic may have
LONG = "t" * 65533  # within the 65535-byte limit until "mnt/" is put in front


@pytest.mark.parametrize("version", [4, 5])
@pytest.mark.parametrize("topic", [DEEP, LONG], ids=["deep", "long"])
def test_mount_point_counts_towards_topic_limits(broker_factory, tmp_path, version, topic):
    v5 = version == 5
    b = broker_factory(config=persist_config(tmp_path), listener_config="mount_point mnt/")
    raw = cr.Raw(b.port)
    raw.send(cr.connect("deep", version=version))
    cr.read_connack(raw, v5=v5)
    # A retained QoS 1 PUBLISH whose topic is within the limits only without the mount point.
    body = cr.mqtt_str(topic) + struct.pack("!H", 1) + (b"\0" if v5 else b"") + b"payload"
    raw.send(cr.packet(0x33, body))
    assert raw.closed(), "PUBLISH with a mounted topic past the limits was accepted"
    raw.close()
    assert b.wait_for_log(r"PUBLISH topic too long or too deep with the mount point"), b.log()

    raw = cr.Raw(b.port)
    raw.send(cr.connect("deep-sub", version=version, clean=False, props=cr.prop_u32(17, 3600) if v5 else None))
    cr.read_connack(raw, v5=v5)
    # The same limits for a subscription filter: refused in the SUBACK, the connection stays.
    assert cr.subscribe(raw, topic, qos=1, v5=v5)[-1] == (0x8F if v5 else 0x80)
    assert cr.subscribe(raw, "ok/#", qos=1, v5=v5, mid=2)[-1] == 1
    raw.close()

    pub = Peer(b.port, "pub").start()
    pub.publish("ok/kept", b"kept", qos=1, retain=True)
    pub.stop()
    b = restart(broker_factory, b, tmp_path)
    assert b.wait_for_log(r"Restored 1 retained messages"), b.log()
    assert b.wait_for_log(r"Restored 1 subscriptions"), b.log()


def run_dump(*args):
    return subprocess.run([str(program("tools/db_dump/corvelane_db_dump")), *map(str, args)],
                          capture_output=True, text=True, timeout=30)


def saved_file(broker_factory, tmp_path):
    b = broker_factory(config=persist_config(tmp_path))
    s = Peer(b.port, "dumped", clean=False).start()
    s.subscribe("d/#", qos=1)
    s.stop()
    pub = Peer(b.port, "pub").start()
    pub.publish("d/queued", b"waiting", qos=1)
    # Also queued for the offline session: d/# matches it.
    pub.publish("d/kept", b"retained", qos=1, retain=True)
    pub.stop()
    assert b.stop() == 0, b.log()
    return tmp_path / "state.db"


def test_dump_tool_prints_and_summarises(broker_factory, tmp_path):
    db_file = saved_file(broker_factory, tmp_path)

    out = run_dump(db_file)
    assert out.returncode == 0, out.stderr
    for text in ["Corvelane DB dump", "DB version: 6", "DB_CHUNK_CFG:", "\tShutdown: 1", "DB_CHUNK_BASE_MSG:",
                 "d/queued", "waiting", "DB_CHUNK_CLIENT:", "dumped", "DB_CHUNK_SUB:", "d/#", "DB_CHUNK_RETAIN:",
                 "DB_CHUNK_CLIENT_MSG:"]:
        assert text in out.stdout, out.stdout

    stats = run_dump("--stats", db_file)
    assert stats.returncode == 0, stats.stderr
    lines = dict(line.split(":", 1) for line in stats.stdout.splitlines())
    counts = {k: int(v) for k, v in lines.items()}
    assert counts == {"DB_CHUNK_CFG": 1, "DB_CHUNK_BASE_MSG": 2, "DB_CHUNK_CLIENT_MSG": 2, "DB_CHUNK_RETAIN": 1,
                      "DB_CHUNK_SUB": 1, "DB_CHUNK_CLIENT": 1}

    per_client = run_dump("--client-stats", db_file)
    assert per_client.returncode == 0, per_client.stderr
    assert per_client.stdout.startswith("SC: 1 SS: ")
    assert "MC: 2 " in per_client.stdout and per_client.stdout.rstrip().endswith("dumped")

    doc = run_dump("--json", db_file)
    assert doc.returncode == 0, doc.stderr
    data = json.loads(doc.stdout)
    assert [c["clientid"] for c in data["clients"]] == ["dumped"]
    assert {m["topic"] for m in data["base-messages"]} == {"d/queued", "d/kept"}
    assert data["subscriptions"][0]["topic"] == "d/#"


def test_dump_tool_refuses_bad_input(tmp_path):
    bad = tmp_path / "bad.db"
    bad.write_bytes(b"x" * 40)
    out = run_dump(bad)
    assert out.returncode == 1
    assert "Error: Unrecognised file format." in out.stderr

    truncated = tmp_path / "truncated.db"
    truncated.write_bytes(MAGIC + b"\0\0\0\0" + struct.pack(">I", 6) + struct.pack(">II", 5, 12) + b"\0\0")
    out = run_dump(truncated)
    assert out.returncode == 1
    assert "Error: Corrupt persistent database." in out.stderr

    # Header and CFG only; then with a chunk of an unknown type in the middle.
    header = MAGIC + b"\0\0\0\0" + struct.pack(">I", 6)
    cfg = struct.pack(">II", 1, 16) + struct.pack("=Q", 77) + bytes([0, 8]) + b"\0" * 6
    minimal = tmp_path / "minimal.db"
    minimal.write_bytes(header + cfg)
    assert len(minimal.read_bytes()) == 47
    out = run_dump("--stats", minimal)
    assert out.returncode == 0
    assert out.stdout.splitlines()[:2] == ["DB_CHUNK_CFG:        1", "DB_CHUNK_BASE_MSG:   0"]
    out = run_dump(minimal)
    assert "\tLast DB ID: 77" in out.stdout

    unknown = tmp_path / "unknown.db"
    unknown.write_bytes(header + struct.pack(">II", 42, 3) + b"abc" + cfg)
    out = run_dump(unknown)
    assert out.returncode == 0, out.stderr
    assert 'Unsupported chunk "42" of length 3 in persistent database file at position 31' in out.stderr
    assert "DB_CHUNK_CFG:" in out.stdout

    newer = tmp_path / "v7.db"
    newer.write_bytes(MAGIC + b"\0\0\0\0" + struct.pack(">I", 7))
    out = run_dump(newer)
    assert out.returncode == 0
    assert "does not support this DB version" in out.stdout

    assert run_dump().returncode == 1
    assert "Usage: db_dump" in run_dump("--bogus", bad).stderr
    assert run_dump(tmp_path / "missing.db").returncode == 1
