"""Shared subscriptions: round-robin delivery within a group, groups independent of each other and
of normal subscriptions, and the no-local refusal."""

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.subscribeoptions import SubscribeOptions

import connect_raw
from pubsub_helpers import Peers

V5 = mqtt.MQTTv5


@pytest.fixture
def peers(broker):
    p = Peers(broker.port)
    yield p
    p.close()


def test_round_robin_rotation(peers):
    members = [peers("m%d" % i, protocol=V5) for i in range(3)]
    for m in members:
        m.subscribe("$share/g/job/#", 1)
    other_group = peers("h", protocol=V5)
    other_group.subscribe("$share/h/job/#", 1)
    normal = peers("n", protocol=V5)
    normal.subscribe("job/#", 1)

    pub = peers("pub", protocol=V5)
    for i in range(7):
        pub.publish("job/x", b"%d" % i, qos=1)

    got = [[int(x.payload) for x in m.drain(n)] for m, n in zip(members, (3, 2, 2))]
    assert got == [[0, 3, 6], [1, 4], [2, 5]]
    for m in members:
        m.expect_none(0.2)
    assert [int(x.payload) for x in other_group.drain(7)] == list(range(7))
    assert [int(x.payload) for x in normal.drain(7)] == list(range(7))


def test_member_leaving_the_group(peers):
    a = peers("a", protocol=V5)
    b = peers("b", protocol=V5)
    a.subscribe("$share/g/t", 1)
    b.subscribe("$share/g/t", 1)
    assert b.unsubscribe("$share/g/t") == [0]
    pub = peers("pub", protocol=V5)
    for i in range(3):
        pub.publish("t", b"x", qos=1)
    assert len(a.drain(3)) == 3
    b.expect_none(0.2)


def test_shared_no_local_is_a_protocol_error(broker):
    raw = connect_raw.Raw(broker.port)
    try:
        raw.send(connect_raw.connect("raw", version=5))
        connect_raw.read_connack(raw, v5=True)
        body = b"\x00\x01\x00" + connect_raw.mqtt_str("$share/g/t") + b"\x05"
        raw.send(connect_raw.packet(0x82, body))
        cmd, reason = raw.read_packet()
        assert (cmd, reason[:1]) == (0xE0, b"\x82")
        assert raw.closed()
    finally:
        raw.close()


def test_sys_topics_skip_shared_groups(peers):
    s = peers("s", protocol=V5)
    s.subscribe("$share/g/$SYS/#", 0)
    s.subscribe("$share/g/#", 0)
    s.expect_none(1.5)


@pytest.mark.parametrize("protocol", [V5, mqtt.MQTTv311])
def test_shared_groups_on_a_mount_point_listener(broker_factory, protocol):
    # The mount point goes after the share name; in front of it the group would never match.
    b = broker_factory(listener_config="mount_point mp/")
    p = Peers(b.port)
    try:
        a = p("a", protocol=protocol)
        c = p("c", protocol=protocol)
        for m in (a, c):
            assert m.subscribe("$share/g/t/#", 1) == [1]
        assert b.wait_for_log(r"a 1 \$share/g/mp/t/#")
        pub = p("pub", protocol=protocol)
        for i in range(4):
            pub.publish("t/x", b"%d" % i, qos=1)
        got = sorted([(x.topic, int(x.payload)) for x in a.drain(2) + c.drain(2)])
        assert got == [("t/x", i) for i in range(4)]

        assert a.unsubscribe("$share/g/t/#") == ([0] if protocol == V5 else [])
        for i in range(2):
            pub.publish("t/x", b"%d" % i, qos=1)
        assert sorted(int(x.payload) for x in c.drain(2)) == [0, 1]
        a.expect_none(0.2)
    finally:
        p.close()


@pytest.mark.parametrize("listener", ["", "mount_point mp/"])
@pytest.mark.parametrize("command", [0x82, 0xA2])
@pytest.mark.parametrize("filter_", ["$share/g", "$share/g/", "$share//a"])
def test_malformed_share_filters_are_refused_on_every_listener(broker_factory, listener, command, filter_):
    # A mount point must not turn a malformed shared filter into one that looks well formed.
    b = broker_factory(listener_config=listener)
    raw = connect_raw.Raw(b.port)
    try:
        raw.send(connect_raw.connect("sharer", version=5))
        assert connect_raw.read_connack(raw, v5=True)[1] == 0
        body = b"\x00\x01\x00" + connect_raw.mqtt_str(filter_) + (b"\x01" if command == 0x82 else b"")
        raw.send(connect_raw.packet(command, body))
        assert raw.closed(), f"{filter_} was accepted"
        assert b.wait_for_log(r"Client sharer disconnected due to protocol error\.")
    finally:
        raw.close()
