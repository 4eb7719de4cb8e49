"""Keepalive deadlines: a silent client is cut after 1.5 x its keepalive and its will is sent."""

import time

import pytest

from connect_raw import Raw, Subscriber, connect, read_connack, subscribe


def test_silent_client_is_cut_and_its_will_sent(broker):
    watcher = Subscriber(broker.port, "ka/will")
    raw = Raw(broker.port)
    try:
        raw.send(connect("silent", version=4, keepalive=2, will=("ka/will", "gone", 1, False)))
        assert read_connack(raw)[1] == 0
        # The deadline is 3 s after the last packet; well before it the connection stands.
        assert not raw.closed(timeout=1.5)
        assert raw.closed(timeout=6)
        assert watcher.wait(1)
        assert watcher.messages == [("ka/will", b"gone")]
        assert broker.wait_for_log(r"Client silent has exceeded timeout, disconnecting\.")
    finally:
        raw.close()
        watcher.stop()


def test_traffic_moves_the_deadline(broker):
    raw = Raw(broker.port)
    try:
        raw.send(connect("chatty", version=4, keepalive=2))
        assert read_connack(raw)[1] == 0
        # Six seconds of traffic every second: twice the 3 s deadline, never reached.
        for i in range(6):
            time.sleep(1)
            subscribe(raw, "k/%d" % i, mid=i + 1)
        assert not raw.closed(timeout=0.5)
    finally:
        raw.close()


def test_keepalive_zero_is_never_cut(broker_factory):
    b = broker_factory(config="max_keepalive 0")
    raw = Raw(b.port)
    try:
        raw.send(connect("forever", version=4, keepalive=0))
        assert read_connack(raw)[1] == 0
        assert not raw.closed(timeout=2)
    finally:
        raw.close()


# (keepalive asked for, keepalive the broker holds the client to) under max_keepalive 60
@pytest.mark.parametrize("asked, held", [(0, 60), (61, 60), (30, 30)])
def test_connect_log_shows_the_keepalive_held_to(broker_factory, asked, held):
    b = broker_factory(config="max_keepalive 60")
    raw = Raw(b.port)
    try:
        raw.send(connect("held", version=5, keepalive=asked))
        flags, rc, props = read_connack(raw, v5=True)
        assert rc == 0 and props.get(19, asked) == held
        assert b.wait_for_log(r"New client connected from .* as held \(p5, c1, k%d\)\." % held)
    finally:
        raw.close()
